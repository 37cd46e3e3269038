#pragma once

#include <cstdint>
#include <string>

// Basic facts of a finished media file, chosen by the file name's extension
// ("mp4" walks the box tree with plain reads, "ts" probes through the media
// library). Every field is 0 for a file that cannot be read or whose
// extension is not handled. Keeps no state; any thread may call.
struct MediaInfo {
    double frameRate = 0;
    double duration = 0; // seconds
    int32_t width = 0;
    int32_t height = 0;
    // MP4: kilobits (of 1024 bits) per second over every track's sample table;
    // TS: the container's estimated bits per second.
    uint64_t bitrate = 0;

    static MediaInfo probe(const std::string &path);
    static double durationOf(const std::string &path);
    static MediaInfo readMp4Info(const std::string &path);
    static MediaInfo readTsInfo(const std::string &path);
};
