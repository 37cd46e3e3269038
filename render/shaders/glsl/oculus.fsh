// Barrel warp that cancels the pincushion distortion of the headset's lenses.
uniform sampler2D RT;
uniform highp vec2 LensCentre;
uniform highp vec2 Scale;
uniform highp vec2 ScaleIn;
uniform highp vec4 HmdWarpParam;

varying highp vec2 oUv0;

void main()
{
#ifdef SPHERE_UNROLL_OCULUS_RENDERING
    gl_FragColor = texture2D(RT, oUv0);
#else
    vec2 t = (oUv0 - LensCentre) * ScaleIn;
    float r2 = t.x * t.x + t.y * t.y;
    vec2 w = t * (HmdWarpParam.x + HmdWarpParam.y * r2 + HmdWarpParam.z * r2 * r2
                  + HmdWarpParam.w * r2 * r2 * r2);
    vec2 tc = LensCentre + Scale * w;
    if (tc.x < 0.0 || tc.x > 1.0 || tc.y < 0.0 || tc.y > 1.0)
        gl_FragColor = vec4(0.0);
    else
        gl_FragColor = texture2D(RT, tc);
#endif
}
