#include "media/metadata/SphericalMetadata.h"

#include <QDebug>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const unsigned char kSphericalUuid[16] = {0xff, 0xcc, 0x82, 0x63, 0xf8, 0x55, 0x4a, 0x93,
                                          0x88, 0x14, 0x58, 0x7a, 0x02, 0x52, 0x1f, 0xdd};
const char kXmpOpening[] = "<?xml version=\"1.0\"?><rdf:SphericalVideo\n"
                           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"\n"
                           "xmlns:GSpherical=\"http://ns.google.com/videos/1.0/spherical/\">";
const char kXmpClosing[] = "</rdf:SphericalVideo>";
const int64_t kMinimumInput = 16384;
const size_t kCopyBlock = 10240;

struct FileClose {
    void operator()(FILE *f) const
    {
        if (f)
            std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileClose>;

std::string element(const char *name, const std::string &value)
{
    return std::string("<GSpherical:") + name + ">" + value + "</GSpherical:" + name + ">";
}

uint32_t be32(const unsigned char *b)
{
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

uint64_t be64(const unsigned char *b)
{
    return (uint64_t(be32(b)) << 32) | be32(b + 4);
}

void putBe32(unsigned char *b, uint32_t v)
{
    b[0] = uint8_t(v >> 24);
    b[1] = uint8_t(v >> 16);
    b[2] = uint8_t(v >> 8);
    b[3] = uint8_t(v);
}

void putBe64(unsigned char *b, uint64_t v)
{
    putBe32(b, uint32_t(v >> 32));
    putBe32(b + 4, uint32_t(v));
}

bool readExact(FILE *f, void *dst, size_t n)
{
    return std::fread(dst, 1, n, f) == n;
}

bool writeExact(FILE *f, const void *src, size_t n)
{
    return std::fwrite(src, 1, n, f) == n;
}

bool isContainer(const std::string &type)
{
    return type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl";
}

bool fileLength(FILE *f, int64_t *length)
{
    struct stat st {};
    if (fstat(fileno(f), &st) != 0)
        return false;
    *length = int64_t(st.st_size);
    return true;
}

// Copies `count` bytes from the input's current position to the output.
bool copyFileBytes(FILE *in, FILE *out, int64_t count)
{
    unsigned char buffer[kCopyBlock];
    while (count > 0) {
        const size_t n = size_t(std::min<int64_t>(count, int64_t(kCopyBlock)));
        if (!readExact(in, buffer, n) || !writeExact(out, buffer, n))
            return false;
        count -= int64_t(n);
    }
    return true;
}

// One change the copy makes at a position of the input.
struct Patch {
    enum Kind { GrowHeader, ChunkOffsets, Insert } kind;
    const Mp4Box *box; // null for Insert
    int64_t position;
};

bool writeGrownHeader(FILE *in, FILE *out, const Mp4Box &box, uint64_t growth)
{
    unsigned char header[16];
    if (!readExact(in, header, size_t(box.headerSize())))
        return false;
    if (box.size == 1) {
        putBe64(header + 8, box.largeSize + growth);
    } else {
        if (uint64_t(box.size) + growth > 0xffffffffULL)
            return false; // the grown box no longer fits its 32-bit size
        putBe32(header, uint32_t(box.size + growth));
    }
    return writeExact(out, header, size_t(box.headerSize()));
}

bool shiftChunkOffsets(FILE *in, FILE *out, const Mp4Box &box, uint64_t insertionPoint, uint64_t growth)
{
    const bool wide = box.type == "co64";
    unsigned char head[8];
    const int headerSize = box.headerSize();
    unsigned char boxHeader[16];
    if (!readExact(in, boxHeader, size_t(headerSize)) || !readExact(in, head, 8))
        return false;
    const uint64_t count = be32(head + 4);
    const uint64_t entrySize = wide ? 8 : 4;
    if (uint64_t(headerSize) + 8 + count * entrySize > box.totalSize())
        return false; // the table claims more entries than its box holds
    if (!writeExact(out, boxHeader, size_t(headerSize)) || !writeExact(out, head, 8))
        return false;
    std::vector<unsigned char> entries(size_t(count * entrySize));
    if (!entries.empty() && !readExact(in, entries.data(), entries.size()))
        return false;
    for (uint64_t i = 0; i < count; ++i) {
        unsigned char *e = entries.data() + i * entrySize;
        if (wide) {
            const uint64_t v = be64(e);
            if (v > insertionPoint)
                putBe64(e, v + growth);
        } else {
            const uint64_t v = be32(e);
            if (v > insertionPoint) {
                if (v + growth > 0xffffffffULL)
                    return false; // would wrap: refused rather than corrupted
                putBe32(e, uint32_t(v + growth));
            }
        }
    }
    return entries.empty() || writeExact(out, entries.data(), entries.size());
}

int inject(const SphericalMetadataBox &metadata, const std::string &inPath, const std::string &outPath)
{
    const auto list = readMp4BoxList(inPath);
    if (!list)
        return -1;
    const std::vector<Mp4Box> &boxes = *list;
    const auto moov = std::find_if(boxes.begin(), boxes.end(), [](const Mp4Box &b) { return b.type == "moov"; });
    if (moov == boxes.end())
        return -1;
    const int64_t moovEnd = moov->position + int64_t(moov->totalSize());
    const auto trak =
        std::find_if(moov, boxes.end(), [&](const Mp4Box &b) { return b.type == "trak" && b.position < moovEnd; });
    if (trak == boxes.end())
        return -1;
    const uint64_t growth = metadata.size;
    const int64_t insertionPoint = trak->position + int64_t(trak->totalSize());

    std::vector<Patch> patches{{Patch::GrowHeader, &*moov, moov->position},
                               {Patch::GrowHeader, &*trak, trak->position},
                               {Patch::Insert, nullptr, insertionPoint}};
    bool firstTrackHasTable = false;
    for (auto it = trak + 1; it != boxes.end(); ++it) {
        if (it->type != "stco" && it->type != "co64")
            continue;
        patches.push_back({Patch::ChunkOffsets, &*it, it->position});
        firstTrackHasTable = firstTrackHasTable || it->position < insertionPoint;
    }
    if (!firstTrackHasTable)
        return -1;
    // At one position the insertion (end of the track) comes before the next box.
    std::stable_sort(patches.begin(), patches.end(), [](const Patch &a, const Patch &b) {
        return a.position < b.position
            || (a.position == b.position && a.kind == Patch::Insert && b.kind != Patch::Insert);
    });

    File in(std::fopen(inPath.c_str(), "rb"));
    if (!in)
        return -1;
    int64_t length = 0;
    if (!fileLength(in.get(), &length))
        return -1;
    // Written beside the output and renamed into place only when complete.
    std::string tempPath = outPath + ".XXXXXX";
    const int fd = mkstemp(tempPath.data());
    if (fd < 0) {
        qDebug() << "int set360Metadata(std::string, std::string)" << std::strerror(errno);
        return -1;
    }
    struct stat inputStat {};
    if (fstat(fileno(in.get()), &inputStat) == 0)
        fchmod(fd, inputStat.st_mode & 0777); // the result is as readable as its input
    File out(fdopen(fd, "wb"));
    if (!out) {
        ::close(fd);
        std::remove(tempPath.c_str());
        return -1;
    }
    static thread_local std::vector<char> inBuffer(1 << 20), outBuffer(1 << 20);
    std::setvbuf(in.get(), inBuffer.data(), _IOFBF, inBuffer.size());
    std::setvbuf(out.get(), outBuffer.data(), _IOFBF, outBuffer.size());

    bool ok = true;
    int64_t at = 0;
    for (const Patch &p : patches) {
        if (!ok)
            break;
        ok = copyFileBytes(in.get(), out.get(), p.position - at);
        at = p.position;
        if (!ok)
            break;
        switch (p.kind) {
        case Patch::GrowHeader:
            ok = writeGrownHeader(in.get(), out.get(), *p.box, growth);
            at += p.box->headerSize();
            break;
        case Patch::ChunkOffsets:
            ok = shiftChunkOffsets(in.get(), out.get(), *p.box, uint64_t(insertionPoint), growth);
            at = ftello(in.get());
            break;
        case Patch::Insert: {
            unsigned char header[8];
            putBe32(header, metadata.size);
            std::memcpy(header + 4, "uuid", 4);
            ok = writeExact(out.get(), header, 8) && writeExact(out.get(), kSphericalUuid, 16)
                && writeExact(out.get(), metadata.xmp.data(), metadata.xmp.size());
            break;
        }
        }
    }
    ok = ok && at >= 0 && copyFileBytes(in.get(), out.get(), length - at);
    // Buffered bytes reach the file system only here: a full disk shows now.
    ok = ok && std::fflush(out.get()) == 0 && fsync(fileno(out.get())) == 0;
    ok = std::fclose(out.release()) == 0 && ok;
    if (ok)
        ok = std::rename(tempPath.c_str(), outPath.c_str()) == 0;
    if (!ok) {
        std::remove(tempPath.c_str());
        return -1;
    }
    return 0;
}

} // namespace

std::unique_ptr<SphericalMetadataBox> buildSphericalXmp(mp4::stereo_mode_e mode, const crop_format_t &crop)
{
    std::string xmp = kXmpOpening;
    xmp += element("Spherical", "true");
    xmp += element("Stitched", "true");
    xmp += element("StitchingSoftware", "Spherical Metadata Tool");
    xmp += element("ProjectionType", "equirectangular");
    if (mode == mp4::STEREO_MODE_TOP_BOTTOM)
        xmp += element("StereoMode", "top-bottom");
    else if (mode == mp4::STEREO_MODE_LEFT_RIGHT)
        xmp += element("StereoMode", "left-right");
    if (crop.enabled) {
        xmp += element("CroppedAreaImageWidthPixels", std::to_string(crop.croppedAreaImageWidth));
        xmp += element("CroppedAreaImageHeightPixels", std::to_string(crop.croppedAreaImageHeight));
        xmp += element("FullPanoWidthPixels", std::to_string(crop.fullPanoWidth));
        xmp += element("FullPanoHeightPixels", std::to_string(crop.fullPanoHeight));
        xmp += element("CroppedAreaLeftPixels", std::to_string(crop.croppedAreaLeft));
        xmp += element("CroppedAreaTopPixels", std::to_string(crop.croppedAreaTop));
    }
    xmp += kXmpClosing;
    auto box = std::make_unique<SphericalMetadataBox>();
    box->size = uint32_t(24 + xmp.size());
    box->xmp = std::move(xmp);
    return box;
}

std::optional<std::vector<Mp4Box>> readMp4BoxList(const std::string &path)
{
    File file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return std::nullopt;
    FILE *f = file.get();
    int64_t length = 0;
    if (!fileLength(f, &length) || length < kMinimumInput)
        return std::nullopt;
    std::vector<Mp4Box> boxes;
    std::vector<int64_t> containerEnds{length};
    int64_t at = 0;
    while (at < length) {
        while (containerEnds.size() > 1 && at >= containerEnds.back())
            containerEnds.pop_back();
        if (fseeko(f, at, SEEK_SET) != 0)
            return std::nullopt;
        unsigned char header[8];
        if (!readExact(f, header, 8))
            return std::nullopt; // a header cut off by the end of the file
        Mp4Box box;
        box.size = be32(header);
        box.type.assign(reinterpret_cast<const char *>(header + 4), 4);
        box.type = box.type.c_str(); // up to its first zero byte
        box.position = at;
        if (box.size == 0)
            break; // the last box reaches to the end of the file
        if (box.size == 1) {
            unsigned char large[8];
            if (!readExact(f, large, 8))
                return std::nullopt;
            box.largeSize = be64(large);
            if (box.largeSize < 16)
                return std::nullopt;
        } else if (box.size < 8) {
            return std::nullopt;
        }
        if (box.totalSize() > uint64_t(containerEnds.back() - at))
            return std::nullopt; // past the end of its container or of the file
        if (box.type == "uuid")
            return std::nullopt; // already marked (or carrying foreign metadata)
        boxes.push_back(box);
        if (isContainer(box.type)) {
            containerEnds.push_back(at + int64_t(box.totalSize()));
            at += box.headerSize();
        } else {
            at += int64_t(box.totalSize());
        }
    }
    return boxes;
}

int injectSphericalMetadata(const SphericalMetadataBox &box, const std::string &inPath, const std::string &outPath)
{
    return inject(box, inPath, outPath);
}

int set360Metadata(const std::string &inPath, const std::string &outPath, mp4::stereo_mode_e mode, crop_format_t crop)
{
    try {
        const std::unique_ptr<SphericalMetadataBox> box = buildSphericalXmp(mode, crop);
        return injectSphericalMetadata(*box, inPath, outPath);
    } catch (const std::exception &e) {
        qDebug() << "int set360Metadata(std::string, std::string, mp4::stereo_mode_e, crop_format_t)" << e.what();
        return -1;
    }
}

int set360Metadata(const std::string &inPath, const std::string &outPath)
{
    return set360Metadata(inPath, outPath, mp4::STEREO_MODE_NONE, crop_format_t{});
}
