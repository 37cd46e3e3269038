// One fisheye lens: colour correction, seam fade of lens 0 and the border mask.
//
// Without defines the program serves every picture layout through the
// rgbTexture and nv12 uniforms. The two-lens strategy also builds trimmed
// variants (LENS_TRIMMED) that leave out what a draw does not need:
// CHROMA_PLANAR, CHROMA_INTERLEAVED or PICTURE_RGB pick the one layout the
// textures hold; LENS_OPAQUE is for triangles where the seam alpha is 1
// throughout; NO_BORDER_MASK for lenses whose border mask cuts nothing;
// COLOUR_MATRIX_IDENTITY when the colour matrix is the identity; LUMA_OUTPUT
// to write the luma of the picture to a second colour output as well;
// LUMA_PLANE_ONLY (with CHROMA_PLANAR or CHROMA_INTERLEAVED) for a grey
// picture, which is the luma plane itself: the colour matrix's grey row
// gives back the luma of the colour made from it, so only that plane is
// sampled.
uniform sampler2D texture0;
uniform sampler2D texture1;
uniform sampler2D texture2;
uniform highp float rgbTexture;
uniform highp float nv12;
uniform highp mat4 colorMat;
#ifdef LUMA_OUTPUT
uniform highp mat4 lumaMat;
#endif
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
#ifdef LENS_TRIMMED
varying highp vec2 lensUv;
#endif

const highp float chromaZero = 128.0 / 255.0;
// Keeps sampling away from the rows that encoders blur at the frame edges.
const highp float cropMargin = 15.0 / 2048.0;

void main()
{
#ifdef LENS_TRIMMED
    vec2 uv = lensUv;
#else
    vec2 uv = oUv0 - texCoordCorr0;
#endif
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

#if defined(PICTURE_RGB)
    vec3 colour = texture2D(texture0, uv1).rgb;
#elif defined(LUMA_PLANE_ONLY)
    vec3 colour = vec3(texture2D(texture0, uv1).r);
#elif defined(CHROMA_PLANAR) || defined(CHROMA_INTERLEAVED)
    float y = texture2D(texture0, uv1).r;
    vec4 c1 = texture2D(texture1, uv1);
    float u = c1.r - chromaZero;
#ifdef CHROMA_INTERLEAVED
    float v = c1.a - chromaZero;
#else
    float v = texture2D(texture2, uv1).r - chromaZero;
#endif
    vec3 colour = vec3(y + 1.402 * v, y - 0.344 * u - 0.714 * v, y + 1.772 * u);
#else
    vec4 rgb = texture2D(texture0, uv1);
    vec4 c1 = texture2D(texture1, uv1);
    float y = rgb.r;
    float u = c1.r - chromaZero;
    float v = (1.0 - nv12) * texture2D(texture2, uv1).r + nv12 * c1.a - chromaZero;
    vec3 yuv = vec3(y + 1.402 * v, y - 0.344 * u - 0.714 * v, y + 1.772 * u);
    vec3 colour = rgbTexture * rgb.rgb + (1.0 - rgbTexture) * yuv;
#endif

#ifndef NO_COLOUR_CORRECTION
    colour = colour * correction_coef0 + correction_shift0;
#endif

#ifdef LENS_OPAQUE
    float alpha = 1.0;
#else
    float x = edgeDist / bandWidth;
    float start = 0.5 - 0.5 * blend_width;
    float end = 0.5 + 0.5 * blend_width;
    float f = 0.0;
    if (x < start)
        f = 1.0;
    else if (x < end)
        f = 0.5 * (1.0 + cos(3.1416 * (x - start) / blend_width));
    float alpha = 1.0 - (1.0 - partIndex) * f;
#endif

#ifdef NO_BORDER_MASK
    vec4 outColour = vec4(colour, alpha);
#else
    float mask = 1.0;
    if ((borderX0 == 1.0 && uv.x <= 0.0) || (borderX1 == 1.0 && uv.x >= 1.0)
        || (borderY0 == 1.0 && uv.y <= 0.0) || (borderY1 == 1.0 && uv.y >= 1.0))
        mask = 0.0;
    float ex = rBorderY * (uv.x - borderCx);
    float ey = rBorderX * (uv.y - borderCy);
    float rr = rBorderX * rBorderY;
    if (!(ex * ex + ey * ey < rr * rr))
        mask = 0.0;
    vec4 outColour = vec4(mask * colour, alpha);
#endif

#ifdef COLOUR_MATRIX_IDENTITY
    vec4 picture = outColour;
#else
    vec4 picture = colorMat * outColour;
#endif
#ifdef LUMA_OUTPUT
    // The encoder's luma plane in the same draw, of the colour the picture
    // stores (clamped); its offset counts once whatever the seam alpha,
    // which blending then applies to the whole.
    gl_FragData[0] = picture;
    gl_FragData[1] = vec4((lumaMat * vec4(clamp(picture.rgb, 0.0, 1.0), 1.0)).r, 0.0, 0.0, picture.a);
#else
    gl_FragColor = picture;
#endif
}
