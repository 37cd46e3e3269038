// Re-projects an equirectangular picture after a rotation of the sphere.
// With KEEP_DIRECTIONS the picture is already turned (the lenses were drawn
// straight into the output directions) and only the colour matrices apply.
uniform sampler2D RT;
uniform highp mat4 rotMatrix;
uniform highp mat4 colorMat[2];
uniform highp float swapChannels;

varying highp vec2 oUv0;

const highp float PI = 3.14159265359;

void main()
{
    if (oUv0.x < 0.0 || oUv0.x > 1.0 || oUv0.y < 0.0 || oUv0.y > 1.0) {
        gl_FragData[0] = vec4(0.0);
        return;
    }
#ifdef KEEP_DIRECTIONS
    vec4 c = texture2D(RT, vec2(oUv0.x, 1.0 - oUv0.y));
#else
    float p = 2.0 * PI * (1.0 - oUv0.x);
    float t = PI * oUv0.y;
    vec4 d = rotMatrix * vec4(cos(p) * sin(t), sin(p) * sin(t), cos(t), 1.0);
    vec3 n = normalize(d.xyz);
    float t2 = acos(clamp(n.z, -1.0, 1.0));
    float p2 = atan(n.y, n.x);
    if (p2 < 0.0)
        p2 += 2.0 * PI;
    vec4 c = texture2D(RT, vec2(0.5 * p2 / PI, t2 / PI));
#endif
    c.a = 1.0;
    gl_FragData[0] = colorMat[0] * c;
    gl_FragData[1] = colorMat[1] * c;
}
