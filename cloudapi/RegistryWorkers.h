#pragma once

// The two workers the registry drives without owning their code: the
// background camera-list poller and the camera preview fetcher. Each is built
// elsewhere and handed to the registry, which owns it from then on.

#include "cloudapi/CameraRecord.h"

#include <QList>
#include <QObject>

// Fetches the account's camera list in the background. getCameraList()
// starts one fetch; the fetch hands a received list to
// ZDProfileManager::setCloudCameraList and ends with cameraListGetted(),
// success or not, unless stopCameraList() came after the fetch began.
class CameraListPoller : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~CameraListPoller() override = default;

    virtual void getCameraList() = 0;
    virtual void stopCameraList() = 0;

signals:
    void cameraListGetted();
};

// Fetches one preview picture per own camera. It gets a copy of the own
// list and reports each new picture address through
// ZDProfileManager::setCameraThumbUrl.
class CameraPreviewFetcher : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~CameraPreviewFetcher() override = default;

    virtual void updatePreviews(const QList<CameraRecord> &cameras) = 0;
    virtual void requestStop() = 0;

signals:
    void previewRecieved();
};
