#pragma once

#include "core/Profile.h"

#include <QVector>
#include <opencv2/core/mat.hpp>
#include <vector>

extern "C" {
struct AVFrame;
}

class SharedVertexBuffer;
class VignetteModel;
struct SeamBalanceState;

// Resamples the overlapping edge bands of a multi-sensor rig's sector images
// onto a regular theta/phi grid, so that the two views of one seam can be
// compared. The lens detector and the seam colour balancer call it; the
// sectors strategy makes and owns it.
class BaseMapper {
public:
    virtual ~BaseMapper() = default;

    // Grid and records: the profile's first four sensor records and the
    // strategy's first four sector meshes (not owned). False when the
    // profile has fewer than four sensors: such a mapper maps nothing.
    virtual bool init(const Profile &profile, const QVector<SharedVertexBuffer *> *buffers, int rows, int cols,
                      float thetaFrom, float thetaTo) = 0;
    // The two band images of one sector from the pictures of the last mapImages.
    virtual std::vector<cv::Mat> mapSector(int sector) = 0;
    // One band image of a sector straight from a decoded 4:2:0 frame set.
    virtual cv::Mat mapFrame(const QVector<AVFrame *> *frames, int sector, bool colour, int band, VignetteModel *model,
                             SeamBalanceState *state) = 0;
    // Both band images of sectors 0 to 3 (one picture per sector, at least
    // four): the list of four pairs of this call.
    virtual std::vector<std::vector<cv::Mat>> mapImages(const std::vector<cv::Mat> &images) = 0;
    virtual void setSectorRecord(int sector, const CylSensor &record) = 0;
    virtual std::vector<CylSensor> sectorRecords() const = 0;
    // The neighbour's view of a sector's shared band (side 0: the previous
    // sector's second band, side 1: the next sector's first band).
    virtual bool edgeImage(int sector, int side, cv::Mat &out) const = 0;
    virtual int rows() const = 0;
    virtual int cols() const = 0;
};
