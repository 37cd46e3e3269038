// Reading access units back from a temporary file written by hand, the way
// the MP4 file sink lays it out while it grows.
#include "EncodraTestSupport.h"

#include "encodra/AccessUnitReader.h"

#include <QFile>
#include <deque>

using zd::encodra::EncoderSession;
using zd::encodra::readNextAccessUnit;
using zdtest::StdoutCapture;
using Bytes = std::vector<uint8_t>;

namespace {

// Forty bytes in all: the box starts at 24 and its 64-bit size sits at 32 to 39, so the first
// length prefix appended lands at offset 40. The size of 16 covers the box header alone, as if no
// media had been written. Several tests rely on these offsets.
Bytes head()
{
    // ftyp of 24 bytes, then the media data box in its 64-bit size form.
    Bytes b = {0,   0,   0,   24,  'f', 't', 'y', 'p', 'm', 'p', '4', '2', 0, 0, 0, 0, 'm', 'p', '4', '2',
               'i', 's', 'o', 'm', 0,   0,   0,   1,   'm', 'd', 'a', 't', 0, 0, 0, 0, 0,   0,   0,   16};
    return b;
}

// Pads with bytes from 0x40 to 0x71, chosen by position, so the filler never holds a zero that
// could look like part of a length or start code. A payload already as long as padTo is left as it
// is.
Bytes unit(std::initializer_list<uint8_t> payload, size_t padTo = 0)
{
    Bytes u(payload);
    while (u.size() < padTo)
        u.push_back(uint8_t(0x40 + u.size() % 50));
    return u;
}

// The length is big-endian and leaves out its own four bytes: 300 becomes 0, 0, 1, 44.
Bytes lengthPrefixed(const Bytes &u)
{
    const uint32_t n = uint32_t(u.size());
    Bytes b = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    b.insert(b.end(), u.begin(), u.end());
    return b;
}

// Builds the expected output. The four-byte start code replaces the four-byte length, so a unit
// takes the same room in both forms.
Bytes annexB(std::initializer_list<Bytes> units)
{
    Bytes b;
    for (const Bytes &u : units) {
        b.insert(b.end(), {0, 0, 0, 1});
        b.insert(b.end(), u.begin(), u.end());
    }
    return b;
}

// The low five bits of the first byte give the H.264 unit type: 0x09 is 9 (delimiter), 0x67 is 7
// (SPS), 0x68 is 8 (PPS), 0x65 is 5 (IDR slice) and 0x41 is 1 (other slice).
const Bytes kAud = {0x09, 0xF0};
const Bytes kSps = unit({0x67, 0x42, 0xC0, 0x1F}, 20);
const Bytes kPps = unit({0x68, 0xCE, 0x3C, 0x80});
const Bytes kIdr = unit({0x65, 0x88, 0x84}, 300);
const Bytes kSlice = unit({0x41, 0x9A, 0x02}, 120);

class AccessUnitTest : public zdtest::TempDirTest {
protected:
    // Opening with WriteOnly truncates, so a test that calls this again starts from an empty file.
    void SetUp() override
    {
        zdtest::TempDirTest::SetUp();
        s.tempPath = path("temp_stream.mp4").toStdString();
        QFile f(QString::fromStdString(s.tempPath));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }

    // A failed ASSERT leaves this helper but not the test that called it.
    void append(const Bytes &b) { ASSERT_TRUE(zdtest::appendFile(QString::fromStdString(s.tempPath), b)); }
    void appendUnits(std::initializer_list<Bytes> units)
    {
        for (const Bytes &u : units)
            append(lengthPrefixed(u));
    }

    // A null au with got set means the reader moved on without completing a unit; a null au with
    // got 0 means it has to wait. bytes() copies the data, and the tests compare it before they
    // reset lastOutputBuffer.
    struct Step {
        const uint8_t *au = nullptr;
        char got = 0;
        uint32_t size = 0;
        int64_t pts = 0;
        bool reinit = false;
        Bytes bytes() const { return au ? Bytes(au, au + size) : Bytes(); }
    };
    Step step()
    {
        Step r;
        r.au = readNextAccessUnit(s, clock, &r.got, &r.size, &r.pts, &r.reinit);
        return r;
    }
    // Steps until an access unit comes or nothing more can be had.
    Step next()
    {
        // The bound ends a reader that reports progress for ever. The empty Step returned then
        // looks the same as having nothing more to read.
        for (int i = 0; i < 100; ++i) {
            Step r = step();
            if (r.au || !r.got)
                return r;
        }
        return Step();
    }

    EncoderSession s;
    // Kept apart from the session, so replacing s does not set back the last time handed out.
    zd::encodra::OutputClock clock;
};

} // namespace

TEST_F(AccessUnitTest, FindsTheMediaDataBox)
{
    append(head());
    Step r = step();
    EXPECT_EQ(r.au, nullptr);
    EXPECT_EQ(r.got, 1); // progress
    EXPECT_EQ(s.parsePosition, 40);
    EXPECT_EQ(s.mediaBoxStart, 24);
}

TEST_F(AccessUnitTest, FirstUnitIsTheIdrPictureWithItsParameterSets)
{
    append(head());
    appendUnits({kAud, kSps, kPps, unit({0x06, 0x05, 0x01}), kIdr, kAud, kSlice, kAud});
    // The box, then the delimiter, SPS, PPS and SEI one step each.
    for (int i = 0; i < 5; ++i) {
        Step r = step();
        EXPECT_EQ(r.au, nullptr);
        EXPECT_EQ(r.got, 1) << i;
    }
    Step first = step();
    ASSERT_NE(first.au, nullptr);
    // The delimiter and the SEI unit were consumed but are not handed out; the parameter sets were
    // held back until the IDR picture came.
    EXPECT_EQ(first.bytes(), annexB({kSps, kPps, kIdr}));
    EXPECT_EQ(first.pts, 100); // no frame queued: steps of 100 from 0
    EXPECT_FALSE(s.waitForKeyframe);

    s.lastOutputBuffer.reset();
    Step second = next();
    ASSERT_NE(second.au, nullptr);
    EXPECT_EQ(second.bytes(), annexB({kAud, kSlice}));
    // Start code and delimiter make 6 bytes, then a second start code and the 120-byte slice: 130.
    EXPECT_EQ(second.size, 6 + 4 + kSlice.size());
    EXPECT_EQ(second.pts, 200);

    // The last delimiter has nothing after it yet.
    Step waiting = next();
    EXPECT_EQ(waiting.au, nullptr);
    EXPECT_EQ(waiting.got, 0);
}

TEST_F(AccessUnitTest, EachUnitTakesTheOldestQueuedTime)
{
    append(head());
    // Three access units; the closing delimiter is what shows that the last slice is complete.
    appendUnits({kIdr, kAud, kSlice, kAud, kSlice, kAud});
    clock.lastOutputPts = 5000;
    s.inputPtsQueue = {9000, 13500};
    for (int64_t expected : {9000, 13500}) {
        Step r = next();
        ASSERT_NE(r.au, nullptr);
        EXPECT_EQ(r.pts, expected);
        s.lastOutputBuffer.reset();
    }
    EXPECT_TRUE(s.inputPtsQueue.empty());
    // A unit of no queued frame follows the last time handed out.
    Step extra = next();
    ASSERT_NE(extra.au, nullptr);
    // The queue is empty, so the time is the last one, 13500, plus the step of 100.
    EXPECT_EQ(extra.pts, 13600);
}

TEST_F(AccessUnitTest, DamagedAccessUnitsAreSkippedToTheNextDelimiter)
{
    struct Case {
        const char *name;
        std::vector<Bytes> units; // after a first good access unit
        Bytes garbage;            // bytes where the next length should be
    };
    // In the first case the length 9 spans the three bytes after it and the six bytes of the next
    // prefixed delimiter, so a reader that believed it would swallow the very delimiter it has to
    // resume at.
    const Case cases[] = {
        {"a sixth unit", {kAud, kSlice, kSlice, kSlice, kSlice}, {0, 0, 0, 9, 0x41, 0x22, 0x33}},
        {"zero length", {kAud, kSlice}, {0, 0, 0, 0, 0x17}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The new session drops the parse position and queue of the previous case, and also the
        // path SetUp has just stored, which is why it is set again.
        s = EncoderSession();
        s.tempPath = path("temp_stream.mp4").toStdString();
        append(head());
        appendUnits({kIdr, kAud});
        // The delimiter that starts the damaged unit was written above.
        for (size_t i = 1; i < c.units.size(); ++i)
            append(lengthPrefixed(c.units[i]));
        append(c.garbage);
        // The damaged unit's delimiter is counted here although it was written with the IDR
        // picture. For the zero length this gives 40 + 304 + 130 + 5 = 479, the offset of the next
        // delimiter's length.
        const int64_t resumeAt = 40 + 4 + int64_t(kIdr.size()) + [&] {
            int64_t n = 0;
            for (const Bytes &u : c.units)
                n += 4 + int64_t(u.size());
            return n;
        }() + int64_t(c.garbage.size());
        appendUnits({kAud, kSlice, kAud});
        // One time for the IDR picture, one for the damaged unit and one for the unit after it.
        s.inputPtsQueue = {1, 2, 3};

        ASSERT_NE(next().au, nullptr); // the IDR picture
        s.lastOutputBuffer.reset();
        StdoutCapture log;
        Step skipped = next();
        const std::string text = log.take();
        EXPECT_EQ(skipped.au, nullptr);
        // The skip itself reports no progress, so next() stops here and a second call is needed to
        // reach the good unit.
        EXPECT_EQ(skipped.got, 0);
        EXPECT_NE(text.find("Invalid next slice length"), std::string::npos) << text;
        // The count is logged before the lost frame's time is removed, so it says 2 while one
        // entry is left afterwards.
        EXPECT_NE(text.find("[RirEzeredu]: Skip frame! Count of pts: 2 "), std::string::npos) << text;
        EXPECT_EQ(s.parsePosition, resumeAt);
        // The lost unit's frame leaves the queue with it.
        EXPECT_EQ(s.inputPtsQueue, (std::deque<int64_t>{3}));

        Step after = next();
        ASSERT_NE(after.au, nullptr);
        EXPECT_EQ(after.bytes(), annexB({kAud, kSlice}));
        EXPECT_EQ(after.pts, 3);
    }
}

TEST_F(AccessUnitTest, IncompleteUnitWaitsForItsLastByte)
{
    append(head());
    appendUnits({kIdr, kAud});
    Bytes slice = lengthPrefixed(kSlice);
    // The prefix promises 120 bytes and 119 are there.
    append(Bytes(slice.begin(), slice.end() - 1));
    ASSERT_NE(next().au, nullptr);
    s.lastOutputBuffer.reset();
    EXPECT_EQ(next().au, nullptr);
    // Asking twice shows that waiting does not consume the part already written.
    EXPECT_EQ(next().au, nullptr);
    append(Bytes(slice.end() - 1, slice.end()));
    appendUnits({kAud});
    Step r = next();
    ASSERT_NE(r.au, nullptr);
    EXPECT_EQ(r.bytes(), annexB({kAud, kSlice}));
}

TEST_F(AccessUnitTest, ZeroLengthBeforeTheKeyframeStalls)
{
    append(head());
    append({0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(step().got, 1); // the box
    StdoutCapture log;
    Step r = step();
    EXPECT_EQ(r.got, 0);
    // Before the keyframe a zero length leaves the position where it was, so the same place can be
    // read again once real data is there; no search for a delimiter takes place.
    EXPECT_EQ(s.parsePosition, 40);
    EXPECT_NE(log.take().find("[RirEzeredu]: detected null bytes, return."), std::string::npos);
}

TEST_F(AccessUnitTest, VanishedFileAfterTheStreamStartedAsksForReinitialisation)
{
    append(head());
    appendUnits({kIdr, kAud});
    next();
    // The vanished file has to be met with the keyframe already handed out, or the test would not
    // cover a started stream.
    ASSERT_FALSE(s.waitForKeyframe);
    ASSERT_TRUE(QFile::remove(QString::fromStdString(s.tempPath)));
    Step r = step();
    EXPECT_TRUE(r.reinit);
    EXPECT_EQ(r.au, nullptr);
}

TEST_F(AccessUnitTest, FinalizedFileHandsOutItsLastAccessUnit)
{
    append(head());
    appendUnits({kIdr, kAud, kSlice});
    ASSERT_NE(next().au, nullptr);
    s.lastOutputBuffer.reset();
    EXPECT_EQ(next().au, nullptr); // the end of the media data is not known yet

    // Finalizing sets the box size and writes the index after the media.
    QFile f(QString::fromStdString(s.tempPath));
    const qint64 mediaEnd = f.size();
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // The 64-bit size follows the box's 4-byte size and 4-byte type: 24 + 8.
    f.seek(32);
    // A box size counts from the start of its own header. Here the media ends at 474, which gives
    // 450.
    const quint64 boxSize = quint64(mediaEnd - 24);
    char size[8];
    for (int i = 0; i < 8; ++i)
        size[i] = char(boxSize >> (56 - 8 * i));
    f.write(size, 8);
    f.close();
    // Read as a length prefix, the first four bytes would announce a unit of 16 bytes, so the
    // reader must stop at the box's end and not at the file's.
    append({0, 0, 0, 16, 'm', 'o', 'o', 'v', 0, 0, 0, 8, 'f', 'r', 'e', 'e'});
    s.finalized = true;

    Step last = next();
    ASSERT_NE(last.au, nullptr);
    EXPECT_EQ(last.bytes(), annexB({kAud, kSlice}));
    EXPECT_EQ(s.parsePosition, mediaEnd);
    s.lastOutputBuffer.reset();
    Step after = next();
    EXPECT_EQ(after.au, nullptr);
    EXPECT_EQ(after.got, 0);
}

TEST_F(AccessUnitTest, DamagedGrowingFilesStayInsideTheirBytes)
{
    // A good stream, then every damage a crashed or hostile writer could
    // leave: each byte flipped or zeroed, the file cut anywhere, the media
    // box's size made up after finalizing. The file grows in pieces while it
    // is read. Whatever comes out must be a whole Annex-B unit made of bytes
    // the file holds, and reading must settle.
    Bytes good = head();
    for (const Bytes &u : {kAud, kSps, kPps, kIdr, kAud, kSlice, kAud, kSlice, kAud}) {
        const Bytes b = lengthPrefixed(u);
        good.insert(good.end(), b.begin(), b.end());
    }
    std::vector<Bytes> variants;
    // Starts at the media data box, leaving ftyp whole, and samples every fifth byte to keep the
    // run short.
    for (size_t i = 24; i < good.size(); i += 5) {
        // The value 2 makes a length of over 32 million in a prefix's top byte, and a very short
        // one in its lowest.
        for (uint8_t v : {uint8_t(good[i] ^ 0xFF), uint8_t(0), uint8_t(2)}) {
            Bytes b = good;
            b[i] = v;
            variants.push_back(b);
        }
    }
    for (size_t n = 0; n < good.size(); n += 11)
        variants.emplace_back(good.begin(), good.begin() + long(n));

    StdoutCapture quiet;
    auto run = [&](const Bytes &file, bool finalizeWith, uint64_t boxSize) {
        s = EncoderSession();
        s.tempPath = path("temp_stream.mp4").toStdString();
        QFile::remove(QString::fromStdString(s.tempPath));
        append({});
        size_t written = 0;
        int steps = 0;
        // The body runs at least once, so the variant cut to nothing is read too.
        do {
            // Pieces of 97 bytes cut through units: the first ends inside the IDR picture, so the
            // reader meets half-written data.
            const size_t piece = std::min<size_t>(97, file.size() - written);
            append(Bytes(file.begin() + long(written), file.begin() + long(written + piece)));
            written += piece;
            if (written == file.size() && finalizeWith) {
                QFile f(QString::fromStdString(s.tempPath));
                ASSERT_TRUE(f.open(QIODevice::ReadWrite));
                f.seek(32);
                char size[8];
                for (int i = 0; i < 8; ++i)
                    size[i] = char(boxSize >> (56 - 8 * i));
                f.write(size, 8);
                f.close();
                append({0, 0, 0, 8, 'f', 'r', 'e', 'e'});
                s.finalized = true;
            }
            for (int i = 0; i < 64; ++i, ++steps) {
                Step r = step();
                if (r.au) {
                    ASSERT_GE(r.size, 5u);
                    // Swapping lengths for start codes adds nothing, and the 8 covers the free box
                    // appended on finalizing, which file.size() leaves out.
                    ASSERT_LE(r.size, file.size() + 8);
                    ASSERT_EQ(Bytes(r.au, r.au + 4), Bytes({0, 0, 0, 1}));
                }
                if (!r.got || r.reinit)
                    break;
            }
            ASSERT_LT(steps, 2000);
        } while (written < file.size());
    };
    for (size_t k = 0; k < variants.size(); ++k) {
        SCOPED_TRACE(k);
        run(variants[k], false, 0);
        // A failed ASSERT inside run returns from the lambda alone, so the loop has to stop
        // itself.
        if (HasFatalFailure())
            return;
    }
    // The true size is 624. Tried are sizes below the 16-byte header, one byte past it, ending
    // inside the IDR picture, three bytes short and 24 too long. The largest value added to the
    // start at 24 wraps round to 23 in 64 bits.
    for (uint64_t boxSize : {uint64_t(0), uint64_t(17), uint64_t(60), uint64_t(good.size() - 24 - 3),
                             uint64_t(good.size()), ~uint64_t(0), uint64_t(1) << 62}) {
        SCOPED_TRACE(boxSize);
        run(good, true, boxSize);
        if (HasFatalFailure())
            return;
    }
}
