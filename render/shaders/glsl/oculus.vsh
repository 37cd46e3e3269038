attribute highp vec4 position;
attribute highp vec2 uv0;

uniform highp mat4 mvp_matrix;

varying highp vec2 oUv0;

void main()
{
    gl_Position = mvp_matrix * position;
    oUv0 = vec2(uv0.x, 1.0 - uv0.y);
}
