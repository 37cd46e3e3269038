/*
 * Rewrites an MP4 file with a metadata box added to its first track. set360Metadata has
 * buildSphericalXmp make the text, then inject takes the box positions from readMp4BoxList and
 * turns them into patches sorted by input position. A Copier walks the input once, front to back:
 * it copies the bytes up to each patch, lets the patch replace its own bytes, and copies the rest
 * at the end. This holds only while the patches ascend and the inserted box is exactly as long as
 * the growth added to headers and offsets.
 */
#include "media/metadata/SphericalMetadata.h"

#include <QDebug>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Written right after the box's size and type; these 16 bytes are part of the 24 that
// buildSphericalXmp adds to the text length.
const unsigned char kSphericalUuid[16] = {0xff, 0xcc, 0x82, 0x63, 0xf8, 0x55, 0x4a, 0x93,
                                          0x88, 0x14, 0x58, 0x7a, 0x02, 0x52, 0x1f, 0xdd};
const char kXmpOpening[] = "<?xml version=\"1.0\"?><rdf:SphericalVideo\n"
                           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"\n"
                           "xmlns:GSpherical=\"http://ns.google.com/videos/1.0/spherical/\">";
const char kXmpClosing[] = "</rdf:SphericalVideo>";
// A file of 16383 bytes is refused before any parsing, one of 16384 is read.
const int64_t kMinimumInput = 16384;

struct FileClose {
    void operator()(FILE *f) const
    {
        if (f)
            std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileClose>;

// The value goes in unescaped: the callers pass fixed words and decimal numbers, which hold no
// markup characters.
std::string element(const char *name, const std::string &value)
{
    return std::string("<GSpherical:") + name + ">" + value + "</GSpherical:" + name + ">";
}

// Each byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted by 24
// would overflow a signed int. The bytes 00 00 01 2c give 300.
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

// The types on the way down to the chunk offset tables. readMp4BoxList steps over any other box
// whole, so boxes nested in those do not appear in its list.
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

// The input read and the output written at positions of their own, so the
// unchanged stretches (almost all of a file) are copied by the kernel.
struct Copier {
    // Both descriptors are borrowed; the FdClose objects in inject own them.
    int in = -1;
    int out = -1;
    // The descriptors' own offsets are neither used nor moved. Both positions advance only by
    // bytes really transferred, so a short or interrupted call resumes at the right place.
    int64_t readAt = 0;
    int64_t writeAt = 0;

    bool read(void *dst, size_t n)
    {
        auto *p = static_cast<unsigned char *>(dst);
        while (n > 0) {
            const ssize_t got = pread(in, p, n, off_t(readAt));
            if (got <= 0) {
                if (got < 0 && errno == EINTR)
                    continue;
                return false; // an error, or the file ends too soon
            }
            p += got;
            n -= size_t(got);
            readAt += got;
        }
        return true;
    }
    bool write(const void *src, size_t n)
    {
        auto *p = static_cast<const unsigned char *>(src);
        while (n > 0) {
            const ssize_t put = pwrite(out, p, n, off_t(writeAt));
            if (put <= 0) {
                if (put < 0 && errno == EINTR)
                    continue;
                return false; // a full disk shows here
            }
            p += put;
            n -= size_t(put);
            writeAt += put;
        }
        return true;
    }
    // Copies `count` bytes from the read position to the write position.
    bool copy(int64_t count)
    {
        // A count of 0 does nothing and succeeds, as when the first patch sits at the very start
        // of the file.
        while (count > 0) {
            // Local copies, because the kernel call advances the values it is given; only its
            // return value moves readAt and writeAt.
            loff_t from = loff_t(readAt), to = loff_t(writeAt);
            const ssize_t n = copy_file_range(in, &from, out, &to, size_t(std::min<int64_t>(count, 1 << 30)), 0);
            if (n > 0) {
                readAt += n;
                writeAt += n;
                count -= n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // The zero result is tested first because errno means nothing then.
            if (n == 0 || (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP))
                return false; // the input ends too soon, or the output cannot take it
            // No kernel copy between these files: through a buffer.
            std::vector<unsigned char> buffer(size_t(std::min<int64_t>(count, 1 << 20)));
            // This loop brings count down to 0, so the outer loop ends with it. It carries on from
            // the bytes the kernel has already copied.
            while (count > 0) {
                const size_t chunk = size_t(std::min<int64_t>(count, int64_t(buffer.size())));
                if (!read(buffer.data(), chunk) || !write(buffer.data(), chunk))
                    return false;
                count -= int64_t(chunk);
            }
        }
        return true;
    }
};

// One change the copy makes at a position of the input.
struct Patch {
    // A header or table patch reads as many input bytes as it writes. Insert reads none, so from
    // there on writeAt runs ahead of readAt by the growth.
    enum Kind { GrowHeader, ChunkOffsets, Insert } kind;
    const Mp4Box *box; // null for Insert
    int64_t position;
};

// Expects the read position at the start of the box. The header keeps its length, whichever size
// form it has: widening a 32-bit size to 64 bits would push everything behind it by 8 more bytes
// than the chunk offsets are moved.
bool writeGrownHeader(Copier &c, const Mp4Box &box, uint64_t growth)
{
    unsigned char header[16];
    if (!c.read(header, size_t(box.headerSize())))
        return false;
    if (box.size == 1) {
        putBe64(header + 8, box.largeSize + growth);
    } else {
        if (uint64_t(box.size) + growth > 0xffffffffULL)
            return false; // the grown box no longer fits its 32-bit size
        putBe32(header, uint32_t(box.size + growth));
    }
    return c.write(header, size_t(box.headerSize()));
}

// Needs the read position at the start of the table's box. Offsets are absolute file positions, so
// only those behind the insertion point move: with the insertion at 5000 and a growth of 700, an
// entry of 48 stays and one of 9000 becomes 9700.
bool shiftChunkOffsets(Copier &c, const Mp4Box &box, uint64_t insertionPoint, uint64_t growth)
{
    const bool wide = box.type == "co64";
    const int headerSize = box.headerSize();
    unsigned char boxHeader[16];
    unsigned char head[8];
    if (!c.read(boxHeader, size_t(headerSize)) || !c.read(head, 8))
        return false;
    // Held in 64 bits so that the multiplication by the entry size cannot wrap. The first four
    // bytes of head pass through unchanged.
    const uint64_t count = be32(head + 4);
    const uint64_t entrySize = wide ? 8 : 4;
    // Checked before the allocation, so a false count cannot ask for more memory than the box is
    // long.
    if (uint64_t(headerSize) + 8 + count * entrySize > box.totalSize())
        return false; // the table claims more entries than its box holds
    std::vector<unsigned char> entries(size_t(count * entrySize));
    if (!entries.empty() && !c.read(entries.data(), entries.size()))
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
    // Bytes of the box after the last entry are not read here; the next copy in inject carries
    // them over.
    return c.write(boxHeader, size_t(headerSize)) && c.write(head, 8)
        && (entries.empty() || c.write(entries.data(), entries.size()));
}

// Closes on every early return in inject. A negative fd is skipped, which lets inject close the
// output itself and then set it to -1.
struct FdClose {
    int fd;
    ~FdClose()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

int inject(const SphericalMetadataBox &metadata, const std::string &inPath, const std::string &outPath)
{
    const auto list = readMp4BoxList(inPath);
    if (!list)
        return -1;
    const std::vector<Mp4Box> &boxes = *list;
    // A fragmented file keeps its samples' offsets in movie fragments, often
    // as absolute positions that the inserted box would move: refused rather
    // than left pointing at the wrong bytes.
    if (std::any_of(boxes.begin(), boxes.end(), [](const Mp4Box &b) { return b.type == "moof" || b.type == "mvex"; }))
        return -1;
    const auto moov = std::find_if(boxes.begin(), boxes.end(), [](const Mp4Box &b) { return b.type == "moov"; });
    if (moov == boxes.end())
        return -1;
    const int64_t moovEnd = moov->position + int64_t(moov->totalSize());
    // The search starts at moov because children follow their container in the list; the position
    // test keeps out a track behind the movie box.
    const auto trak =
        std::find_if(moov, boxes.end(), [&](const Mp4Box &b) { return b.type == "trak" && b.position < moovEnd; });
    if (trak == boxes.end())
        return -1;
    const uint64_t growth = metadata.size;
    const int64_t insertionPoint = trak->position + int64_t(trak->totalSize());

    // Only the two boxes around the insertion grow; other tracks keep their sizes. With moov at 32
    // sized 5000, trak at 148 sized 2000 and a growth of 800, the box goes in at 2148, moov
    // becomes 5800 and trak 2800. The patches point into boxes, which must stay unchanged until
    // the loop is done.
    std::vector<Patch> patches{{Patch::GrowHeader, &*moov, moov->position},
                               {Patch::GrowHeader, &*trak, trak->position},
                               {Patch::Insert, nullptr, insertionPoint}};
    bool firstTrackHasTable = false;
    // Runs past the first track on purpose: the tables of later tracks point at media data that
    // moves just the same.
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

    FdClose in{::open(inPath.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat inputStat {};
    if (in.fd < 0 || fstat(in.fd, &inputStat) != 0)
        return -1;
    const int64_t length = int64_t(inputStat.st_size);
    // Written beside the output and renamed into place only when complete.
    std::string tempPath = outPath + ".XXXXXX";
    // mkostemp replaces the X letters in tempPath itself, so the rename and the removal below use
    // the real name. Being in the output's directory keeps the rename within one file system.
    FdClose out{mkostemp(tempPath.data(), O_CLOEXEC)};
    if (out.fd < 0) {
        qDebug() << "int set360Metadata(std::string, std::string)" << std::strerror(errno);
        return -1;
    }
    fchmod(out.fd, inputStat.st_mode & 0777); // the result is as readable as its input

    Copier c{in.fd, out.fd, 0, 0};
    bool ok = true;
    for (const Patch &p : patches) {
        // Brings the read position exactly to the patch, which the patch functions rely on.
        ok = ok && c.copy(p.position - c.readAt);
        if (!ok)
            break;
        switch (p.kind) {
        case Patch::GrowHeader: ok = writeGrownHeader(c, *p.box, growth); break;
        case Patch::ChunkOffsets: ok = shiftChunkOffsets(c, *p.box, uint64_t(insertionPoint), growth); break;
        case Patch::Insert: {
            unsigned char header[8];
            putBe32(header, metadata.size);
            std::memcpy(header + 4, "uuid", 4);
            ok = c.write(header, 8) && c.write(kSphericalUuid, 16) && c.write(metadata.xmp.data(), metadata.xmp.size());
            break;
        }
        }
    }
    ok = ok && c.copy(length - c.readAt);
    // On disk before it replaces anything: the caller deletes the input next.
    ok = ok && fsync(out.fd) == 0;
    // close stands first so that it runs even after a failure, and its own error still counts as
    // one.
    ok = ::close(out.fd) == 0 && ok;
    out.fd = -1;
    if (ok)
        ok = std::rename(tempPath.c_str(), outPath.c_str()) == 0;
    if (!ok) {
        std::remove(tempPath.c_str());
        return -1;
    }
    return 0;
}

} // namespace

// Without a stereo mode the StereoMode element is left out, not written with a value. The crop
// numbers go in as given, with no check against each other.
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
    // 4 bytes of size, 4 of type and 16 of identifier, then the text without a terminating zero: a
    // text of 600 bytes gives 624. inject writes exactly this many bytes and uses the number as
    // the growth.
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
    // A stack of the end positions of the open containers, with the file length at the bottom,
    // which is never popped. A moov at 32 sized 1000 pushes 1032.
    std::vector<int64_t> containerEnds{length};
    int64_t at = 0;
    while (at < length) {
        // A loop, since nested containers often end at the same position: the last stbl of a track
        // may close minf, mdia and trak with it.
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
        if (box.size == 0) {
            // Only a top-level box may reach to the end of the file; inside a
            // container it would hide the boxes after it (another track's chunk
            // offsets among them), and the copy would leave those unmoved.
            if (containerEnds.size() > 1)
                return std::nullopt;
            break;
        }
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
        // Compared unsigned, so a huge 64-bit size is refused here before the casts to int64_t
        // below. The difference is positive, as ended containers were popped above.
        if (box.totalSize() > uint64_t(containerEnds.back() - at))
            return std::nullopt; // past the end of its container or of the file
        if (box.type == "uuid")
            return std::nullopt; // already marked (or carrying foreign metadata)
        boxes.push_back(box);
        if (isContainer(box.type)) {
            containerEnds.push_back(at + int64_t(box.totalSize()));
            // Steps past the header only, so the next round reads the first child. An empty
            // container is popped at once.
            at += box.headerSize();
        } else {
            at += int64_t(box.totalSize());
        }
    }
    return boxes;
}

// Exceptions such as a failed allocation pass through to the caller here, while set360Metadata
// turns them into -1.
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
