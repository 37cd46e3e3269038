#version 120
// Unsharp mask over a rendered RGB picture, applied only where the picture
// has edges so that flat regions keep their noise level.
uniform sampler2D texture0;
uniform sampler2D texture1;
uniform sampler2D texture2;
uniform float rgbTexture;
uniform mat4 colorMat[2];
uniform float texelSizeX;
uniform float texelSizeY;
uniform float threshold;
uniform vec2 usedTexelED[24] = vec2[24](
    vec2(-2.0, -2.0), vec2(-1.0, -2.0), vec2(0.0, -2.0), vec2(1.0, -2.0), vec2(2.0, -2.0),
    vec2(-2.0, -1.0), vec2(-1.0, -1.0), vec2(0.0, -1.0), vec2(1.0, -1.0), vec2(2.0, -1.0),
    vec2(-2.0, 0.0), vec2(-1.0, 0.0), vec2(1.0, 0.0), vec2(2.0, 0.0),
    vec2(-2.0, 1.0), vec2(-1.0, 1.0), vec2(0.0, 1.0), vec2(1.0, 1.0), vec2(2.0, 1.0),
    vec2(-2.0, 2.0), vec2(-1.0, 2.0), vec2(0.0, 2.0), vec2(1.0, 2.0), vec2(2.0, 2.0));

varying vec2 oUv0;

float ramp(float x)
{
    if (x < 0.6)
        return 0.0;
    if (x > 0.75)
        return 1.0;
    return x;
}

void main()
{
    vec4 tc = texture2D(texture0, oUv0);
    vec4 pixel[24];
    vec4 sum = tc;
    for (int t = 0; t < 24; ++t) {
        pixel[t] = texture2D(texture0, oUv0 + vec2(texelSizeX, texelSizeY) * usedTexelED[t]);
        sum += pixel[t];
    }
    vec4 average = sum / 25.0;
    vec4 sharpened = tc + 2.5 * (tc - average);

    float delta = (abs(length(pixel[10]) - length(pixel[13]))
                   + abs(length(pixel[2]) - length(pixel[21]))
                   + abs(length(pixel[19]) - length(pixel[4]))
                   + abs(length(pixel[0]) - length(pixel[23]))) / 4.0;
    float edge = ramp(clamp(threshold * delta, 0.0, 1.0));

    vec4 c = mix(tc, sharpened, edge);
    gl_FragData[0] = colorMat[0] * c;
    gl_FragData[1] = colorMat[1] * c;
}
