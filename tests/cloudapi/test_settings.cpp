// The services' settings store.

#include "cloudapi/SettingsManager.h"
#include "support/TestSupport.h"

#include <QDataStream>
#include <QFileInfo>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>

#include <iterator>

// An allocation too large to serve fails the way it does without a
// sanitizer (Qt then throws std::bad_alloc) instead of ending the run.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif

namespace {

// Every test gets its own store folder.
class SettingsTest : public zdtest::TempDirTest {
protected:
    void SetUp() override
    {
        zdtest::TempDirTest::SetUp();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, path());
    }
    QSettings raw() const { return QSettings(SettingsManager::kOrganization, SettingsManager::kApplication); }
};

} // namespace

TEST_F(SettingsTest, PlainValuesUseBase64Keys)
{
    SettingsManager m;
    EXPECT_TRUE(m.fileName().startsWith(path()));
    m.setValue("doNotShowMessageAboutStream", true);
    EXPECT_TRUE(m.containsValue("doNotShowMessageAboutStream"));
    EXPECT_TRUE(m.getValue("doNotShowMessageAboutStream").toBool());
    EXPECT_FALSE(m.getValue("never").isValid());
    EXPECT_FALSE(m.containsValue("never"));
    m.setValue(QString::fromUtf8("ключ"), 5);
    EXPECT_EQ(m.getValue(QString::fromUtf8("ключ")).toInt(), 5);

    const QStringList keys = raw().allKeys();
    EXPECT_TRUE(keys.contains("ZG9Ob3RTaG93TWVzc2FnZUFib3V0U3RyZWFt")) << keys.join(',').toStdString();
    EXPECT_FALSE(keys.contains("doNotShowMessageAboutStream"));
}

TEST_F(SettingsTest, StoreFileIsPrivate)
{
    {
        SettingsManager m;
        m.setValue("a", 1);
        EXPECT_EQ(QFileInfo(m.fileName()).permissions(),
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
        // A store left readable by others is closed on the next start.
        QFile::setPermissions(m.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    }
    SettingsManager again;
    EXPECT_FALSE(QFileInfo(again.fileName()).permissions() & QFileDevice::ReadOther);
    again.setEncryptedValue("b", "secret", "1");
    EXPECT_FALSE(QFileInfo(again.fileName()).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup));
}

TEST_F(SettingsTest, ScrambledValuesNeedTheSameKeyText)
{
    SettingsManager m;
    QVariantMap profile{{"password", "pw"}, {"camList", QVariantList{1, "two"}}};
    m.setEncryptedValue("user@example.com", profile, "12345");
    EXPECT_EQ(m.getEncryptedValue("user@example.com", "12345").toMap(), profile);
    EXPECT_FALSE(m.getEncryptedValue("user@example.com", "12346").isValid());
    EXPECT_FALSE(m.getEncryptedValue("missing", "12345").isValid());

    const QByteArray stored = raw().value(SettingsManager::encodeKey("user@example.com")).toByteArray();
    ASSERT_GE(stored.size(), 5);
    EXPECT_EQ(quint8(stored[0]), 3);
    // SHA-1 integrity data, optionally compressed.
    EXPECT_TRUE(quint8(stored[1]) == 0x04 || quint8(stored[1]) == 0x05);

    // The payload is the variant in the Qt 5.5 stream format, whatever Qt runs.
    StringScrambler s(SettingsManager::keyFromText("12345"));
    QByteArray expected;
    {
        QDataStream out(&expected, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_5);
        out << QVariant(profile);
    }
    EXPECT_EQ(s.unscrambleBytes(stored), expected);
    EXPECT_EQ(QDataStream::Qt_5_5, 16);

    // Damaged data reads as nothing.
    QSettings r = raw();
    QByteArray damaged = stored;
    damaged[damaged.size() - 1] = char(damaged[damaged.size() - 1] ^ 0x55);
    r.setValue(SettingsManager::encodeKey("user@example.com"), damaged);
    r.sync();
    SettingsManager fresh;
    EXPECT_FALSE(fresh.getEncryptedValue("user@example.com", "12345").isValid());
}

// Every key text gives a key of its own; a token kept under the fixed word
// of the program reads back under that word alone.
TEST_F(SettingsTest, KeyTexts)
{
    const char *const texts[] = {"desk",  "Desk", "desk ",      "word", "abc",  "12a", "12345",
                                 "12346", "4120", "4294967296", "+12",  " 12 ", "1",   "ключ"};
    QSet<quint64> keys;
    for (const char *text : texts) {
        const quint64 key = SettingsManager::keyFromText(QString::fromUtf8(text));
        EXPECT_NE(key, 0u) << text;
        EXPECT_EQ(key, SettingsManager::keyFromText(QString::fromUtf8(text))) << text;
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), int(std::size(texts)));
    EXPECT_EQ(SettingsManager::keyFromText(QString()), 0u);

    SettingsManager m;
    ASSERT_TRUE(m.setEncryptedValue("google_refresh_token", QStringLiteral("1//refresh-token"), "desk"));
    EXPECT_EQ(m.getEncryptedValue("google_refresh_token", "desk").toString(), "1//refresh-token");
    for (const char *other : texts) {
        if (QByteArray(other) == "desk")
            continue;
        EXPECT_FALSE(m.getEncryptedValue("google_refresh_token", QString::fromUtf8(other)).isValid()) << other;
    }
    // The empty key text is refused both ways, and what was stored stays.
    EXPECT_FALSE(m.getEncryptedValue("google_refresh_token", QString()).isValid());
    EXPECT_FALSE(m.setEncryptedValue("google_refresh_token", QStringLiteral("other"), QString()));
    EXPECT_FALSE(m.setEncryptedValue("fresh", QStringLiteral("other"), QString()));
    EXPECT_FALSE(m.containsValue("fresh"));
    EXPECT_EQ(m.getEncryptedValue("google_refresh_token", "desk").toString(), "1//refresh-token");

    // Nor does the key 0 of the old form, nor the old form's checksum, open it.
    const QByteArray stored = raw().value(SettingsManager::encodeKey("google_refresh_token")).toByteArray();
    StringScrambler zero(0);
    EXPECT_TRUE(zero.unscrambleBytes(stored).isEmpty());
}

// Values written before under the text's number (0 for a word) read once
// in that form and are rewritten under the derived key.
TEST_F(SettingsTest, OldFormValuesAreReadOnceAndRewritten)
{
    auto oldForm = [](const QVariant &value, quint64 key) {
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_5);
        out << value;
        StringScrambler s(key);
        return s.scrambleBytes(bytes);
    };
    const QVariantMap pending{{"cameraId", "7"}, {"code", "NewCode88"}, {"newCam", false}};
    {
        QSettings r = raw();
        r.setValue(SettingsManager::encodeKey("a@b.c_youtube_token"), oldForm(QStringLiteral("1//old-token"), 0));
        r.setValue(SettingsManager::encodeKey("pendingAccessCode"), oldForm(pending, 4120));
        r.setValue(SettingsManager::encodeKey("damaged"), oldForm(QStringLiteral("x"), 0).left(6));
    }
    {
        SettingsManager m;
        EXPECT_EQ(m.getEncryptedValue("a@b.c_youtube_token", "desk").toString(), "1//old-token");
        EXPECT_EQ(m.getEncryptedValue("pendingAccessCode", "4120").toMap(), pending);
        EXPECT_FALSE(m.getEncryptedValue("damaged", "desk").isValid());
    }
    for (const char *key : {"a@b.c_youtube_token", "pendingAccessCode"}) {
        const QByteArray stored = raw().value(SettingsManager::encodeKey(key)).toByteArray();
        ASSERT_GE(stored.size(), 2) << key;
        EXPECT_TRUE(quint8(stored[1]) & StringScrambler::FLAG_SHA1) << key;
    }
    SettingsManager restarted;
    EXPECT_EQ(restarted.getEncryptedValue("a@b.c_youtube_token", "desk").toString(), "1//old-token");
    EXPECT_EQ(restarted.getEncryptedValue("pendingAccessCode", "4120").toMap(), pending);
    // Rewritten, the token no longer opens with the key 0 every word gave.
    EXPECT_FALSE(restarted.getEncryptedValue("a@b.c_youtube_token", "word").isValid());
}

TEST_F(SettingsTest, SourceStates)
{
    {
        SettingsManager m;
        const SourceState fresh = m.getSourceState("camA");
        EXPECT_EQ(fresh.name, "camA");
        EXPECT_FLOAT_EQ(fresh.phi, 4.71f);
        EXPECT_FLOAT_EQ(fresh.theta, 1.57f);
        EXPECT_FLOAT_EQ(fresh.scale, 0.8f);
        EXPECT_FLOAT_EQ(fresh.x, 0);
        EXPECT_FLOAT_EQ(fresh.z_up, 0);
        EXPECT_TRUE(raw().allKeys().isEmpty());

        SourceState s;
        s.name = "camA";
        s.x = 1;
        s.y = 2;
        s.phi = 3;
        s.theta = 0.5f;
        s.scale = 1.25f;
        s.x_up = -1;
        s.z_up = 1;
        m.saveSourceState(s);
        EXPECT_FLOAT_EQ(m.getSourceState("camA").scale, 1.25f);
        SourceState slashed = s;
        slashed.name = "rtsp://127.0.0.1/cam";
        slashed.phi = 9;
        m.saveSourceState(slashed);
        // A camera name that ended in "/" is empty: its view is kept too.
        SourceState unnamed = s;
        unnamed.name = QString();
        unnamed.phi = 2.5f;
        m.saveSourceState(unnamed);
    }
    EXPECT_TRUE(raw().contains("SourceStateZelvo/camA"));
    QSettings r = raw();
    r.setValue("SourceStateZelvo/noScale", QVariantMap{{"phi", 1.0f}});
    r.sync();

    SettingsManager restarted;
    const SourceState a = restarted.getSourceState("camA");
    EXPECT_FLOAT_EQ(a.x, 1);
    EXPECT_FLOAT_EQ(a.y, 2);
    EXPECT_FLOAT_EQ(a.phi, 3);
    EXPECT_FLOAT_EQ(a.theta, 0.5f);
    EXPECT_FLOAT_EQ(a.scale, 1.25f);
    EXPECT_FLOAT_EQ(a.x_up, -1);
    EXPECT_FLOAT_EQ(a.z_up, 1);
    EXPECT_FLOAT_EQ(restarted.getSourceState("noScale").scale, 0.0f);
    EXPECT_FLOAT_EQ(restarted.getSourceState("noScale").theta, 0.0f);
    EXPECT_FLOAT_EQ(restarted.getSourceState("rtsp://127.0.0.1/cam").phi, 9);
    EXPECT_FLOAT_EQ(restarted.getSourceState(QString()).phi, 2.5f);
}

TEST_F(SettingsTest, ForgedScrambledValueWithAHugeCountReadsAsNothing)
{
    // A value whose key text is known can be forged with a valid checksum;
    // one claiming a list of 2^28 entries must not take the program down.
    QByteArray payload;
    {
        QDataStream out(&payload, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_5);
        out << quint32(QMetaType::QVariantList) << quint8(0) << quint32(0x10000000);
    }
    StringScrambler s(4242);
    {
        QSettings r = raw();
        r.setValue(SettingsManager::encodeKey("forged"), s.scrambleBytes(payload));
    }
    SettingsManager m;
    EXPECT_FALSE(m.getEncryptedValue("forged", "4242").isValid());
    m.setEncryptedValue("after", 7, "4242");
    EXPECT_EQ(m.getEncryptedValue("after", "4242").toInt(), 7);
}
