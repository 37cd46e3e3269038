#pragma once

#include "render/LensModel.h"
#include "stitching/BaseMapper.h"

// The edge bands of the four sectors of a "pano_reactor" rig on a regular
// theta/phi grid (rows phi samples by cols theta samples per band, shown
// transposed: theta from the top down, largest first). Render thread only.
class SectorsMapper : public BaseMapper {
public:
    static constexpr int kSectors = 4;

    bool init(const Profile &profile, const QVector<SharedVertexBuffer *> *buffers, int rows, int cols, float thetaFrom,
              float thetaTo) override;
    std::vector<cv::Mat> mapSector(int sector) override;
    cv::Mat mapFrame(const QVector<AVFrame *> *frames, int sector, bool colour, int band, VignetteModel *model,
                     SeamBalanceState *state) override;
    std::vector<std::vector<cv::Mat>> mapImages(const std::vector<cv::Mat> &images) override;
    void setSectorRecord(int sector, const CylSensor &record) override;
    std::vector<CylSensor> sectorRecords() const override;
    bool edgeImage(int sector, int side, cv::Mat &out) const override;
    int rows() const override { return m_rows; }
    int cols() const override { return m_cols; }

    // Whether init found four sensors and four sector meshes.
    bool isReady() const { return int(sectors.size()) == kSectors && int(buffers.size()) == kSectors; }

    // Band images of the last mapImages call: four pairs, sector order.
    std::vector<std::vector<cv::Mat>> images;
    std::vector<CylSensor> sectors;
    QVector<SharedVertexBuffer *> buffers;
    std::vector<cv::Mat> frames;
    // Luminance offsets of mapFrame's uncached passes, per slot 2 * sector + band.
    std::vector<std::vector<int>> lumaOffsets;

private:
    bool bandRange(int sector, int band, float *from, float *to) const;
    // Source pixel of every grid cell in walk order (rows outer, cols inner)
    // for a picture of width x height.
    void projectBand(int sector, float phiFrom, float phiTo, int width, int height, std::vector<int> *xs,
                     std::vector<int> *ys) const;
    cv::Mat renderGrid(int sector, float phiFrom, float phiTo) const;

    int m_rows = 0;
    int m_cols = 0;
    float m_thetaFrom = 0.0f;
    float m_thetaTo = 0.0f;
    std::vector<LensGeometry> m_geometry; // of `sectors`
};
