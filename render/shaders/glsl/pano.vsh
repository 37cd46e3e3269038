// One fisheye lens on the sphere, with the per-vertex seam corrections.
attribute highp vec4 position;
attribute highp vec2 uv0;
attribute highp vec3 correction_shift;
attribute highp vec3 correction_coef;
attribute highp vec3 blend_params;
attribute highp vec2 texCoordCorr;
attribute highp float phi;
attribute highp float theta;

uniform highp mat4 mvp_matrix;
uniform highp vec4 vertShift;
uniform highp float linesizeFactor;
#ifdef USE_PLAIN_CAMERA
uniform highp float aspect_x;
uniform highp float aspect_y;
uniform highp float scale;
uniform highp float shift_x;
uniform highp float shift_y;
#endif

varying highp vec2 oUv0;
varying highp vec3 vert0;
varying highp vec3 correction_coef0;
varying highp vec3 correction_shift0;
varying highp float edgeDist;
varying highp float bandWidth;
varying highp float partIndex;
varying highp vec2 texCoordCorr0;
varying highp float phi0;
varying highp float theta0;
#ifdef LENS_TRIMMED
// The sampling point, linear in the vertex data, so it is computed once per
// vertex instead of once per fragment.
varying highp vec2 lensUv;
#endif

void main()
{
    gl_Position = mvp_matrix * (position + vertShift);
#ifdef USE_PLAIN_CAMERA
    vec2 p = gl_Position.xy + vec2(-shift_x, shift_y);
    p *= scale;
    gl_Position.xy = vec2(p.x / aspect_x, p.y / aspect_y);
#endif
    oUv0 = uv0;
    oUv0.x *= linesizeFactor;
    vert0 = position.xyz;
    correction_coef0 = correction_coef;
    correction_shift0 = correction_shift;
    texCoordCorr0 = texCoordCorr;
    phi0 = phi;
    theta0 = theta;
    edgeDist = blend_params.x;
    bandWidth = blend_params.y;
    partIndex = blend_params.z;
#ifdef LENS_TRIMMED
    lensUv = oUv0 - texCoordCorr;
#endif
}
