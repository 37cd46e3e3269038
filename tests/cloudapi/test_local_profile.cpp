// The offline profile, the remembered sign-in, the media folders and the
// per-camera sound flag, as they are kept in the settings store.

#include "RegistryTestKit.h"
#include "support/LogCapture.h"

#include <QProcess>
#include <QSettings>
#include <limits>
#include <thread>

using namespace zdtest;

namespace {

// The account most of these tests sign in with. The login is also the key under which the store
// keeps that account's offline profile, so record() and the tests that tamper with a profile read
// and write the store directly under kLogin.
const QString kLogin = QStringLiteral("user@example.com");

// Python's standard library derives the verifier on its own.
QByteArray verifierByPeer(const QString &password, const QByteArray &salt, int iterations)
{
    // The derivation has two steps: PBKDF2 stretches the password into a 32-byte master key, and
    // the verifier is an HMAC-SHA256 of a fixed label under that key. The label and the length
    // must match the registry's own derivation byte for byte, or the comparison fails. Salt and
    // count travel as text, the salt in hex, because they are command line arguments.
    QProcess py;
    py.start("python3",
             {"-c",
              "import hashlib,hmac,sys\n"
              "pw=sys.argv[1].encode(); salt=bytes.fromhex(sys.argv[2]); n=int(sys.argv[3])\n"
              "m=hashlib.pbkdf2_hmac('sha256',pw,salt,n,32)\n"
              "print(hmac.new(m,b'zelvo offline profile verifier',hashlib.sha256).hexdigest())\n",
              password, QString::fromLatin1(salt.toHex()), QString::number(iterations)});
    // A missing interpreter, a run over 60 seconds and a Python error all end here as an empty
    // array. The caller asserts that the result is not empty, so a failure to run is told apart
    // from a wrong verifier.
    if (!py.waitForFinished(60000) || py.exitCode() != 0)
        return QByteArray();
    return QByteArray::fromHex(py.readAllStandardOutput().trimmed());
}

// Adds to the registry fixture a signed-in account with known cameras and a direct view of its
// stored record.
class LocalProfileTest : public RegistryTest {
protected:
    void signInWithCameras(const QString &password)
    {
        // The account is set before the list, since the registry holds its lists for the account
        // that is signed in at the time.
        reg().setCloudLoginAndPassword(kLogin, password);
        nimbora::CameraList list = cameraList({7}, {9});
        // An id above 2147483647 does not fit a signed 32-bit number, so this camera shows whether
        // ids survive saving and loading as unsigned values. Its access code and address are the
        // values the tests look for later.
        nimbora::Camera second = cloudCamera(4000000000u, "secret-access-code", "10.0.0.2");
        second.mutable_settings()->set_timezone("Asia/Kolkata");
        *list.add_cameras() = second;
        reg().setCloudCameraList(list);
    }
    // Reads the stored map afresh on each call, and gives an empty map when nothing usable is
    // stored under the login.
    QVariantMap record() { return store().getValue(kLogin).toMap(); }
};

} // namespace

// Takes a profile through save, sign-out and a new run, then opens it with the password alone,
// without a list from the cloud.
TEST_F(LocalProfileTest, OfflineSignInGetsTheSavedCamerasBack)
{
    signInWithCameras("correct horse");
    // The save has to come before the sign-out, which clears both the password the profile is
    // locked with and the cameras it holds.
    reg().saveCurrentProfile();
    reg().logout();
    EXPECT_TRUE(reg().getCameraList().isEmpty());

    restart();
    ASSERT_TRUE(reg().loadLocalProfile(kLogin, "correct horse"));
    EXPECT_EQ(reg().getCloudLoginAndPassword(), (QVariantMap{{"login", kLogin}, {"password", "correct horse"}}));
    const QVariantList maps = reg().getCameraList();
    ASSERT_EQ(maps.size(), 3); // two own cameras and the add entry
    // The saved order is kept: camera 7 comes first, then the one with the large id.
    EXPECT_EQ(maps[0].toMap().value("id").toUInt(), 7u);
    EXPECT_EQ(maps[1].toMap().value("id").toUInt(), 4000000000u);
    EXPECT_EQ(reg().getCameraIpAndPassword("4000000000"),
              (QVariantMap{{"ip", "10.0.0.2"}, {"password", "secret-access-code"}}));
    // Asia/Kolkata is five and a half hours ahead of UTC, 5 * 60 + 30 = 330 minutes, so the time
    // zone name was stored with the camera.
    EXPECT_EQ(reg().getTimeZoneForCam(4000000000u), 330);
    EXPECT_TRUE(reg().getSharedCameraList().isEmpty()); // not stored

    // Again: the list is replaced, not appended to.
    ASSERT_TRUE(reg().loadLocalProfile(kLogin, "correct horse"));
    // ownCamerasCopy() holds records only, without the add entry, so the same two cameras count as
    // 2 here and as 3 in getCameraList().
    EXPECT_EQ(reg().ownCamerasCopy().size(), 2);

    // A save made after loading (no new key derivation) still opens.
    reg().addOneCamera("10.0.0.3", "12", "c", "w");
    reg().saveCurrentProfile();
    restart();
    ASSERT_TRUE(reg().loadLocalProfile(kLogin, "correct horse"));
    // The two cameras from the first save plus the one added by hand.
    EXPECT_EQ(reg().ownCamerasCopy().size(), 3);
}

// A refused load must leave the registry signed out and empty, and must not spoil the record for
// the right password.
TEST_F(LocalProfileTest, WrongPasswordOrUnknownLoginIsRefused)
{
    // One password is digits only and the other has a space and a sign, so the check does not rest
    // on one kind of text.
    for (const QString &password : {QStringLiteral("123456"), QStringLiteral("p@ss word")}) {
        signInWithCameras(password);
        reg().saveCurrentProfile();
        reg().logout();
        // The near misses differ by one digit, by the case of one letter, or by a trailing space.
        // They would open the profile if the password were trimmed or its case ignored before the
        // key is derived.
        for (const QString &wrong :
             {QStringLiteral("123457"), QStringLiteral("P@ss word"), QStringLiteral(""), password + " "}) {
            EXPECT_FALSE(reg().loadLocalProfile(kLogin, wrong)) << wrong.toStdString();
            EXPECT_EQ(reg().cloudLogin(), "");
            EXPECT_TRUE(reg().ownCamerasCopy().isEmpty());
        }
        // Four refusals in a row have not locked or changed the record.
        EXPECT_TRUE(reg().loadLocalProfile(kLogin, password));
        reg().logout();
    }
    // Nothing was ever saved under this login, so the load has no record to work on.
    EXPECT_FALSE(reg().loadLocalProfile("other@example.com", "123456"));
    EXPECT_FALSE(reg().loadLocalProfile("", ""));
}

// Runs a whole session that handles each kind of secret, then searches the log, the stored record,
// the settings file and the decoded settings for them.
TEST_F(LocalProfileTest, NoPasswordOrAccessCodeAtRest)
{
    const QString password = QStringLiteral("Tr0ub4dor&3");
    // The capture starts before the first call that is given a password, so the lines of the whole
    // session are collected.
    LogCapture log;
    reg().rememberCloudLoginAndPassword(kLogin, password);
    signInWithCameras(password);
    reg().setTokens("access-token-1", "refresh-token-1", 3600);
    reg().saveCurrentProfile();
    reg().setNewPathToVideo(path("videos"));
    reg().setSound(true, 7);
    reg().logout();
    // The refused password is itself on the list searched for below. This also means that no
    // message logged in the session may contain the word "wrong", even as part of its own wording.
    EXPECT_FALSE(reg().loadLocalProfile(kLogin, "wrong"));
    ASSERT_TRUE(reg().loadLocalProfile(kLogin, password));
    reg().startUpdatePreview();
    reg().stopUpdatePreview();
    for (const QString &line : log.lines()) {
        // Only the first part of the password is searched for, so a log line that cuts or escapes
        // it at the "&" is still caught.
        for (const char *secret : {"Tr0ub4dor", "secret-access-code", "access-token-1", "refresh-token-1", "wrong"})
            EXPECT_FALSE(line.contains(QLatin1String(secret))) << line.toStdString();
    }

    const QVariantMap r = record();
    // The count is stored with the record, so it can be raised later without shutting out older
    // profiles. The test sets only a lower bound.
    EXPECT_GE(r.value("iterations").toInt(), 100000);
    EXPECT_EQ(r.value("salt").toByteArray().size(), 16);
    EXPECT_EQ(r.value("nonce").toByteArray().size(), 12);
    // The keys of a QVariantMap come sorted, so this compares the complete set. A field added to
    // the record fails here until someone has considered what it gives away.
    EXPECT_EQ(r.keys(), (QStringList{"data", "format", "iterations", "nonce", "salt", "verifier"}));

    // The verifier is PBKDF2-HMAC-SHA256 as an independent implementation computes it.
    const QByteArray peer = verifierByPeer(password, r.value("salt").toByteArray(), r.value("iterations").toInt());
    // Stops the test here, because a comparison with an empty result would report a wrong verifier
    // when only the helper had failed.
    ASSERT_FALSE(peer.isEmpty()) << "python3 failed";
    EXPECT_EQ(r.value("verifier").toByteArray().toHex(), peer.toHex());

    // Neither secret appears in the file in any plain encoding.
    const QByteArray file = storeFileBytes();
    // An empty file would pass each search below without proving anything.
    ASSERT_FALSE(file.isEmpty());
    for (const QString &secret : {password, QStringLiteral("secret-access-code")}) {
        // The three forms are UTF-8, its base64 text and the raw UTF-16 units. The last takes two
        // bytes per unit, so the 11 characters of the password make 22 bytes.
        const QByteArray utf8 = secret.toUtf8();
        for (const QByteArray &form :
             {utf8, utf8.toBase64(), QByteArray(reinterpret_cast<const char *>(secret.utf16()), secret.size() * 2)})
            EXPECT_FALSE(file.contains(form)) << form.toStdString();
    }
    // Nor in the store's decoded values.
    QSettings raw(SettingsManager::kOrganization, SettingsManager::kApplication);
    // Searching the file as text can miss a secret inside a larger encoded value, because base64
    // text depends on where the secret starts. Reading the values back through QSettings removes
    // the file's own escaping first.
    for (const QString &key : raw.allKeys()) {
        QByteArray value;
        {
            // Writing the variant to a stream gives bytes to search whatever type it holds, nested
            // maps included. The inner block ends the stream before the bytes are read.
            QDataStream out(&value, QIODevice::WriteOnly);
            out << raw.value(key);
        }
        EXPECT_FALSE(value.contains(password.toUtf8())) << key.toStdString();
        EXPECT_FALSE(value.contains("secret-access-code")) << key.toStdString();
    }
}

// Damages one field of a valid record at a time and expects each version to be refused with the
// right password.
TEST_F(LocalProfileTest, ChangedRecordIsRefused)
{
    signInWithCameras("pw-1");
    reg().saveCurrentProfile();
    reg().logout();
    const QVariantMap good = record();

    // The array is taken by value, so the good record stays intact. Flipping the lowest bit always
    // changes the byte and keeps the length, so a length check alone cannot catch it.
    const auto flip = [](QByteArray b, int at) {
        b[at] = char(b.at(at) ^ 0x01);
        return b;
    };
    const QByteArray data = good.value("data").toByteArray();
    // Each row replaces one key. The iterations and format rows hold well-formed numbers, so they
    // must be refused for their value and not for their type.
    const struct {
        const char *what;
        QString key;
        QVariant value;
    } cases[] = {
        {"cipher text", "data", flip(data, 3)},
        {"tag", "data", flip(data, data.size() - 1)},
        {"truncated", "data", data.left(10)},
        {"nonce", "nonce", flip(good.value("nonce").toByteArray(), 0)},
        {"salt", "salt", flip(good.value("salt").toByteArray(), 0)},
        {"verifier", "verifier", flip(good.value("verifier").toByteArray(), 5)},
        {"few rounds", "iterations", 1},
        {"format", "format", 2},
    };
    for (const auto &c : cases) {
        // Each round starts from the good record again, so one change is tested at a time.
        QVariantMap bad = good;
        bad.insert(c.key, c.value);
        store().setValue(kLogin, bad);
        EXPECT_FALSE(reg().loadLocalProfile(kLogin, "pw-1")) << c.what;
        EXPECT_TRUE(reg().ownCamerasCopy().isEmpty()) << c.what;
    }
    // The value need not even be a map, and the load must cope with a plain string.
    store().setValue(kLogin, QStringLiteral("not a record"));
    EXPECT_FALSE(reg().loadLocalProfile(kLogin, "pw-1"));

    // A record moved under another login does not open there.
    store().setValue("other@example.com", good);
    // The password is right and the record is unchanged, so only the login differs. The record is
    // therefore tied to the login it was saved for.
    EXPECT_FALSE(reg().loadLocalProfile("other@example.com", "pw-1"));

    store().setValue(kLogin, good);
    // The untouched record still opens, which shows that the refusals came from the changes and
    // not from the setup.
    EXPECT_TRUE(reg().loadLocalProfile(kLogin, "pw-1"));
}

// A record whose key parameters ask for more work than the store ever writes
// is refused at once, not worked on for hours on the GUI thread.
TEST_F(LocalProfileTest, RecordAskingForEndlessKeyWorkIsRefused)
{
    signInWithCameras("pw-1");
    reg().saveCurrentProfile();
    reg().logout();
    const QVariantMap good = record();
    // Both counts are valid positive ints, so only an upper limit can refuse them. The second,
    // 4000 times the 100000 rounds that a saved record must have at least, catches a limit set
    // just below the largest int.
    for (const int rounds : {std::numeric_limits<int>::max(), 400000000}) {
        QVariantMap bad = good;
        bad.insert("iterations", rounds);
        store().setValue(kLogin, bad);
        EXPECT_FALSE(reg().loadLocalProfile(kLogin, "pw-1")) << rounds;
        EXPECT_TRUE(reg().ownCamerasCopy().isEmpty()) << rounds;
    }
    store().setValue(kLogin, good);
    // The limit must not shut out the count the store itself writes.
    EXPECT_TRUE(reg().loadLocalProfile(kLogin, "pw-1"));
}

// Without a password there is nothing to derive a key from, so no record may be written at all. A
// camera list is present, so the missing password is the only reason for the save to do nothing.
TEST_F(LocalProfileTest, NoProfileWithoutAPassword)
{
    reg().setCloudLoginAndPassword(kLogin, "");
    reg().setCloudCameraList(cameraList({1}));
    reg().saveCurrentProfile();
    EXPECT_FALSE(store().containsValue(kLogin));
}

// Follows the remembered sign-in through its life: nothing kept, a login without a token, a token
// kept, a token replaced, another user's token ignored, and all forgotten.
TEST_F(LocalProfileTest, RememberedSignInKeepsTheRefreshTokenNotThePassword)
{
    // The map has its three keys even when nothing is remembered, so a reader need not test for
    // them.
    EXPECT_EQ(reg().getRememberCloudLoginAndPassword(),
              (QVariantMap{{"login", ""}, {"password", ""}, {"hasToken", false}}));
    EXPECT_FALSE(reg().useRememberedSignIn());

    // The sign-in order: remember, set the account, then the grant's tokens
    // arrive on the cloud worker.
    reg().rememberCloudLoginAndPassword("a@b", "typed password");
    // The login is remembered at once. The password field stays empty although one was typed, and
    // hasToken stays false until a refresh token has been kept.
    EXPECT_EQ(reg().getRememberCloudLoginAndPassword(),
              (QVariantMap{{"login", "a@b"}, {"password", ""}, {"hasToken", false}}));
    reg().setCloudLoginAndPassword("a@b", "typed password");
    std::thread([&] { reg().setTokens("access-1", "refresh-1", 3600); }).join();
    // Joining the thread only means that setTokens has returned. The token may reach the store
    // later on this thread, so the test waits for it.
    EXPECT_TRUE(waitFor([&] { return reg().getRememberCloudLoginAndPassword().value("hasToken").toBool(); }));
    EXPECT_FALSE(storeFileBytes().contains("typed password"));

    restart();
    EXPECT_EQ(reg().getRememberCloudLoginAndPassword().value("login").toString(), "a@b");
    ASSERT_TRUE(reg().useRememberedSignIn());
    EXPECT_EQ(reg().cloudLogin(), "a@b");
    // Only the login and the refresh token come back in a new run. Password and access token are
    // empty, so a new access token has to be fetched with the refresh token.
    EXPECT_EQ(reg().cloudPassword(), "");
    EXPECT_EQ(reg().refreshToken(), "refresh-1");
    EXPECT_EQ(reg().accessToken(), "");

    // A rotated refresh token replaces the kept one.
    reg().setTokens("access-2", "refresh-2", 3600);
    restart();
    ASSERT_TRUE(reg().useRememberedSignIn());
    EXPECT_EQ(reg().refreshToken(), "refresh-2");

    // Tokens of a login that is not the remembered one are not kept.
    reg().logout();
    reg().setCloudLoginAndPassword("other@b", "x");
    reg().setTokens("a", "refresh-other", 1);
    restart();
    ASSERT_TRUE(reg().useRememberedSignIn());
    // The other account's sign-in has neither replaced the remembered login's token nor cleared
    // it.
    EXPECT_EQ(reg().refreshToken(), "refresh-2");

    // Forgetting.
    reg().rememberCloudLoginAndPassword("", "");
    EXPECT_EQ(reg().getRememberCloudLoginAndPassword(),
              (QVariantMap{{"login", ""}, {"password", ""}, {"hasToken", false}}));
    restart();
    EXPECT_FALSE(reg().useRememberedSignIn());
    // Forgetting removes the token from the file itself, beyond making the lookup return nothing.
    EXPECT_FALSE(storeFileBytes().contains("refresh-2"));
}

// The folders are kept apart from the encrypted profile, so they come back with any password, and
// a damaged entry falls back to the folders in use.
TEST_F(LocalProfileTest, MediaFolders)
{
    const QString video = path("v");
    reg().setCloudLoginAndPassword(kLogin, "pw");
    reg().setNewPathToVideo(video);
    EXPECT_EQ(reg().pathToVideo(), video);
    // The preview folder is derived from the media folder and moves with it.
    EXPECT_EQ(reg().pathToVideoPreview(), video + "/screenshots");
    EXPECT_EQ(reg().getPathToVideoAndPhotos().value("pathToVideo").toString(), video);
    reg().setNewPathToSnapshots(path("s"));
    EXPECT_EQ(reg().pathToSnapShots(), path("s"));
    EXPECT_EQ(reg().pathToPhotoPreview(), path("s") + "/screenshots");

    // A new run takes them back at sign-in, whatever the password.
    restart();
    // Before a sign-in the new run uses its default folder. Without this check the one after the
    // sign-in could pass with nothing restored.
    EXPECT_NE(reg().pathToVideo(), video);
    // The password differs from the one in use when the folders were set, so their storage cannot
    // depend on it.
    reg().setCloudLoginAndPassword(kLogin, "987654");
    EXPECT_EQ(reg().pathToVideo(), video);
    EXPECT_EQ(reg().pathToVideoPreview(), video + "/screenshots");
    EXPECT_EQ(reg().pathToSnapShots(), path("s"));
    EXPECT_EQ(reg().pathToPhotoPreview(), path("s") + "/screenshots");

    // A damaged stored map: the current folders are stored in its place.
    store().setValue(ZDProfileManager::kFoldersKey, QByteArray("\x03\x02garbage"));
    restart();
    // Read before the sign-in, so this is the folder the run started with and the one both later
    // sign-ins must leave in use.
    const QString movies = reg().pathToVideo();
    reg().setCloudLoginAndPassword(kLogin, "pw");
    EXPECT_EQ(reg().pathToVideo(), movies);
    restart();
    reg().setCloudLoginAndPassword(kLogin, "pw");
    EXPECT_EQ(reg().pathToVideo(), movies);
}

// Sound is a local setting of the user's own cameras, stored per camera id outside the encrypted
// profile.
TEST_F(LocalProfileTest, SoundFlagIsPlainAndOnlyForOwnCameras)
{
    reg().setCloudLoginAndPassword(kLogin, "pw");
    reg().setCloudCameraList(cameraList({7}, {9}));
    reg().setSound(true, 7);
    EXPECT_TRUE(store().containsValue("7_sound"));
    QSettings raw(SettingsManager::kOrganization, SettingsManager::kApplication);
    // Reads the entry past the store, under the name it has in the settings file, to show that the
    // value is an ordinary bool and not encrypted.
    EXPECT_TRUE(raw.value("N19zb3VuZA==").toBool());
    EXPECT_TRUE(reg().getCameraList().value(0).toMap().value("sound_is_active").toBool());
    EXPECT_TRUE(store().containsValue(kLogin)); // the profile was saved

    // Camera 9 is in the shared list only, so the call must neither write a key nor change the
    // camera's map.
    reg().setSound(true, 9);
    EXPECT_FALSE(store().containsValue("9_sound"));
    EXPECT_FALSE(reg().getSharedCameraList().value(0).toMap().value("sound_is_active").toBool());

    reg().setSound(false, 7);
    EXPECT_FALSE(reg().getCameraList().value(0).toMap().value("sound_is_active").toBool());
}
