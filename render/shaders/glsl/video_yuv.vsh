// Flat picture: the quad is placed in clip space by the fitting values of
// the viewport camera (aspect, zoom, pan), not by a projection.
attribute highp vec4 position;
attribute highp vec2 uv0;

uniform highp mat4 mvp_matrix;
uniform highp float aspect_x;
uniform highp float aspect_y;
uniform highp float scale;
uniform highp float shift_x;
uniform highp float shift_y;
uniform highp float xScroll;
uniform highp float linesizeFactor;

varying highp vec2 oUv0;

void main()
{
    vec2 p = position.xy / position.w;
    p += vec2(-shift_x, shift_y);
    p *= scale;
    p.x /= aspect_x;
    p.y /= aspect_y;
    gl_Position = vec4(p.x, p.y, 1.0, 1.0);
    oUv0 = uv0;
    oUv0.x += xScroll;
    oUv0.x *= linesizeFactor;
}
