#pragma once

#include <vector>

struct Profile;
struct Source;

// Brightness fall-off of a fisheye sensor towards the rim of its image
// circle, per colour channel, as a polynomial in the distance from the image
// centre; gains = 1 / P(t) brighten a pixel back. Render thread only.
class VignetteModel {
public:
    VignetteModel(Source *source, float offset);

    void setOffset(float offset);
    float channelGain(const std::vector<double> &c, float x, float y, float centreX, float centreY, float radius) const;
    float linearGain(float x, float y, float slope, float intercept, float centreX, float centreY, double radius) const;
    static float distance(float x, float y, float centreX, float centreY);
    // The three gains at a pixel around (centreX, centreY).
    void gains(int x, int y, float *r, float *g, float *b) const;
    static float gainAtZero(const std::vector<double> &c);
    void fitLevels();
    static void fitLine(float x0, float y0, float x1, float y1, float *slope, float *intercept);
    void loadReactorCoefficients();
    void loadProfileCoefficients(const Profile &profile);

    std::vector<double> coefficients[3]; // r, g, b; highest power first
    double norms[3] = {1.0, 1.0, 1.0};
    int amP = 0;
    double minRadius = 0.0;
    double minD = 0.0;
    double maxRadius = 0.0;
    double maxD = 0.0;
    double gainRadius = 0.0;
    double rads = 0.0;
    double scale = 0.0;
    float offset = 0.0f;
    float levelSlope[3] = {1.0f, 1.0f, 1.0f};
    float levelIntercept[3] = {0.0f, 0.0f, 0.0f};
    float lineA[3] = {0.0f, 0.0f, 0.0f};
    float lineB[3] = {0.0f, 0.0f, 0.0f};
    float kLine = 0.0f;
    float lineOffset = 0.0f;
    float centreX = 0.0f;
    float centreY = 0.0f;
    float coordScale = 1.0f;
    Source *source = nullptr;
    // Per channel (x0, y0, x1, y1) of the level line.
    float levels[3][4] = {{0, 0, 255, 255}, {0, 0, 255, 255}, {0, 0, 255, 255}};
};
