#include "player/GLItem_ZD.h"

void GLItem_ZD::prepareConverting(QString) {}

void GLItem_ZD::stopConverting(bool) {}

void GLItem_ZD::startConvertingVideo(QString, QString, bool, bool) {}

void GLItem_ZD::startLiveStreamYoutube(QString, int, int) {}

bool GLItem_ZD::continueStream()
{
    return false;
}

void GLItem_ZD::setStreamPaused(bool paused)
{
    m_streamPaused = paused;
    emit streamPausedChanged(paused);
}
