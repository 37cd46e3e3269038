// Flat picture from Y/U/V planes, NV12 planes or one RGB picture.
#ifdef RECT_TARGET
#extension GL_ARB_texture_rectangle : enable
#define SAMPLER sampler2DRect
#define SAMPLE(t, c) texture2DRect(t, (c) * vec2(width, height))
#else
#define SAMPLER sampler2D
#define SAMPLE(t, c) texture2D(t, c)
#endif

uniform SAMPLER texture0;
uniform SAMPLER texture1;
uniform SAMPLER texture2;
uniform highp float rgbTexture;
uniform highp float nv12;
uniform highp float linesizeFactor;
uniform highp mat4 colorMat;
uniform highp float width;
uniform highp float height;

varying highp vec2 oUv0;

// 8-bit chroma is centred on 128, which is 128/255 and not 0.5 in a texture.
const highp float chromaZero = 128.0 / 255.0;

void main()
{
    vec2 uv = oUv0;
    uv.x = fract(uv.x / linesizeFactor) * linesizeFactor;

    vec4 rgb = SAMPLE(texture0, uv);
    float y = rgb.r;
    vec4 c1 = SAMPLE(texture1, uv);
    float u = c1.r - chromaZero;
    float v = (1.0 - nv12) * SAMPLE(texture2, uv).r + nv12 * c1.a - chromaZero;
    vec3 yuv = vec3(y + 1.402 * v, y - 0.344 * u - 0.714 * v, y + 1.772 * u);

    gl_FragColor = rgbTexture * (colorMat * rgb) + (1.0 - rgbTexture) * (colorMat * vec4(yuv, 1.0));
}
