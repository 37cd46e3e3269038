#pragma once

#include "platform/hmd/HmdRuntime.h"

#include <QObject>
#include <QQuaternion>
#include <QTimer>
#include <memory>

// Polls the head-mounted display's orientation every 14 ms and reports it.
// Without the runtime or without a headset it stays silent.
class Oculus : public QObject {
    Q_OBJECT
public:
    Oculus();
    // Takes the runtime to use (null: none); the default constructor loads it.
    explicit Oculus(std::unique_ptr<zd::hmd::Runtime> runtime);
    ~Oculus() override;

    bool isPolling() const { return m_timer.isActive(); }

signals:
    void orientationUpdated(QQuaternion quaternion);

private slots:
    void onTimerTick();

private:
    std::unique_ptr<zd::hmd::Runtime> m_runtime;
    QTimer m_timer;
    zd::hmd::HmdHandle m_hmd = nullptr;
    bool m_initialized = false;
};
