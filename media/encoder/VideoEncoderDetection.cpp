// Which encoders this machine has, asked once at start-up.
#include "media/encoder/VideoEncoder.h"

#include "encodra/Encodra.h"
#include "media/encoder/EditorSettings.h"
#include "media/encoder/StreamingQualities.h"

#include <QDebug>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

// True only if the encoder really opens here: being found by name proves that the library was
// built with it, not that the machine can run it. No picture is encoded, and the context is freed
// on either outcome.
bool VideoEncoder::tryOpenEncoder(const QString &name, int pixelFormat)
{
    const QByteArray latin = name.toLatin1();
    const AVCodec *codec = avcodec_find_encoder_by_name(latin.constData());
    if (!codec) {
        qDebug().noquote() << "Encoder " + name + " not found.";
        return false;
    }
    AVCodecContext *c = avcodec_alloc_context3(codec);
    if (!c)
        return false;
    // A trial at the largest size the program encodes, with its settings
    // (the time base is the trial's own; only whether the encoder opens counts).
    c->time_base = AVRational{1000000, 1};
    // Parameter sets go into the context's extradata instead of in front of every key picture.
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    c->width = 3840;
    c->height = 2160;
    c->bit_rate = bitRateForHeight(c->height);
    c->framerate = AVRational{20, 1};
    // At 20 pictures a second, 20 pictures make one key picture a second.
    c->gop_size = 20;
    c->max_b_frames = 0;
    c->pix_fmt = AVPixelFormat(pixelFormat);
    c->thread_count = 8;
    c->thread_type = FF_THREAD_SLICE;
    AVDictionary *options = nullptr;
    if (codec->id == AV_CODEC_ID_HEVC) {
        c->profile = 1;
        av_dict_set(&options, "load_plugin", "hevc_hw", 0);
        // The dictionary holds text and copies it, so the temporary QByteArray may die with this
        // statement. The cap is twice the average: a bit rate of 10000000 gives "20000000".
        av_dict_set(&options, "maxrate", QByteArray::number(qint64(c->bit_rate) * 2).constData(), 0);
    } else {
        c->profile = FF_PROFILE_H264_MAIN;
        if (name == QLatin1String("h264_qsv"))
            av_dict_set(&options, "look_ahead", "0", 0);
    }
    // A trial of an encoder this machine lacks fails with the library's own
    // error line, and one that opens prints its banner: the trial's answer
    // is logged below, the library stays silent during it.
    const int level = av_log_get_level();
    // The level is process-wide, so it is put back before the result is looked at, on success and
    // failure alike, but only after the context is freed, which keeps the encoder's closing
    // messages quiet too.
    av_log_set_level(AV_LOG_QUIET);
    const int rc = avcodec_open2(c, codec, &options);
    // avcodec_open2 leaves the options it did not use in the dictionary, so it has to be freed
    // whatever the result.
    av_dict_free(&options);
    avcodec_free_context(&c);
    av_log_set_level(level);
    if (rc < 0) {
        qDebug().noquote() << "[VideoEncoder]: Error open codec:" + name;
        return false;
    }
    qDebug().noquote() << "[VideoEncoder]: Codec is available for this system:" + name;
    return true;
}

// The native library is driven through free functions with no handle, so m_nativeMutex is held
// over both of its trials and no other holder can come between an init and its deinitialize.
EncoderProbeResult VideoEncoder::probeEncoders()
{
    EncoderProbeResult result;
    result.libx264 = tryOpenEncoder(QStringLiteral("libx264"), AV_PIX_FMT_YUV420P);
    result.h264Qsv = tryOpenEncoder(QStringLiteral("h264_qsv"), AV_PIX_FMT_NV12);
    // Kept in a local because both init calls below use its pointer.
    const QByteArray folder = nativeDataFolder().toUtf8();
    std::lock_guard<std::mutex> lock(m_nativeMutex);
    // Zero means success. deinitialize follows either result, so the second trial starts from a
    // closed library.
    result.native4k = ::init(3840, 2160, 20, folder.constData(), 1) == 0;
    ::deinitialize();
    if (result.native4k)
        qDebug() << "[VideoEncoder]: Codec is available for this system: native_4k";
    result.native2k = ::init(1920, 1080, 20, folder.constData(), 1) == 0;
    ::deinitialize();
    if (result.native2k)
        qDebug() << "[VideoEncoder]: Codec is available for this system: native_2k";
    return result;
}

// Tries the findings in order of preference: QSV replaces whatever choice is set, while the native
// encoder and libx264 only fill a choice that is still NO_CODEC.
void VideoEncoder::detectEncoders()
{
    probe = probeEncoders();
    EditorSettings *s = EditorSettings::instance();
    if (probe.h264Qsv) {
        StreamingQualities::instance()->updateQualityList(true);
        s->setHighResolutionForStreaming(true);
        s->setStreamingType(EditorSettings::QSV_CODEC);
        s->setConvertingType(EditorSettings::QSV_CODEC);
        return;
    }
    if (probe.native4k) {
        qDebug() << "[VideoEncoder]: Hardware encoding is available for this system with resolution 4096x2048. "
                    "Enable converting and streaming.";
        StreamingQualities::instance()->updateQualityList(true);
        s->setHighResolutionForStreaming(true);
        if (s->streamingType() == EditorSettings::NO_CODEC)
            s->setStreamingType(EditorSettings::NATIVE_CODEC);
        if (s->convertingType() == EditorSettings::NO_CODEC)
            s->setConvertingType(EditorSettings::NATIVE_CODEC);
        return;
    }
    // Unlike the branches above, this one does not return, as it settles streaming only. With
    // native2k and libx264 found and both choices at NO_CODEC, streaming becomes NATIVE_CODEC here
    // and converting LIBX264_CODEC below.
    if (probe.native2k && s->streamingType() == EditorSettings::NO_CODEC) {
        StreamingQualities::instance()->updateQualityList(false);
        s->setStreamingType(EditorSettings::NATIVE_CODEC);
        qDebug() << "[VideoEncoder]: Hardware encoding is available for this system with resolution 2048x1024. "
                    "Enable streaming";
    }
    if (probe.libx264 && s->convertingType() == EditorSettings::NO_CODEC) {
        s->setConvertingType(EditorSettings::LIBX264_CODEC);
        qDebug() << "[VideoEncoder]: Converting will be use program encoding.";
    }
}

void dumpCodecList()
{
    // The library keeps its place in this pointer; it must start as null for the walk to begin at
    // the first codec.
    void *it = nullptr;
    while (const AVCodec *c = av_codec_iterate(&it)) {
        if (av_codec_is_encoder(c))
            printf("encoder : %s \n", c->name);
        if (av_codec_is_decoder(c))
            printf("decoder : %s \n", c->name);
    }
}
