#pragma once

// Marks a finished MP4 file as a 360-degree equirectangular video for players
// that read the Spherical Video V1 metadata: a "uuid" box with the published
// identifier and an XMP text becomes the last child of the first track box,
// the movie and that track box grow by its size, and every chunk offset that
// points behind the insertion point moves by the same amount. Nothing else of
// the file changes. The work is plain streamed file I/O on the caller's thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mp4 {
enum stereo_mode_e { STEREO_MODE_TOP_BOTTOM = 0, STEREO_MODE_LEFT_RIGHT = 1, STEREO_MODE_NONE = 2 };
}

struct crop_format_t {
    bool enabled = false;
    int32_t croppedAreaImageWidth = 0;
    int32_t croppedAreaImageHeight = 0;
    int32_t fullPanoWidth = 0;
    int32_t fullPanoHeight = 0;
    int32_t croppedAreaLeft = 0;
    int32_t croppedAreaTop = 0;
};

struct Mp4Box {
    uint32_t size = 0; // the 32-bit size field; 1 means largeSize holds the size
    std::string type;
    int64_t position = 0;
    uint64_t largeSize = 0;

    uint64_t totalSize() const { return size == 1 ? largeSize : size; }
    int headerSize() const { return size == 1 ? 16 : 8; }
};

struct SphericalMetadataBox {
    uint32_t size = 0; // 24 + the XMP text's length
    std::string type = "uuid";
    int64_t position = 0;
    std::string xmp;
};

// 0 when the output was written, -1 otherwise. The output is written to a
// temporary file beside it and renamed into place only when every read and
// write succeeded, so a failure leaves no partial output and the input is
// never touched. Inputs of any size work (64-bit positions); a chunk offset
// that would no longer fit its 32-bit table refuses the file, and so does a
// fragmented file (movie fragments hold offsets of their own).
int set360Metadata(const std::string &inPath, const std::string &outPath);
int set360Metadata(const std::string &inPath, const std::string &outPath, mp4::stereo_mode_e mode, crop_format_t crop);

std::unique_ptr<SphericalMetadataBox> buildSphericalXmp(mp4::stereo_mode_e mode, const crop_format_t &crop);
int injectSphericalMetadata(const SphericalMetadataBox &box, const std::string &inPath, const std::string &outPath);
// The boxes in file order (a container followed by its children); none for a
// file that cannot be read, is at most 16383 bytes long, is malformed (a size
// below its header, a box reaching past its container or the file, a size of
// zero inside a container, a cut-off header) or already carries a "uuid" box.
std::optional<std::vector<Mp4Box>> readMp4BoxList(const std::string &path);
