uniform sampler2D texture0;
uniform sampler2D texture1;
uniform sampler2D texture2;
uniform highp float rgbTexture;
uniform highp float nv12;
uniform highp mat4 colorMat;
uniform highp float a;
uniform highp float g;

varying highp vec2 oUv0;

const highp float chromaZero = 128.0 / 255.0;

void main()
{
    vec4 rgb = texture2D(texture0, oUv0);
    vec4 c1 = texture2D(texture1, oUv0);
    float y = rgb.r;
    float u = c1.r - chromaZero;
    float v = (1.0 - nv12) * texture2D(texture2, oUv0).r + nv12 * c1.a - chromaZero;
    vec3 yuv = vec3(y + 1.402 * v, y - 0.344 * u - 0.714 * v, y + 1.772 * u);
    gl_FragColor = rgbTexture * (colorMat * rgb) + (1.0 - rgbTexture) * (colorMat * vec4(yuv, 1.0));
}
