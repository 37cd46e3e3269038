/*
 * Keeps the encoder settings shared by QML and the encoding threads. Setters taking text parse or
 * check it before storing, and the two text members are copied in and out under m_textMutex. The
 * queue and skipped-frame reports update flags that QML follows through their signals.
 */
#include "media/encoder/EditorSettings.h"

#include <QDebug>
#include <QMetaEnum>
#include <QMutexLocker>

extern "C" {
#include <libavcodec/avcodec.h>
}

EditorSettings *EditorSettings::instance()
{
    static EditorSettings settings;
    return &settings;
}

void EditorSettings::setFramerate(QString val)
{
    bool ok = false;
    // Text that is not a whole decimal number keeps the old rate: "25" is taken, "25.5" is not.
    const int v = val.toInt(&ok, 10);
    if (ok)
        m_frameRate = v;
}

void EditorSettings::setBitrate(QString val)
{
    bool ok = false;
    const int v = val.toInt(&ok, 10);
    if (ok)
        m_bitRate = v;
}

bool EditorSettings::setCodecName(QString val)
{
    const QByteArray name = val.toLatin1();
    if (!avcodec_find_encoder_by_name(name.constData())) {
        qDebug().noquote() << "Codec not found: " + val;
        return false;
    }
    // Takes m_textMutex itself, so the caller must not hold it.
    setCodecNameValue(val);
    return true;
}

QString EditorSettings::encodingErrorMessage() const
{
    QMutexLocker lock(&m_textMutex);
    return m_encodingErrorMessage;
}

QString EditorSettings::codecName() const
{
    QMutexLocker lock(&m_textMutex);
    return m_codecName;
}

void EditorSettings::setCodecNameValue(const QString &name)
{
    QMutexLocker lock(&m_textMutex);
    m_codecName = name;
}

void EditorSettings::setEncodingErrorMessage(const QString &text)
{
    QMutexLocker lock(&m_textMutex);
    m_encodingErrorMessage = text;
}

QString EditorSettings::codecKey(int type)
{
    const QMetaEnum e = QMetaEnum::fromType<H264_CODEC_TYPE>();
    const char *key = e.valueToKey(type);
    // A number without an enumerator has no key and gives a null string; 2 gives "QSV_CODEC".
    return key ? QString::fromLatin1(key) : QString();
}

void EditorSettings::setPackageCountInQueue(int packagesInQueue)
{
    m_packagesInQueue = packagesInQueue;
    // 199 packets are not yet large, 200 are. The signal goes out on each report, changed or not.
    m_packageQueueIsLarge = packagesInQueue > 199;
    emit packageQueueIsLargeChanged(m_packageQueueIsLarge);
}

void EditorSettings::setSkipFrameCountTooBig(bool skipFrameCountTooBig)
{
    if (skipFrameCountTooBig == m_skipFrameCountTooBig)
        return;
    m_skipFrameCountTooBig = skipFrameCountTooBig;
    emit skipFrameCountTooBigChanged(skipFrameCountTooBig);
}

int EditorSettings::windowTest(int64_t pts, int64_t basePts, int num, int den) const
{
    if (den == 0)
        return 0;
    // Subtracted as integers first, so large timestamps keep their precision: a difference of 2500
    // at 1/1000 is 2.5 seconds.
    const float t = float(pts - basePts) * float(num) / float(den);
    if (t < m_windowStart)
        return -1;
    // With start 0 and duration -1 the sum is negative, which means no end.
    if (m_windowStart + m_windowDuration > 0 && t >= m_windowStart + m_windowDuration)
        return 1;
    return 0;
}
