attribute highp vec4 position;
attribute highp vec2 uv0;
attribute highp vec3 blend_params;

uniform highp mat4 mvp_matrix;
uniform highp float linesizeFactor;

varying highp vec2 oUv0;
varying highp vec3 vert0;

void main()
{
    gl_Position = mvp_matrix * position;
    oUv0 = uv0;
    oUv0.x *= linesizeFactor;
    vert0 = position.xyz;
}
