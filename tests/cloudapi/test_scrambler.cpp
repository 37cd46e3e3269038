// The scrambled-value format.

#include "cloudapi/StringScrambler.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QRandomGenerator>
#include <QTemporaryDir>

namespace {

// Sixteen such bytes have no repetition for zlib to exploit, so they serve as the input that
// automatic compression leaves alone. Each generate() call yields 32 bits, and the cast keeps the
// low eight.
QByteArray randomBytes(int n)
{
    QByteArray b(n, 0);
    for (int i = 0; i < n; ++i)
        b[i] = char(QRandomGenerator::global()->generate());
    return b;
}

} // namespace

TEST(Scrambler, EmptyInputWithDefaultModes)
{
    // Pins the checksum variant by its standard check value. The Python reader further down
    // computes the same CRC by hand, so the stored format depends on this variant.
    EXPECT_EQ(qChecksum("123456789", 9), 0x906E);
    StringScrambler s(12345);
    const QByteArray out = s.scrambleBytes(QByteArray());
    // Even an empty value takes five bytes: version, flags, one random byte and a two-byte
    // checksum.
    ASSERT_EQ(out.size(), 5);
    EXPECT_EQ(quint8(out[0]), 3);
    EXPECT_EQ(quint8(out[1]), 0x02);
    EXPECT_EQ(s.lastError(), StringScrambler::SCRAMBLE_OK);
    // An empty result is also what a failed call returns, so only lastError() tells a restored
    // empty value from an error.
    EXPECT_TRUE(s.unscrambleBytes(out).isEmpty());
    EXPECT_EQ(s.lastError(), StringScrambler::SCRAMBLE_OK);
}

TEST(Scrambler, ModesFlagsAndSizes)
{
    struct Case {
        StringScrambler::CompressionMode compression;
        StringScrambler::IntegrityMode integrity;
        QByteArray input;
        quint8 flags;
        int overhead; // -1: compressed, size not fixed
    };
    // A thousand equal bytes shrink under zlib, so automatic mode sets the compressed flag for
    // them and not for the random input.
    const QByteArray repetitive(1000, 'a');
    const QByteArray random = randomBytes(16);
    // Flag bit 0x01 means compressed, 0x02 checksum and 0x04 SHA-1. The overhead is two header
    // bytes plus one random byte, then 2 for a checksum or 20 for a SHA-1 digest: 3, 5 or 23. The
    // last row gives 7 because compressing empty input leaves just the four-byte length prefix.
    const Case cases[] = {
        {StringScrambler::COMPRESS_AUTO, StringScrambler::INTEGRITY_CHECKSUM, repetitive, 0x03, -1},
        {StringScrambler::COMPRESS_AUTO, StringScrambler::INTEGRITY_CHECKSUM, random, 0x02, 5},
        {StringScrambler::COMPRESS_ALWAYS, StringScrambler::INTEGRITY_CHECKSUM, random, 0x03, -1},
        {StringScrambler::COMPRESS_NEVER, StringScrambler::INTEGRITY_CHECKSUM, repetitive, 0x02, 5},
        {StringScrambler::COMPRESS_NEVER, StringScrambler::INTEGRITY_SHA1, random, 0x04, 23},
        {StringScrambler::COMPRESS_NEVER, StringScrambler::INTEGRITY_NONE, random, 0x00, 3},
        {StringScrambler::COMPRESS_ALWAYS, StringScrambler::INTEGRITY_SHA1, repetitive, 0x05, -1},
        {StringScrambler::COMPRESS_ALWAYS, StringScrambler::INTEGRITY_NONE, QByteArray(), 0x01, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.flags));
        StringScrambler s(0x0102030405060708ULL);
        s.setCompressionMode(c.compression);
        s.setIntegrityMode(c.integrity);
        const QByteArray out = s.scrambleBytes(c.input);
        EXPECT_EQ(quint8(out[1]), c.flags);
        if (c.overhead >= 0) {
            EXPECT_EQ(out.size(), c.input.size() + c.overhead);
        }
        // The reader honours the flags whatever its own modes.
        StringScrambler reader(0x0102030405060708ULL);
        EXPECT_EQ(reader.unscrambleBytes(out), c.input);
        EXPECT_EQ(reader.lastError(), StringScrambler::SCRAMBLE_OK);
    }
}

TEST(Scrambler, ChainAndKeyBytes)
{
    const QByteArray plain("\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa", 10);
    // The second key has a different byte at each position, 0x01 up to 0x08, so a wrong byte order
    // shows. The third has zeros in its upper four bytes. Zero counts as a key that is set, unlike
    // the default constructor used in the failure test.
    for (quint64 key : {quint64(0), quint64(0x0807060504030201ULL), quint64(4294967295ULL)}) {
        SCOPED_TRACE(key);
        StringScrambler s(key);
        s.setCompressionMode(StringScrambler::COMPRESS_NEVER);
        s.setIntegrityMode(StringScrambler::INTEGRITY_NONE);
        const QByteArray out = s.scrambleBytes(plain);
        // Two header bytes, one random byte and the ten plain bytes. The eleven chained bytes
        // outrun the eight key bytes, so the last three reuse key bytes 0 to 2.
        ASSERT_EQ(out.size(), 13);
        // Undo the chain by hand: key byte j is bits 8j..8j+7 of the key.
        quint8 previous = 0;
        QByteArray restored;
        for (int i = 2; i < out.size(); ++i) {
            const quint8 keyByte = quint8(key >> (8 * ((i - 2) % 8)));
            restored.append(char(keyByte ^ quint8(out[i]) ^ previous));
            // The chain runs over the scrambled byte, not the restored one.
            previous = quint8(out[i]);
        }
        // The first restored byte is the random one, so the value starts at index 1.
        EXPECT_EQ(restored.mid(1), plain);
    }
}

TEST(Scrambler, FailuresSetAnErrorCode)
{
    LogCapture log;
    StringScrambler none;
    EXPECT_TRUE(none.scrambleBytes("x").isEmpty());
    EXPECT_EQ(none.lastError(), StringScrambler::SCRAMBLE_NO_KEY);
    EXPECT_TRUE(none.unscrambleBytes("abc").isEmpty());
    EXPECT_EQ(none.lastError(), StringScrambler::SCRAMBLE_NO_KEY);
    EXPECT_EQ(log.matching("No key set.").size(), 2);

    StringScrambler s(7);
    const QByteArray good = s.scrambleBytes("value");
    for (const QByteArray &shortInput : {QByteArray(), QByteArray("\x03"), QByteArray("\x03\x02", 2)}) {
        // A successful call first resets the error to OK, so a code left by the previous round
        // cannot satisfy the check below.
        ASSERT_FALSE(s.unscrambleBytes(good).isEmpty());
        ASSERT_EQ(s.lastError(), StringScrambler::SCRAMBLE_OK);
        EXPECT_TRUE(s.unscrambleBytes(shortInput).isEmpty());
        EXPECT_EQ(s.lastError(), StringScrambler::SCRAMBLE_BAD_VERSION) << shortInput.size();
    }
    // Drops earlier messages, so the match below must come from the wrong version byte.
    log.clear();
    QByteArray wrongVersion = good;
    wrongVersion[0] = 4;
    EXPECT_TRUE(s.unscrambleBytes(wrongVersion).isEmpty());
    EXPECT_EQ(s.lastError(), StringScrambler::SCRAMBLE_BAD_VERSION);
    EXPECT_TRUE(log.contains("Invalid version or not a cyphertext."));

    // The version is valid here, but the data ends before the integrity field: no checksum bytes
    // follow the random byte, and in the next case only two of the 20 digest bytes do.
    EXPECT_TRUE(s.unscrambleBytes(QByteArray("\x03\x02\x00", 3)).isEmpty());
    EXPECT_EQ(s.lastError(), StringScrambler::SCRAMBLE_INTEGRITY_FAILED);
    EXPECT_TRUE(s.unscrambleBytes(QByteArray("\x03\x04\x00\x01\x02", 5)).isEmpty());
    EXPECT_EQ(s.lastError(), StringScrambler::SCRAMBLE_INTEGRITY_FAILED);

    // Key byte 0 only meets the random byte in a short value, so the wrong
    // key differs in a later byte.
    StringScrambler other(7 | 0x100);
    // Key byte 1 is 1 instead of 0, which flips the lowest bit of the first checksum byte, so the
    // stored checksum no longer matches the payload.
    EXPECT_TRUE(other.unscrambleBytes(good).isEmpty());
    EXPECT_EQ(other.lastError(), StringScrambler::SCRAMBLE_INTEGRITY_FAILED);

    // A compressed payload that does not inflate is a failure, not "OK".
    StringScrambler raw(7);
    // Storing the payload unchanged under a valid checksum lets it pass the integrity check, so
    // the failure has to come from inflating.
    raw.setCompressionMode(StringScrambler::COMPRESS_NEVER);
    raw.setIntegrityMode(StringScrambler::INTEGRITY_CHECKSUM);
    // In turn: a length of 16 followed by bytes that are not zlib data, a claimed length of
    // 0x7fffffff with only a two-byte zlib header behind it, and data too short for the four-byte
    // length.
    for (const QByteArray &payload : {QByteArray("\x00\x00\x00\x10garbage-not-zlib", 20),
                                      QByteArray("\x7f\xff\xff\xff\x78\x9c", 6), QByteArray("\x00\x01", 2)}) {
        QByteArray forged = raw.scrambleBytes(payload);
        // Re-chain with the compressed flag set: flags are outside the chain.
        forged[1] = char(quint8(forged[1]) | StringScrambler::FLAG_COMPRESSED);
        EXPECT_TRUE(s.unscrambleBytes(forged).isEmpty());
        EXPECT_EQ(s.lastError(), StringScrambler::SCRAMBLE_INTEGRITY_FAILED) << payload.toHex().toStdString();
    }
}

TEST(Scrambler, TextForms)
{
    StringScrambler s(99);
    const QString text = QString::fromUtf8("päss wörd");
    EXPECT_EQ(s.unscrambleBase64Text(s.scrambleTextToBase64(text)), text);
    EXPECT_EQ(s.unscrambleBytesToText(s.scrambleText(text)), text);
    EXPECT_EQ(s.unscrambleBase64ToBytes(s.scrambleBytesToBase64("ab")), QByteArray("ab"));
    // The text form ends at the first zero byte, although all eight bytes were scrambled.
    EXPECT_EQ(s.unscrambleBytesToText(s.scrambleBytes(QByteArray("cut\0here", 8))), "cut");
    EXPECT_EQ(s.unscrambleBase64Text("!!not base64!!"), "");
}

TEST(Scrambler, IndependentReaderAgrees)
{
    // A reader written apart from ours (python's zlib and binascii) restores
    // what we wrote, checksum and compression layout included.
    QByteArray out;
    if (zdtest::runTool("python3", {"-c", "print(1)"}, &out) != 0)
        GTEST_SKIP() << "python3 not available";
    StringScrambler s(0x0102030405060708ULL);
    const QByteArray value = QByteArray("hello ").repeated(50);
    const QByteArray scrambled = s.scrambleBytes(value);
    // The script inflates without looking at the flags, so it needs a value that was compressed
    // and carries a checksum.
    ASSERT_EQ(quint8(scrambled[1]), 0x03);
    const QString py =
        QStringLiteral("import sys, zlib\n"
                       "d = bytes.fromhex(sys.argv[1]); key = int(sys.argv[2])\n"
                       "kb = [(key >> (8*j)) & 0xff for j in range(8)]\n"
                       "prev = 0; plain = bytearray()\n"
                       "for i, c in enumerate(d[2:]):\n"
                       "    plain.append(kb[i % 8] ^ c ^ prev); prev = c\n"
                       "plain = bytes(plain[1:]); stored = (plain[0] << 8) | plain[1]; payload = plain[2:]\n"
                       "crc = 0xffff\n"
                       "for b in payload:\n"
                       "    crc ^= b\n"
                       "    for _ in range(8):\n"
                       "        crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1\n"
                       "crc ^= 0xffff\n"
                       "assert crc == stored, (crc, stored)\n"
                       "n = int.from_bytes(payload[:4], 'big'); v = zlib.decompress(payload[4:])\n"
                       "assert len(v) == n\n"
                       "sys.stdout.write(v.decode())\n");
    QByteArray err;
    // The key goes over in decimal because the script parses it with int(). A failed assert in the
    // script gives a non-zero exit code, and its error output is then shown.
    ASSERT_EQ(zdtest::runTool(
                  "python3", {"-c", py, QString::fromLatin1(scrambled.toHex()), QString::number(0x0102030405060708ULL)},
                  &out, &err),
              0)
        << err.toStdString();
    EXPECT_EQ(out, value);
}
