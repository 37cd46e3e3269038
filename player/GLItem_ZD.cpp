#include "player/GLItem_ZD.h"

#include "cloudapi/SettingsManager.h"
#include "player/ListenCameraServer.h"

#include <QtQml>

GLItem_ZD::GLItem_ZD(QQuickItem *parent)
    : GLItem(parent)
{
    m_skipTimer.setInterval(5000);
    connect(&m_skipTimer, &QTimer::timeout, this, &GLItem_ZD::onSkipTimerTriggered);
}

GLItem_ZD::~GLItem_ZD()
{
    delete m_relay;
}

void GLItem_ZD::registerQmlType()
{
    // The base item's registration also installs live seam correction;
    // registered after it, this type is the one QML's "GLItem" makes.
    GLItem::registerQmlType();
    qmlRegisterType<GLItem_ZD>("ZuvevoruZida", 1, 0, "GLItem");
}

void GLItem_ZD::setClock(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
}

QDateTime GLItem_ZD::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTime();
}

void GLItem_ZD::stopRender()
{
    GLItem::stopRender();
}

void GLItem_ZD::applyDrawerParameters(bool updateView, bool updateUp)
{
    GLItem::applyDrawerParameters(updateView, updateUp);
}

void GLItem_ZD::setUrl(QString, bool) {}

void GLItem_ZD::playDemo(QString) {}

void GLItem_ZD::rememberCurrentSourceState() {}

float GLItem_ZD::getCurrentDuration()
{
    const float d = getDuration();
    return d < 0 ? 0.0f : d;
}

void GLItem_ZD::setCameraName(QString name, bool isPlayback)
{
    m_cameraName = name.mid(name.lastIndexOf('/') + 1);
    m_isPlayback = isPlayback;
}

void GLItem_ZD::initDestructor()
{
    qDebug() << "void GLItem_ZD::initDestructor()";
    deleteLater();
}

bool GLItem_ZD::hasAudioChannel()
{
    return false;
}

void GLItem_ZD::updateStitchThetaFactor(int, float) {}

void GLItem_ZD::setSpeedValue(int) {}

bool GLItem_ZD::removeFile(QString)
{
    return false;
}

void GLItem_ZD::saveSourceState(QString, bool) {}

void GLItem_ZD::applyStitchQuality(int) {}

QString GLItem_ZD::write360Metadata(QString path)
{
    return GLItem::write360Metadata(path);
}

void GLItem_ZD::setSound(bool) {}

void GLItem_ZD::setStitchQuality(int) {}

void GLItem_ZD::onSkipTimerTriggered() {}

void GLItem_ZD::onReadData(char *, int size)
{
    qDebug() << "void GLItem_ZD::onReadData(char*, int)" << size;
}

void GLItem_ZD::frameSkipped()
{
    ++m_skippedFrames;
}
