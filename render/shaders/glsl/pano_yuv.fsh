// One fisheye lens: colour correction, seam fade of lens 0 and the border mask.
uniform sampler2D texture0;
uniform sampler2D texture1;
uniform sampler2D texture2;
uniform highp float rgbTexture;
uniform highp float nv12;
uniform highp mat4 colorMat;
uniform highp float borderX0;
uniform highp float borderX1;
uniform highp float borderY0;
uniform highp float borderY1;
uniform highp float borderCx;
uniform highp float borderCy;
uniform highp float rBorderX;
uniform highp float rBorderY;
uniform highp float blend_width;
uniform highp float a;
uniform highp vec2 l;

varying highp vec2 oUv0;
varying highp vec3 vert0;
varying highp vec3 correction_coef0;
varying highp vec3 correction_shift0;
varying highp float edgeDist;
varying highp float bandWidth;
varying highp float partIndex;
varying highp vec2 texCoordCorr0;

const highp float chromaZero = 128.0 / 255.0;
// Keeps sampling away from the rows that encoders blur at the frame edges.
const highp float cropMargin = 15.0 / 2048.0;

void main()
{
    vec2 uv = oUv0 - texCoordCorr0;
#ifdef MIRROR_BORDERS_X0
    uv.x = abs(uv.x);
#endif
#ifdef MIRROR_BORDERS_X1
    if (uv.x >= 1.0)
        uv.x = 2.0 - uv.x;
#endif
#ifdef MIRROR_BORDERS_Y0
    uv.y = abs(uv.y);
#endif
#ifdef MIRROR_BORDERS_Y1
    if (uv.y >= 1.0)
        uv.y = 2.0 - uv.y;
#endif
    vec2 uv1 = vec2(uv.x, clamp(uv.y, cropMargin, 1.0 - cropMargin));

    vec4 rgb = texture2D(texture0, uv1);
    vec4 c1 = texture2D(texture1, uv1);
    float y = rgb.r;
    float u = c1.r - chromaZero;
    float v = (1.0 - nv12) * texture2D(texture2, uv1).r + nv12 * c1.a - chromaZero;
    vec3 yuv = vec3(y + 1.402 * v, y - 0.344 * u - 0.714 * v, y + 1.772 * u);
    vec3 colour = rgbTexture * rgb.rgb + (1.0 - rgbTexture) * yuv;

    colour = colour * correction_coef0 + correction_shift0;

    float x = edgeDist / bandWidth;
    float start = 0.5 - 0.5 * blend_width;
    float end = 0.5 + 0.5 * blend_width;
    float f = 0.0;
    if (x < start)
        f = 1.0;
    else if (x < end)
        f = 0.5 * (1.0 + cos(3.1416 * (x - start) / blend_width));
    float alpha = 1.0 - (1.0 - partIndex) * f;

    float mask = 1.0;
    if ((borderX0 == 1.0 && uv.x <= 0.0) || (borderX1 == 1.0 && uv.x >= 1.0)
        || (borderY0 == 1.0 && uv.y <= 0.0) || (borderY1 == 1.0 && uv.y >= 1.0))
        mask = 0.0;
    float ex = rBorderY * (uv.x - borderCx);
    float ey = rBorderX * (uv.y - borderCy);
    float rr = rBorderX * rBorderY;
    if (!(ex * ex + ey * ey < rr * rr))
        mask = 0.0;

    gl_FragColor = colorMat * vec4(mask * colour, alpha);
}
