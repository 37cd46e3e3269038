// Firmware and program-update packages: versions compared number by
// number, signatures checked before anything is used, unpacking confined
// to a fresh folder, and the two download services against a loopback
// HTTP peer that can stall, refuse or send something else than was signed.

#include "cloudapi/CloudConfig.h"
#include "cloudapi/SettingsManager.h"
#include "core/FreeSpace.h"
#include "devices/DownloadManager.h"
#include "devices/PackageCheck.h"
#include "devices/PackageFetch.h"
#include "devices/PackageUnpack.h"
#include "devices/UpdateManager.h"

#include "PackageTestKit.h"
#include "SimCloud.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/MeasuredMemory.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>

#include <sys/mount.h>

namespace dev = zd::devices;

namespace {

// Lists the files below `folder` with relative paths, sorted because the iterator promises no
// order. Hidden and system entries are included so that a leftover temporary file or a dangling
// link shows up. Folders are not listed, so a tree of empty folders counts as empty, as does a
// folder that does not exist.
QStringList filesUnder(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}

// Asks for the firmware list and waits for its end.
bool readFirmwareList(DownloadManager &manager, int timeoutMs = 20000)
{
    // The spy is connected before the request, so that an answer signalled from inside the call
    // would be counted too. It lives for one call, which lets a test read the list repeatedly and
    // count from zero each time.
    QSignalSpy checked(&manager, &DownloadManager::availableFirmwareChecked);
    manager.requestAvailableFirmware();
    return zdtest::waitFor([&] { return checked.count() == 1; }, timeoutMs);
}

// Asks for the program's newest version and waits for the answer.
bool checkProgramVersion(UpdateManager &manager, int timeoutMs = 20000)
{
    // The signal tells only that the check has ended. Whether it found anything has to be read
    // from the manager afterwards.
    QSignalSpy checked(&manager, &UpdateManager::availableVersionChecked);
    manager.checkAvailableVersion();
    return zdtest::waitFor([&] { return checked.count() == 1; }, timeoutMs);
}

// Points `manager` at the test's folders and asks for the program's newest
// version: true when a newer one is offered.
bool offerProgram(UpdateManager &manager, const QString &dataFolder, const QString &programFolder)
{
    // Both folders are set before the check, so that the manager is ready for a download as soon
    // as this returns true. A check that does not end in time gives false as well.
    manager.setDataFolder(dataFolder);
    manager.setProgramFolder(programFolder);
    return checkProgramVersion(manager) && manager.hasNewVersion();
}

// How a package download started by `start` ended: in `success` (its
// arguments kept) or in a download error. `ended` is false when neither
// came within the time.
struct DownloadEnd {
    // Tells a timeout from a failure, as both leave `succeeded` at zero.
    bool ended = false;
    int succeeded = 0;
    int failed = 0;
    // Stays empty unless the success signal came, so it must be checked before an argument is
    // taken from it.
    QList<QVariant> success;
};
// Works for both managers because each has a signal named downloadError. The success signal
// differs and is passed in, loadSuccess for firmware and updateStarted for the program.
template<typename Manager, typename Success>
DownloadEnd download(Manager &manager, Success success, void (Manager::*start)(), int timeoutMs = 30000)
{
    // Both spies exist before the start, so a refusal signalled from inside the call is seen too.
    QSignalSpy succeeded(&manager, success);
    QSignalSpy failed(&manager, &Manager::downloadError);
    (manager.*start)();
    DownloadEnd end;
    // Either signal ends the wait. Both counts are kept, so a caller can tell which one came.
    end.ended = zdtest::waitFor([&] { return succeeded.count() + failed.count() > 0; }, timeoutMs);
    end.succeeded = succeeded.count();
    end.failed = failed.count();
    if (!succeeded.isEmpty())
        end.success = succeeded.first();
    return end;
}

// The default version is the one in the link names used below. A test passes another one when the
// manifest should differ.
std::vector<zdtest::ZipEntry> firmwarePackage(const QString &version = "ZELVO-R1.0.12")
{
    return zdtest::withManifest(zdtest::firmwareImages(), dev::kFirmwareProduct, version);
}

// The state goes out typed as the state, and the meta-object knows the type,
// so that QML is handed its number.
TEST(UpdateManagerInterface, StateIsAnnouncedAsTheState)
{
    // The static meta-object is enough, so no manager has to be built.
    const QMetaObject &mo = UpdateManager::staticMetaObject;
    // The lookup goes by the exact signature and gives -1 when there is none. The failure message
    // then shows whether the signal exists with an int argument instead.
    const int signal = mo.indexOfSignal("umStateChanged(UM_STATE)");
    ASSERT_GE(signal, 0) << "umStateChanged(int): " << mo.indexOfSignal("umStateChanged(int)");
    EXPECT_EQ(mo.method(signal).parameterNames(), QList<QByteArray>{"umState"});
    const QMetaProperty state = mo.property(mo.indexOfProperty("umState"));
    EXPECT_STREQ(state.typeName(), "UM_STATE");
    // Both indexes count from the start of the class hierarchy and can be compared directly.
    EXPECT_EQ(state.notifySignalIndex(), signal);
    EXPECT_TRUE(state.isEnumType());
}

// The comparison is checked by its sign and its exact value, which must be -1, 0 or 1.
TEST(PackageVersions, CompareNumberByNumber)
{
    struct Case {
        const char *left, *right;
        int order;
    };
    // Parts are compared as numbers, so 10 is above 9, and a missing part counts as zero, so 1.0
    // equals 1.0.0. The product prefix does not take part: ZELVO-R1.0.9 against 1.0.12 is decided
    // by 9 against 12. Text that cannot be read as a version sorts below one that can.
    const Case cases[] = {
        {"ZELVO-R1.0.12", "ZELVO-R1.1.0", -1}, // digits alone would say 1012 > 110
        {"2.0.10", "2.0.9", 1},
        {"2.1.0", "2.0.10", 1},
        {"2.0.9", "2.0.9", 0},
        {"1.0", "1.0.0", 0},
        {"ZELVO-R1.0.9", "1.0.12", -1},
        {"zelvo2.0.10", "2.0.9", -1}, // no version at all is never newer
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.left) + " vs " + c.right);
        EXPECT_EQ(dev::compareVersions(c.left, c.right), c.order);
    }
    // Neither an empty text nor one with letters behind the numbers is newer than anything, so
    // such a version cannot cause an update.
    EXPECT_FALSE(dev::isNewerVersion("", "2.0.9"));
    EXPECT_FALSE(dev::isNewerVersion("2.0.10beta", "2.0.9"));
}

// Each outcome has its own result value, so a missing key can be told from a broken one and both
// from a wrong signature.
TEST(PackageSignature, OnlyTheConfiguredKeysSignatureOfTheSameBytesPasses)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("p.zip");
    const QByteArray bytes = zdtest::makeZip(zdtest::firmwareImages());
    ASSERT_TRUE(zdtest::writeBytes(file, bytes));
    zdtest::SigningKey key, other;
    // A single flipped bit in the middle leaves the size and both ends of the file as they were,
    // so only a check over all the bytes notices it.
    QByteArray tampered = bytes;
    tampered[tampered.size() / 2] = char(tampered[tampered.size() / 2] ^ 1);
    const QString tamperedFile = dir.filePath("t.zip");
    ASSERT_TRUE(zdtest::writeBytes(tamperedFile, tampered));

    EXPECT_EQ(dev::verifyPackageSignature(file, key.sign(bytes), key.publicPem()), dev::SignatureCheck::Valid);
    EXPECT_EQ(dev::verifyPackageSignature(tamperedFile, key.sign(bytes), key.publicPem()),
              dev::SignatureCheck::BadSignature);
    // A correct signature of the right bytes by another key is no better than a damaged one.
    EXPECT_EQ(dev::verifyPackageSignature(file, other.sign(bytes), key.publicPem()), dev::SignatureCheck::BadSignature);
    // A missing signature is a bad signature, while a missing key on the next line has a result of
    // its own.
    EXPECT_EQ(dev::verifyPackageSignature(file, QByteArray(), key.publicPem()), dev::SignatureCheck::BadSignature);
    EXPECT_EQ(dev::verifyPackageSignature(file, key.sign(bytes), QByteArray()), dev::SignatureCheck::NoKey);
    // The same key as one line of Base64 DER, as a command line carries it.
    QByteArray der = key.publicPem();
    // Removing the two marker lines leaves Base64 with line breaks, which fromBase64 skips.
    // Encoding the result again gives the key as one unbroken line.
    der = QByteArray::fromBase64(der.replace("-----BEGIN PUBLIC KEY-----", "").replace("-----END PUBLIC KEY-----", ""));
    EXPECT_EQ(dev::verifyPackageSignature(file, key.sign(bytes), der.toBase64()), dev::SignatureCheck::Valid);
    // Here a key is configured but cannot be read, which is reported as BadKey and not as NoKey.
    EXPECT_EQ(dev::verifyPackageSignature(file, key.sign(bytes), "-----BEGIN PUBLIC KEY-----\nAAAA\n"),
              dev::SignatureCheck::BadKey);
    // The signature and the key are in order here, so the result can only come from the file that
    // does not exist.
    EXPECT_EQ(dev::verifyPackageSignature(dir.filePath("none.zip"), key.sign(bytes), key.publicPem()),
              dev::SignatureCheck::Unreadable);
}

// Hostile entries are refused before anything is written: the parent
// folder gains nothing and the file beside it keeps its bytes.
TEST(PackageUnpack, EntriesStayInsideTheFreshFolder)
{
    struct Case {
        const char *name;
        std::vector<zdtest::ZipEntry> entries;
        bool ok;
    };
    // The refused names use different ways out: plain parent steps, parent steps hidden behind a
    // folder, a rooted path, backslashes, and a link followed by an entry written through it. In
    // the second case a harmless entry comes first, so it too must leave nothing behind.
    const std::vector<Case> cases = {
        {"nested folders", {{"bin/", {}}, {"bin/tool", "t"}, {"update.sh", "echo"}}, true},
        {"parent entry", {{"ok.txt", "x"}, {"../victim.txt", "overwritten"}}, false},
        {"parent inside a path", {{"a/../../victim.txt", "overwritten"}}, false},
        {"absolute path", {{"/tmp/zd-absolute-entry", "x"}}, false},
        {"backslash parent", {{"..\\victim.txt", "x"}}, false},
        {"link out of the folder", {{"link", "/etc", true}, {"link/passwd", "x"}}, false},
    };
    QTemporaryDir dir;
    // Not created here, so unpackPackage has to make the parent folder itself.
    const QString parent = dir.filePath("unpacked");
    ASSERT_TRUE(zdtest::writeBytes(dir.filePath("victim.txt"), "original"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(zdtest::writeBytes(dir.filePath("p.zip"), zdtest::makeZip(c.entries)));
        const dev::UnpackResult r = dev::unpackPackage(dir.filePath("p.zip"), parent);
        EXPECT_EQ(r.ok, c.ok) << r.error.toStdString();
        if (c.ok) {
            // The caller names just the parent. The folder below it is made for this one package.
            EXPECT_TRUE(r.folder.startsWith(parent + "/unpack-"));
            // The entry bin/ is a folder and therefore not in the list.
            EXPECT_EQ(filesUnder(r.folder), (QStringList{"bin/tool", "update.sh"}));
            // Removed by the test, so that the checks below hold for the accepted case as well as
            // for the refused ones.
            QDir(r.folder).removeRecursively();
        } else {
            EXPECT_FALSE(r.error.isEmpty());
        }
        // One step up from parent/unpack-… ends in the parent, so a file that escaped that far
        // would be seen here and not at victim.txt.
        EXPECT_TRUE(filesUnder(parent).isEmpty());
        EXPECT_EQ(zdtest::readFile(dir.filePath("victim.txt")), "original");
        EXPECT_FALSE(QFile::exists("/tmp/zd-absolute-entry"));
    }
}

// Each limit is tried alone, the others keeping their defaults, so a refusal can be traced to the
// limit that was set.
TEST(PackageUnpack, CountsSizesAndSpaceAreBounded)
{
    QTemporaryDir dir;
    const QString parent = dir.filePath("unpacked");
    ASSERT_TRUE(zdtest::writeBytes(dir.filePath("p.zip"), zdtest::makeZip(zdtest::firmwareImages())));
    dev::UnpackLimits few;
    // The image set comes to 11 files, so this is one entry too few.
    few.maxEntries = 10;
    EXPECT_FALSE(dev::unpackPackage(dir.filePath("p.zip"), parent, few).ok);
    dev::UnpackLimits small;
    // Bounds the unpacked bytes of all entries together.
    small.maxTotalBytes = 50;
    EXPECT_FALSE(dev::unpackPackage(dir.filePath("p.zip"), parent, small).ok);
    // Starts with the signature of a zip entry but has no directory, so looking at the first bytes
    // does not suffice to recognise it.
    ASSERT_TRUE(zdtest::writeBytes(dir.filePath("broken.zip"), "PK\x03\x04 not a zip"));
    EXPECT_FALSE(dev::unpackPackage(dir.filePath("broken.zip"), parent).ok);

    // The volume that receives the files is the one asked.
    QString asked;
    // The probe belongs to the whole process and holds references to locals of this test, so it
    // has to be taken out again before the test ends.
    zd::storage::setFreeSpaceProbe([&](const QString &path) {
        asked = path;
        return qint64(10);
    });
    const dev::UnpackResult r = dev::unpackPackage(dir.filePath("p.zip"), parent);
    // Reset ahead of the checks. A probe left in place would tell later tests that 10 bytes are
    // free.
    zd::storage::setFreeSpaceProbe({});
    EXPECT_FALSE(r.ok);
    // The zip lies in another folder, and space there would say nothing about the place the files
    // go to.
    EXPECT_EQ(asked, parent);
    EXPECT_TRUE(filesUnder(parent).isEmpty());
}

// A package is what its manifest says, and only then unpacked: product,
// a newer version and exactly its files with their digests. Each refusal
// leaves no folder behind.
TEST(PackageManifest, PackageMustBeWhatItsManifestSays)
{
    const std::vector<zdtest::ZipEntry> files{{"update.sh", "echo new"}, {"bin/", {}}, {"bin/zelvodesk", "program"}};
    // Makes a correct package of the same files for any product and version. The bad variants
    // below start from one and change it afterwards.
    const auto package = [&](const QString &product, const QString &version) {
        return zdtest::withManifest(files, product, version);
    };
    // The manifest is made first and entry 2, the program, changed afterwards, so the recorded
    // digest belongs to other bytes.
    auto spoiled = package(dev::kProgramProduct, "2.0.10");
    spoiled[2].data = "another program"; // after the manifest took its digest
    // Added after the manifest was made, so the manifest does not know the file. A package with
    // more than it lists is refused just like one with less.
    auto unlisted = package(dev::kProgramProduct, "2.0.10");
    unlisted.push_back({"extra.sh", "rm -rf"});
    auto missing = package(dev::kProgramProduct, "2.0.10");
    // Drops update.sh while the manifest still lists it.
    missing.erase(missing.begin());
    struct Case {
        const char *name;
        std::vector<zdtest::ZipEntry> entries;
        const char *refusal; // "" when used
    };
    // The refusal is a part of the expected message and not the whole of it. The firmware case
    // carries a version above 2.0.9, so that only its product can be the reason for the refusal.
    const std::vector<Case> cases = {
        {"newer, for this program", package(dev::kProgramProduct, "2.0.10"), ""},
        {"older under any name", package(dev::kProgramProduct, "2.0.5"),
         "version 2.0.5, which is not newer than 2.0.9"},
        {"the running version", package(dev::kProgramProduct, "2.0.9"), "not newer than 2.0.9"},
        {"another platform", package("zelvo-desk-win-x64", "2.0.10"), "another product"},
        {"camera firmware", package(dev::kFirmwareProduct, "ZELVO-R2.0.10"), "another product"},
        {"no version", package(dev::kProgramProduct, "latest"), "version is not readable"},
        {"digest of other bytes", spoiled, "does not match"},
        {"file the manifest does not list", unlisted, "does not match"},
        {"listed file missing", missing, "does not match"},
        {"no manifest", files, "does not say what it is"},
        {"manifest that is no JSON", {{"update.sh", "x"}, {"manifest.json", "{\"product\": "}}, "does not say"},
        {"digest that is no SHA-256",
         {{"update.sh", "x"},
          {"manifest.json", R"({"product":"zelvo-desk-linux-x64","version":"2.0.10","files":{"update.sh":"abc"}})"}},
         "does not say"},
    };
    QTemporaryDir dir;
    const QString parent = dir.filePath("unpacked");
    // What a package must be for, and the running version it has to exceed. Equal is not enough:
    // 2.0.9 against 2.0.9 is refused.
    const dev::PackageRequirement requirement{dev::kProgramProduct, "2.0.9"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(zdtest::writeBytes(dir.filePath("p.zip"), zdtest::makeZip(c.entries)));
        // The empty braces stand for the default limits. The requirement is passed by pointer and
        // is left out by callers that have no manifest to check.
        const dev::UnpackResult r = dev::unpackPackage(dir.filePath("p.zip"), parent, {}, &requirement);
        EXPECT_EQ(r.ok, *c.refusal == 0) << r.error.toStdString();
        // An empty refusal is contained in every text, so for the accepted case this line proves
        // nothing and the one above decides.
        EXPECT_TRUE(r.error.contains(c.refusal)) << r.error.toStdString();
        if (r.ok) {
            // The manifest was read, not unpacked.
            EXPECT_EQ(filesUnder(r.folder), (QStringList{"bin/zelvodesk", "update.sh"}));
            // The version is reported from the manifest, since the file name p.zip does not
            // contain one.
            EXPECT_EQ(r.version, "2.0.10");
            QDir(r.folder).removeRecursively();
        }
        // Stricter than filesUnder(): an empty folder left behind would be found here too.
        EXPECT_TRUE(QDir(parent).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    }
}

// ---------------------------------------------------------------- services

class PackageServiceTest : public ::testing::Test {
protected:
    // Stores the address of the loopback server and the public key in the settings before a test
    // builds its manager on them. The data folder is one level below the temporary folder, which
    // leaves room beside it for files that must not count as leftovers.
    void SetUp() override
    {
        ASSERT_TRUE(m_server.ok());
        m_store.setValue(CloudConfig::kBaseUrlKey, m_server.url("/"));
        m_store.setValue(dev::kPackageKeySetting, m_key.publicPem());
        m_data = m_dir.filePath("data");
        QDir().mkpath(m_data);
    }

    // A package's signature is fetched from the package's own path with .sig added, so both have
    // to be served together.
    void serve(const QByteArray &path, const QByteArray &package, const QByteArray &signature)
    {
        m_server.setBody(path, package, "application/zip");
        m_server.setBody(path + ".sig", signature, "application/octet-stream");
    }

    // Serves a list with a single firmware, shaped as [{"firmware": link, "mirrors": [{"firmware":
    // mirror}]}]. Without mirrors the key is left out altogether.
    void serveFirmwareList(const QString &link, const QStringList &mirrors = {})
    {
        QJsonArray mirrorArray;
        for (const QString &m : mirrors)
            mirrorArray.append(QJsonObject{{"firmware", m}});
        QJsonObject first{{"firmware", link}};
        if (!mirrors.isEmpty())
            first.insert("mirrors", mirrorArray);
        m_server.setBody("/api/system/firmware", QJsonDocument(QJsonArray{first}).toJson(), "application/json");
    }

    QTemporaryDir m_dir;
    QString m_data;
    zdtest::HttpTestServer m_server;
    // Its public half is in the settings, so what it signs is accepted. Tests that need a foreign
    // signature make a key of their own.
    zdtest::SigningKey m_key;
    SettingsManager m_store;
};

TEST_F(PackageServiceTest, FirmwareListIsReadAndMirrorsAreReplacedPerRequest)
{
    DownloadManager manager(&m_store);
    // The list carries no version field. The offered version is taken from the file name in this
    // link.
    const QString link = m_server.url("/fw/ZELVO-R1.0.12_images.zip");
    serveFirmwareList(link, {"https://mirror.example/a.zip", "https://mirror.example/b.zip"});
    // The list is read twice on purpose: if mirrors were added and not replaced, there would be
    // four of them below.
    ASSERT_TRUE(readFirmwareList(manager));
    ASSERT_TRUE(readFirmwareList(manager));
    EXPECT_EQ(manager.getAvailableString(), "ZELVO-R1.0.12");
    // The parts 1, 0 and 12 are written one after another. By the same rule 1.1.0 would give 110,
    // so this number cannot be used to tell which version is newer, and isNewerThan() compares the
    // parts.
    EXPECT_EQ(manager.getAvailableVersion(), 1012);
    EXPECT_EQ(manager.getFirmwareUrl(), link);
    EXPECT_EQ(manager.getMirrors().size(), 2);
    EXPECT_TRUE(manager.isNewerThan("ZELVO-R1.0.9"));
    EXPECT_FALSE(manager.isNewerThan("ZELVO-R1.1.0"));

    // An empty list changes nothing.
    m_server.setBody("/api/system/firmware", "[]", "application/json");
    // An empty list still ends with the signal. Only the earlier offer is kept.
    ASSERT_TRUE(readFirmwareList(manager));
    EXPECT_EQ(manager.getAvailableString(), "ZELVO-R1.0.12");
}

// Links from outside reach the log cut short and on one line each, so a
// peer can neither flood the log nor forge lines in it.
TEST_F(PackageServiceTest, OutsideTextIsLoggedCutAndOnOneLine)
{
    // Very long, and with line breaks that would put a complete log line of the sender's choosing
    // into the log. JSON carries the breaks escaped, and parsing turns them back into real ones.
    const QString link = m_server.url("/u/") + QString(100000, 'a') + "\n[UpdateManager]: update started\n2.0.10";
    m_server.setBody("/build-update", QJsonDocument(QJsonObject{{"Linux", QJsonObject{{"x64", link}}}}).toJson(),
                     "application/json");
    serveFirmwareList(link + "ZELVO-R1.0.12_images.zip", {link, link});
    // Must exist before the managers make their requests, as it can only hold what is logged while
    // it lives.
    LogCapture log;
    UpdateManager program(&m_store);
    ASSERT_TRUE(checkProgramVersion(program));
    DownloadManager firmware(&m_store);
    ASSERT_TRUE(readFirmwareList(firmware));
    ASSERT_EQ(firmware.getMirrors().size(), 2);
    // Makes sure that a link was logged at all, since the loop below would also pass on an empty
    // log.
    ASSERT_TRUE(log.containsText("Link for download"));
    for (const QString &line : log.lines()) {
        EXPECT_LE(line.size(), 400) << line.left(100).toStdString();
        EXPECT_FALSE(line.contains('\n')) << line.left(100).toStdString();
    }
}

TEST_F(PackageServiceTest, FreeSpaceIsCheckedOnTheDataVolumeAndMustExceedTheNeed)
{
    DownloadManager manager(&m_store);
    manager.setDataFolder(m_data);
    QString asked;
    // Exactly the amount asked for, counted with 1048576 bytes to the megabyte. Equal is still
    // refused, and one byte more is enough.
    qint64 free = 1200ll * 1048576;
    // Reads `free` by reference, so the change further down alters the next answer without a new
    // probe.
    zd::storage::setFreeSpaceProbe([&](const QString &path) {
        asked = path;
        return free;
    });
    EXPECT_EQ(manager.checkStorageForFirmware(1200), "Cannot download firmware. Required 1200 Mb of free space.");
    EXPECT_EQ(asked, m_data);
    free += 1;
    EXPECT_EQ(manager.checkStorageForFirmware(1200), "");
    // The probe refers to locals of this test and would outlive them.
    zd::storage::setFreeSpaceProbe({});
}

TEST_F(PackageServiceTest, FirmwareDownloadEndsInACheckedFolderOrInNothing)
{
    const QByteArray good = zdtest::makeZip(firmwarePackage());
    // The manifest lists the escaping entry as well, so product, version, digests and signature
    // are all in order and only the entry's path can be the reason to refuse.
    const QByteArray slip = zdtest::makeZip(zdtest::withManifest({{"NON-HLOS.bin", "x"}, {"../../escaped.bin", "x"}},
                                                                 dev::kFirmwareProduct, "ZELVO-R1.0.12"));
    struct Case {
        const char *name;
        QByteArray package;
        QByteArray signature;
        bool ok;
        const char *error;
    };
    zdtest::SigningKey stranger;
    // The third case uses the right key on the wrong bytes: a signature taken from another package
    // of the same signer must not fit.
    const Case cases[] = {
        {"signed images", good, m_key.sign(good), true, ""},
        {"signature of another key", good, stranger.sign(good), false, "signature does not match"},
        {"signature of other bytes", good, m_key.sign(slip), false, "signature does not match"},
        {"signed but escaping its folder", slip, m_key.sign(slip), false, "outside its own folder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DownloadManager manager(&m_store);
        manager.setDataFolder(m_data);
        // Set below the offered version. Without it, or with an equal one, the package would be
        // refused before the case at hand is reached.
        manager.setCameraVersion("ZELVO-R1.0.9");
        serve("/fw/ZELVO-R1.0.12_images.zip", c.package, c.signature);
        serveFirmwareList(m_server.url("/fw/ZELVO-R1.0.12_images.zip"));
        ASSERT_TRUE(readFirmwareList(manager));
        QSignalSpy done(&manager, &DownloadManager::loadSuccess);
        QSignalSpy failed(&manager, &DownloadManager::downloadError);
        manager.downloadFirmware();
        ASSERT_TRUE(zdtest::waitFor([&] { return done.count() + failed.count() > 0; }, 20000));
        EXPECT_EQ(done.count(), c.ok ? 1 : 0);
        if (c.ok) {
            const QString folder = done.at(0).at(0).toString();
            // The 11 images alone. The manifest was in the package but is not unpacked.
            EXPECT_EQ(filesUnder(folder).size(), 11);
            EXPECT_TRUE(folder.startsWith(m_data + "/firmware/unpack-"));
            // The unpacked folder stays until the user of the firmware is done with it, and this
            // call deletes it.
            manager.removeFirmware();
            EXPECT_FALSE(QFileInfo::exists(folder));
        } else {
            EXPECT_TRUE(manager.lastError().contains(c.error)) << manager.lastError().toStdString();
        }
        // Holds after success and failure alike, so neither the package nor its signature may stay
        // behind. It also covers the escaping entry: two steps up from data/firmware/unpack-… end
        // in the data folder.
        EXPECT_TRUE(filesUnder(m_data).isEmpty()) << filesUnder(m_data).join(' ').toStdString();
        EXPECT_FALSE(QFile::exists(m_dir.filePath("escaped.bin")));
    }
}

TEST_F(PackageServiceTest, StalledOrRefusedDownloadsLeaveNoFile)
{
    const QByteArray good = zdtest::makeZip(firmwarePackage());
    // Half of the package is sent and then the connection stays open in silence. No error comes
    // from the network, so only the manager's own timeout can end the download.
    zdtest::HttpTestServer::Response stall;
    stall.body = good;
    stall.truncateAt = good.size() / 2;
    stall.stallAfterBody = true;
    m_server.setRoute("/fw/ZELVO-R1.0.12_images.zip", stall);
    serveFirmwareList(m_server.url("/fw/ZELVO-R1.0.12_images.zip"));
    DownloadManager manager(&m_store);
    manager.setDataFolder(m_data);
    manager.setCameraVersion("ZELVO-R1.0.9");
    // Counts the time without new data and is shortened here to keep the test brief.
    manager.setIdleTimeoutMs(1500);
    ASSERT_TRUE(readFirmwareList(manager));
    QSignalSpy failed(&manager, &DownloadManager::downloadError);
    manager.downloadFirmware();
    ASSERT_TRUE(zdtest::waitFor([&] { return failed.count() == 1; }, 20000));
    EXPECT_TRUE(filesUnder(m_data).isEmpty());

    // A link away from the cloud's host is not followed at all.
    serveFirmwareList("https://elsewhere.example/ZELVO-R1.0.12_images.zip");
    ASSERT_TRUE(readFirmwareList(manager));
    // Taken after the list was read, so that any further request must come from the download.
    const int before = m_server.requests().size();
    manager.downloadFirmware();
    // The spy is still the one from the stalled download, so this is its second error.
    ASSERT_TRUE(zdtest::waitFor([&] { return failed.count() == 2; }));
    EXPECT_EQ(m_server.requests().size(), before);
}

TEST_F(PackageServiceTest, DiskThatFillsMidDownloadIsCleanedUp)
{
    QTemporaryDir mountPoint;
    const QByteArray target = mountPoint.path().toLocal8Bit();
    // A volume of 256 KiB with nothing else on it lets the disk fill at a known point without
    // touching a real one.
    if (::mount("tmpfs", target.constData(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    // Incompressible bytes, so the package itself is larger than the disk.
    QByteArray image(1 << 20, Qt::Uninitialized);
    // A fixed start value gives the same bytes in every run. The unsigned arithmetic wraps by
    // definition.
    quint32 state = 12345;
    for (char &c : image) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after a short
        // period.
        c = char(state >> 24);
    }
    const QByteArray big =
        zdtest::makeZip(zdtest::withManifest({{"system.img", image}}, dev::kFirmwareProduct, "ZELVO-R1.0.12"));
    // Guards the setup: if the image had been compressed after all, the package might fit and the
    // test would prove nothing.
    ASSERT_GT(big.size(), 512 * 1024);
    serve("/fw/ZELVO-R1.0.12_images.zip", big, m_key.sign(big));
    serveFirmwareList(m_server.url("/fw/ZELVO-R1.0.12_images.zip"));
    DownloadManager manager(&m_store);
    manager.setDataFolder(mountPoint.path());
    manager.setCameraVersion("ZELVO-R1.0.9");
    ASSERT_TRUE(readFirmwareList(manager));
    QSignalSpy failed(&manager, &DownloadManager::downloadError);
    manager.downloadFirmware();
    // The outcome and the remaining files are collected first and judged only after the unmount,
    // as a failing assertion would return from the test with the volume still mounted.
    const bool ended = zdtest::waitFor([&] { return failed.count() == 1; }, 20000);
    const QStringList left = filesUnder(mountPoint.path());
    ::umount2(target.constData(), MNT_DETACH);
    ASSERT_TRUE(ended);
    // The user is told the cause and not merely that a write failed.
    EXPECT_TRUE(manager.lastError().contains("free space")) << manager.lastError().toStdString();
    EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
}

// A package past its bound is refused as it comes, whether its length is
// declared or the body just keeps coming, and leaves no file.
TEST_F(PackageServiceTest, PackagePastItsBoundIsRefusedAsItComes)
{
    for (const bool declared : {true, false}) {
        SCOPED_TRACE(declared ? "declared length" : "no declared length");
        zdtest::HttpTestServer::Response large;
        // 3 MiB against a bound of 1 MiB. In the second round there is no length to refuse by, so
        // the bytes have to be counted as they arrive.
        large.body = QByteArray(3 << 20, 'x');
        large.noContentLength = !declared;
        m_server.setRoute("/p.zip", large);
        // The fetch is driven directly here, without a manager, because the job lets the test
        // choose the bound. No signature is served, so the refusal has to come before one is
        // needed.
        dev::PackageJob job;
        job.url = m_server.url("/p.zip");
        job.file = m_data + "/download/p.zip";
        job.unpackParent = m_data + "/unpacked";
        job.publicKey = m_key.publicPem();
        job.requirement = {dev::kProgramProduct, "2.0.9"};
        job.maxBytes = 1 << 20;
        dev::PackageFetch fetch;
        QSignalSpy failed(&fetch, &dev::PackageFetch::failed);
        fetch.start(job);
        ASSERT_TRUE(zdtest::waitFor([&] { return failed.count() == 1; }, 20000));
        // The exact text matters: another error would mean that the body was taken in and refused
        // for a different reason.
        EXPECT_EQ(failed.at(0).at(0).toString(), "The package is too large.");
        EXPECT_TRUE(filesUnder(m_data).isEmpty()) << filesUnder(m_data).join(' ').toStdString();
    }
}

TEST_F(PackageServiceTest, PickedPackageNeedsItsSignatureBesideIt)
{
    DownloadManager manager(&m_store);
    manager.setDataFolder(m_data);
    manager.setCameraVersion("ZELVO-R1.0.9");
    const QByteArray good = zdtest::makeZip(firmwarePackage());
    // The user's folder named like the package is never touched.
    const QString picked = m_dir.filePath("Documents.zip");
    QDir().mkpath(m_dir.filePath("Documents"));
    ASSERT_TRUE(zdtest::writeBytes(m_dir.filePath("Documents/keep.txt"), "mine"));
    ASSERT_TRUE(zdtest::writeBytes(picked, good));
    // An empty result means refused, and the reason is in lastError().
    EXPECT_EQ(manager.unzipFirmware(picked), "");
    EXPECT_FALSE(manager.lastError().isEmpty());
    ASSERT_TRUE(zdtest::writeBytes(picked + ".sig", m_key.sign(good)));
    // The same call on the same package succeeds once the signature lies beside it.
    const QString folder = manager.unzipFirmware(picked);
    EXPECT_EQ(filesUnder(folder).size(), 11);
    EXPECT_EQ(zdtest::readFile(m_dir.filePath("Documents/keep.txt")), "mine");
    // The manager was built before this change, so it must look up the key for each package and
    // not keep the one it started with.
    m_store.setValue(dev::kPackageKeySetting, QByteArray());
    EXPECT_EQ(manager.unzipFirmware(picked), "");
    EXPECT_TRUE(manager.lastError().contains("No key"));
}

// Firmware is only taken against the version the camera reports: with
// none, an empty one or one that is no version any signed firmware would
// count as newer, so it is refused, picked or offered, with the reason;
// nothing is downloaded on a guess.
TEST_F(PackageServiceTest, FirmwareNeedsAKnownCameraVersion)
{
    // Correctly signed and older than what most cameras here report, so only the comparison with
    // the camera's version can keep it out.
    const QByteArray old = zdtest::makeZip(firmwarePackage("ZELVO-R1.0.0"));
    const QString picked = m_dir.filePath("picked.zip");
    ASSERT_TRUE(zdtest::writeBytes(picked, old));
    ASSERT_TRUE(zdtest::writeBytes(picked + ".sig", m_key.sign(old)));
    const QByteArray path = "/fw/ZELVO-R1.0.0_images.zip";
    serve(path, old, m_key.sign(old));
    serveFirmwareList(m_server.url(path));
    struct Case {
        const char *name;
        const char *cameraVersion; // null: never told
        const char *refusal;       // "" when used
    };
    // Used by several cases through this one pointer. The test for it further down compares
    // addresses and not text, so the cases must go on using this constant.
    const char *const unknown = "The camera's firmware version is not known";
    const Case cases[] = {
        {"never told", nullptr, unknown},
        {"empty", "", unknown},
        {"no version", "unknown", unknown},
        {"newer than the package", "ZELVO-R1.0.9", "not newer than ZELVO-R1.0.9"},
        {"older than the package", "ZELVO-R0.9.8", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool used = *c.refusal == 0;
        DownloadManager manager(&m_store);
        manager.setDataFolder(m_data);
        if (c.cameraVersion)
            manager.setCameraVersion(c.cameraVersion);
        // An empty folder name is the refusal, so it is expected exactly when the package is not
        // used.
        EXPECT_EQ(manager.unzipFirmware(picked).isEmpty(), !used);
        EXPECT_TRUE(manager.lastError().contains(c.refusal)) << manager.lastError().toStdString();
        // Clears what the picked package left, so that the download starts from an empty data
        // folder.
        manager.removeFirmware();

        ASSERT_TRUE(readFirmwareList(manager));
        // The count before the download. The server is shared by all cases, so only the difference
        // tells something.
        const int asked = m_server.requestCount(path);
        const DownloadEnd loaded = download(manager, &DownloadManager::loadSuccess, &DownloadManager::downloadFirmware);
        ASSERT_TRUE(loaded.ended);
        EXPECT_EQ(loaded.succeeded, used ? 1 : 0);
        EXPECT_TRUE(manager.lastError().contains(c.refusal)) << manager.lastError().toStdString();
        // With an unknown version the refusal comes before any request. For a camera that is
        // merely newer the number of requests is left open.
        if (c.refusal == unknown) {
            EXPECT_EQ(m_server.requestCount(path), asked);
        }
        manager.removeFirmware();
        EXPECT_TRUE(filesUnder(m_data).isEmpty()) << filesUnder(m_data).join(' ').toStdString();
    }
    // Nor does the check itself take a package against no version.
    const dev::UnpackResult r =
        dev::verifyAndUnpack(picked, m_key.sign(old), m_key.publicPem(), m_data, {dev::kFirmwareProduct, ""});
    // The manager is bypassed here, which shows that the lower level refuses an empty version
    // itself and does not rely on its caller.
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.error.contains("is not known")) << r.error.toStdString();
}

TEST_F(PackageServiceTest, NewerProgramVersionIsFoundByNumbers)
{
    struct Case {
        const char *file;
        bool newer;
    };
    // The version is read from the start of the file name. 2.0.9 is not offered and 2.0.10 is,
    // which places the running program between the two. With other text in front the name has no
    // readable version and is not offered.
    const Case cases[] = {
        {"2.0.10-linux-x64.zip", true},
        {"2.1.0-linux-x64.zip", true},
        {"2.0.9-linux-x64.zip", false},
        {"zelvo-2.0.10-linux-x64.zip", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        UpdateManager manager(&m_store);
        manager.setDataFolder(m_data);
        const QString link = m_server.url(QString("/updates/") + c.file);
        m_server.setBody("/build-update", QJsonDocument(QJsonObject{{"Linux", QJsonObject{{"x64", link}}}}).toJson(),
                         "application/json");
        ASSERT_TRUE(checkProgramVersion(manager));
        EXPECT_EQ(manager.hasNewVersion(), c.newer);
        // Looking for a version does not start a download.
        EXPECT_EQ(manager.umState(), UpdateManager::UM_IDLE);
    }
}

// A signed update's script is started detached with the program's folder,
// its own folder and the program's process id, and its end is reported:
// installed when it ends with status 0, an install error naming the status
// otherwise. A package of another signer runs nothing.
TEST_F(PackageServiceTest, SignedUpdateRunsItsScriptToItsEndAndBadOnesRunNothing)
{
    struct Case {
        const char *name;
        bool signedByUs;
        int status; // the script's exit status
    };
    const Case cases[] = {
        {"foreign signature", false, 0},
        {"installed", true, 0},
        {"script fails", true, 5},
    };
    // Lies outside the data folder, so it does not disturb the check that nothing is left there.
    const QString marker = m_dir.filePath("script-ran");
    m_server.setBody(
        "/build-update",
        QJsonDocument(QJsonObject{{"Linux", QJsonObject{{"x64", m_server.url("/u/2.0.10-linux-x64.zip")}}}}).toJson(),
        "application/json");
    zdtest::SigningKey stranger;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removed for each case, or the arguments noted by an earlier run could be taken for those
        // of this one.
        QFile::remove(marker);
        // The script writes its three arguments one to a line and then ends with the status of the
        // case.
        const QByteArray script = "printf '%s\\n' \"$1\" \"$2\" \"$3\" > '" + marker.toUtf8() + "'\nexit "
            + QByteArray::number(c.status) + "\n";
        const QByteArray package = zdtest::makeZip(
            zdtest::withManifest({{"update.sh", script}, {"bin/zelvodesk", "new"}}, dev::kProgramProduct, "2.0.10"));
        // The content is the same in either case, so the signer alone makes the difference.
        serve("/u/2.0.10-linux-x64.zip", package, (c.signedByUs ? m_key : stranger).sign(package));
        UpdateManager manager(&m_store);
        ASSERT_TRUE(offerProgram(manager, m_data, m_dir.filePath("program")));
        // All the spies are connected before the download, because a script this short may end
        // right after it was started.
        QSignalSpy started(&manager, &UpdateManager::updateStarted);
        QSignalSpy failed(&manager, &UpdateManager::downloadError);
        QSignalSpy progress(&manager, &UpdateManager::progressChanged);
        QSignalSpy installed(&manager, &UpdateManager::updateInstalled);
        QSignalSpy notInstalled(&manager, &UpdateManager::installError);
        manager.startDownloadNewVersion();
        // updateStarted comes once the package has been checked and unpacked and its script
        // launched. The end of the script is a separate signal, awaited below.
        ASSERT_TRUE(zdtest::waitFor([&] { return started.count() + failed.count() > 0; }, 20000));
        if (!c.signedByUs) {
            EXPECT_EQ(failed.count(), 1);
            EXPECT_TRUE(manager.lastError().contains("signature"));
            EXPECT_TRUE(filesUnder(m_data).isEmpty()) << filesUnder(m_data).join(' ').toStdString();
            continue;
        }
        EXPECT_GE(progress.count(), 1);
        ASSERT_TRUE(zdtest::waitFor([&] { return installed.count() + notInstalled.count() > 0; }, 20000));
        // A failing script is an install error and not a download error, so the two are not mixed
        // up.
        EXPECT_EQ(failed.count(), 0);
        EXPECT_EQ(manager.umState(), UpdateManager::UM_IDLE);
        if (c.status == 0) {
            ASSERT_EQ(installed.count(), 1);
            EXPECT_EQ(installed.at(0).at(0).toString(), "2.0.10");
            EXPECT_FALSE(manager.hasNewVersion()) << "the installed version is offered no more";
        } else {
            EXPECT_EQ(notInstalled.count(), 1);
            EXPECT_EQ(manager.lastError(), "The update script ended with status 5; version 2.0.10 is not installed.");
            // The version remains on offer after a failed installation, so it can be tried again.
            EXPECT_TRUE(manager.hasNewVersion());
        }
        // The script ran with its arguments before its end was told.
        const QList<QByteArray> args = zdtest::readFile(marker).split('\n');
        // The text ends with a line break, so the split gives an empty fourth part, which is why
        // more than three are allowed.
        ASSERT_GE(args.size(), 3);
        EXPECT_EQ(args.at(0), m_dir.filePath("program").toUtf8());
        // The second argument is the folder the update was unpacked into, which lies in temp below
        // the data folder.
        EXPECT_TRUE(args.at(1).startsWith((m_data + "/temp/unpack-").toUtf8()));
        EXPECT_EQ(args.at(2), QByteArray::number(QCoreApplication::applicationPid()));
    }
}

TEST_F(PackageServiceTest, StoppingAnUpdateDownloadIsReportedAsItsError)
{
    // 1024 pieces of 1 KiB at 50 ms each take about 51 seconds, so the download is certainly still
    // running when it is cancelled.
    zdtest::HttpTestServer::Response slow;
    slow.body = QByteArray(1 << 20, 'x');
    slow.chunkSize = 1024;
    slow.chunkIntervalMs = 50;
    m_server.setRoute("/u/2.0.10-linux-x64.zip", slow);
    m_server.setBody(
        "/build-update",
        QJsonDocument(QJsonObject{{"Linux", QJsonObject{{"x64", m_server.url("/u/2.0.10-linux-x64.zip")}}}}).toJson(),
        "application/json");
    UpdateManager manager(&m_store);
    manager.setDataFolder(m_data);
    ASSERT_TRUE(checkProgramVersion(manager));
    QSignalSpy progress(&manager, &UpdateManager::progressChanged);
    QSignalSpy failed(&manager, &UpdateManager::downloadError);
    manager.startDownloadNewVersion();
    // Waits for the first progress, so that the cancel meets a transfer under way and not one that
    // has yet to begin.
    ASSERT_TRUE(zdtest::waitFor([&] { return progress.count() > 0; }));
    manager.cancelDownload();
    // Checked without returning to the event loop: the error, the idle state and the removal of
    // the partial file must all be done when cancelDownload() returns.
    EXPECT_EQ(failed.count(), 1);
    EXPECT_EQ(manager.umState(), UpdateManager::UM_IDLE);
    EXPECT_TRUE(filesUnder(m_data).isEmpty());
}

// ------------------------------------------- against the simulated cloud

// The simulated cloud offers a program update and a camera firmware signed
// with the test's key; its faults make them hostile.
class CloudPackageTest : public ::testing::Test {
protected:
    // The cloud has to be running before its address can be stored. It signs its packages with the
    // private half of the test's key, and the settings get the public half, so what it offers
    // carries an accepted signature.
    void SetUp() override
    {
        ASSERT_TRUE(m_cloud.start());
        std::string error;
        ASSERT_TRUE(m_cloud.packages().prepare(m_key.privatePem().toStdString(), &error)) << error;
        m_store.setValue(CloudConfig::kBaseUrlKey, m_cloud.baseUrlQ());
        m_store.setValue(dev::kPackageKeySetting, m_key.publicPem());
        m_data = m_dir.filePath("data");
        QDir().mkpath(m_data);
    }
    void TearDown() override { m_cloud.stop(); }

    // Selects what the shelf does wrong from now on. The fault stays until another is set, so
    // every case has to set its own, including the empty name for no fault.
    void setFault(const char *name)
    {
        zd::simcloud::PackageFault fault = zd::simcloud::PackageFault::None;
        ASSERT_TRUE(zd::simcloud::PackageShelf::faultNamed(name, &fault));
        m_cloud.packages().setFault(fault);
    }

    QTemporaryDir m_dir;
    QString m_data;
    zdtest::SigningKey m_key;
    zd::simcloud::SimCloud m_cloud;
    SettingsManager m_store;
};

// A validly signed package is only used when its signed manifest names this
// program or camera model and a newer version than what runs: the name it
// is offered under says nothing. Nothing of a refused one runs, is handed
// to the flasher or stays on disk.
TEST_F(CloudPackageTest, SignedPackageIsOnlyUsedForWhatItsManifestSays)
{
    struct Case {
        const char *fault;
        const char *cameraVersion;
        const char *refusal; // "" when used
    };
    // The faults change the package and not the name it is offered under. The last case has no
    // fault at all: the same package is refused merely because the camera already runs its
    // version.
    const Case cases[] = {
        {"", "ZELVO-R1.0.9", ""},
        {"older", "ZELVO-R1.0.9", "not newer than"},
        {"otherproduct", "ZELVO-R1.0.9", "another product or camera model"},
        {"baddigest", "ZELVO-R1.0.9", "does not match the package's manifest"},
        // The camera already runs what the package holds.
        {"", "ZELVO-R1.0.12", "ZELVO-R1.0.12, which is not newer than ZELVO-R1.0.12"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("fault '") + c.fault + "', camera " + c.cameraVersion);
        setFault(c.fault);
        const bool used = *c.refusal == 0;
        // An accepted program update leaves its folder and the script's note behind, so each case
        // starts with a new data folder.
        QDir(m_data).removeRecursively();
        QDir().mkpath(m_data);

        DownloadManager firmware(&m_store);
        firmware.setDataFolder(m_data);
        ASSERT_TRUE(readFirmwareList(firmware));
        // Offered under the newer name in every case.
        ASSERT_EQ(firmware.getAvailableString(), "ZELVO-R1.0.12");
        firmware.setCameraVersion(c.cameraVersion);
        const DownloadEnd loaded =
            download(firmware, &DownloadManager::loadSuccess, &DownloadManager::downloadFirmware);
        ASSERT_TRUE(loaded.ended);
        EXPECT_EQ(loaded.succeeded, used ? 1 : 0);
        EXPECT_TRUE(firmware.lastError().contains(c.refusal)) << firmware.lastError().toStdString();
        if (used) {
            ASSERT_FALSE(loaded.success.isEmpty());
            EXPECT_EQ(filesUnder(loaded.success.at(0).toString()).size(), 11);
            // Handed-over firmware remains on disk until this call, so it must come before the
            // check for leftovers.
            firmware.removeFirmware();
        }
        EXPECT_TRUE(filesUnder(m_data).isEmpty()) << filesUnder(m_data).join(' ').toStdString();

        if (QByteArray(c.cameraVersion) != "ZELVO-R1.0.9")
            continue; // the program's own case is the same as the first
        UpdateManager program(&m_store);
        ASSERT_TRUE(offerProgram(program, m_data, m_dir.filePath("program")));
        // Connected before the download, since the script can end soon after updateStarted.
        QSignalSpy installed(&program, &UpdateManager::updateInstalled);
        const DownloadEnd started =
            download(program, &UpdateManager::updateStarted, &UpdateManager::startDownloadNewVersion);
        ASSERT_TRUE(started.ended);
        EXPECT_EQ(started.succeeded, used ? 1 : 0);
        EXPECT_TRUE(program.lastError().contains(c.refusal)) << program.lastError().toStdString();
        if (used) {
            // The shelf's script notes its run beside the folder it was
            // unpacked into, and its end is told.
            EXPECT_TRUE(zdtest::waitFor([&] { return installed.count() == 1; }, 20000));
            EXPECT_TRUE(QFile::exists(m_data + "/temp/update-started.txt"));
            // The script's note and the unpacked update are still there, so the checks for an idle
            // and empty state apply only to the refused cases.
            continue;
        }
        EXPECT_EQ(program.umState(), UpdateManager::UM_IDLE);
        EXPECT_TRUE(filesUnder(m_data).isEmpty()) << filesUnder(m_data).join(' ').toStdString();
    }
}

// An update far larger than the memory a download may take comes as fast
// as loopback carries it, faster than the disk takes it: the program's
// peak stays small, and the package arrives whole and installs.
TEST_F(CloudPackageTest, LargeUpdateIsNeverHeldInMemory)
{
    // 800 MiB, more than five times the memory allowed below, so holding the package even once
    // would break the limit.
    const qint64 contentBytes = qint64(800) << 20;
    const QString package = m_dir.filePath("shelf/2.0.10-linux-x64.zip");
    QDir().mkpath(m_dir.filePath("shelf"));
    // The script proves the unpacked content with a judge of its own.
    const QByteArray script = "sha256sum \"$2/content.bin\" > \"$2/../content.sha256\"\n";
    QByteArray digest;
    ASSERT_TRUE(zdtest::writeLargePackage(package, {{"update.sh", script}}, "content.bin", contentBytes,
                                          dev::kProgramProduct, "2.0.10", &digest));
    // The package is larger than its content, so the content did not shrink and the whole amount
    // has to be transferred.
    ASSERT_GT(QFileInfo(package).size(), contentBytes);
    m_cloud.packages().serveProgramFile(package.toStdString(), m_key.signFile(package).toStdString());
    UpdateManager program(&m_store);
    ASSERT_TRUE(offerProgram(program, m_data, m_dir.filePath("program")));
    QSignalSpy installed(&program, &UpdateManager::updateInstalled);

    // VmHWM is the highest resident size so far. Without the reset it would include what the test
    // needed to build the package.
    ASSERT_TRUE(zdtest::resetPeakMemory());
    const long before = zdtest::statusKb("VmHWM");
    const DownloadEnd started =
        download(program, &UpdateManager::updateStarted, &UpdateManager::startDownloadNewVersion, 120000);
    // Read as soon as the script has started, so it covers transfer, check and unpacking but none
    // of the work that follows.
    const long peak = zdtest::statusKb("VmHWM");
    std::printf("800 MiB update: resident %ld KiB before, peak %ld KiB while it came and was unpacked\n", before, peak);
    ASSERT_TRUE(started.ended);
    ASSERT_EQ(started.succeeded, 1) << program.lastError().toStdString();
    // The value is in KiB and the limit in bytes.
    EXPECT_LE(peak * 1024, 150'000'000) << "bytes";
    // The script has to read the whole content again for its checksum, so it gets a generous time.
    ASSERT_TRUE(zdtest::waitFor([&] { return installed.count() == 1; }, 60000));
    // sha256sum prints 64 hexadecimal digits followed by the file name, which is cut off here.
    EXPECT_EQ(zdtest::readFile(m_data + "/temp/content.sha256").left(64), digest.toHex());
}

// Update information and firmware lists past their bound are dropped as
// they come, never read whole nor parsed, whether their length is declared
// or they just keep coming; what was offered before stays.
TEST_F(CloudPackageTest, RepliesPastTheirBoundAreNeverRead)
{
    // Reads an ordinary list first, so that there is an earlier offer which the oversized replies
    // could wrongly replace.
    DownloadManager firmware(&m_store);
    ASSERT_TRUE(readFirmwareList(firmware));
    ASSERT_EQ(firmware.getAvailableString(), "ZELVO-R1.0.12");
    // Spaces are allowed between JSON tokens, so the padded replies stay valid and offer a version
    // 9.9.9. If one were read in spite of its size, the offer would change and the test would
    // notice.
    const std::string padding(8 << 20, ' ');
    const std::string link = m_cloud.baseUrl() + "packages/";
    for (const bool declared : {true, false}) {
        SCOPED_TRACE(declared ? "declared length" : "no declared length");
        if (declared) {
            zd::simcloud::Fault list;
            list.path = "/api/system/firmware";
            list.status = 200;
            list.contentType = "application/json";
            list.body = "[{\"firmware\":\"" + link + "ZELVO-R9.9.9_images.zip\"" + padding + "}]";
            m_cloud.addFault(list);
            // A copy keeps the status and content type, so only the path and the body have to be
            // replaced.
            zd::simcloud::Fault info = list;
            info.path = "/build-update";
            info.body = "{\"Linux\":{\"x64\":\"" + link + "9.9.9-linux-x64.zip\"" + padding + "}}";
            m_cloud.addFault(info);
        } else {
            setFault("hugelists");
        }
        // An oversized reply still ends the request with its signal, so nobody waits for it
        // forever.
        ASSERT_TRUE(readFirmwareList(firmware));
        EXPECT_EQ(firmware.getAvailableString(), "ZELVO-R1.0.12");

        // A new manager each time, with nothing offered before, so its version must stay empty.
        UpdateManager program(&m_store);
        program.setDataFolder(m_data);
        ASSERT_TRUE(checkProgramVersion(program));
        EXPECT_FALSE(program.hasNewVersion());
        EXPECT_EQ(program.getAvailableVersion(), "");
    }
}

// A cloud that never answers the firmware list holds nobody: the request
// returns at once without running a loop of its own, and ends by its bound
// with the earlier offer kept.
TEST_F(CloudPackageTest, SilentCloudHoldsNoCaller)
{
    DownloadManager firmware(&m_store);
    ASSERT_TRUE(readFirmwareList(firmware));
    // The delay of two minutes is far beyond the 1.5 seconds set below and the 30 seconds waited
    // for, so only the request's own timeout can end it in time.
    m_cloud.addFault(zd::simcloud::Fault::delay("/api/system/firmware", 120000));
    firmware.setListTimeoutMs(1500);
    QSignalSpy checked(&firmware, &DownloadManager::availableFirmwareChecked);
    // A loop run inside the request would deliver this before it returns.
    bool deliveredInside = false;
    // A timer of zero fires on the next turn of an event loop. It refers to a local variable and
    // runs during the wait below, while that variable still exists.
    QTimer::singleShot(0, [&] { deliveredInside = true; });
    firmware.requestAvailableFirmware();
    EXPECT_FALSE(deliveredInside);
    // The request must not report its end before it has returned, so the caller can tell that it
    // is still pending.
    EXPECT_EQ(checked.count(), 0);
    ASSERT_TRUE(zdtest::waitFor([&] { return checked.count() == 1; }, 30000));
    EXPECT_EQ(firmware.getAvailableString(), "ZELVO-R1.0.12");
    // The next request is free again.
    m_cloud.clearFaults();
    // A request that timed out must not leave the manager waiting, or this one would never be
    // sent.
    ASSERT_TRUE(readFirmwareList(firmware));
    EXPECT_EQ(firmware.getAvailableString(), "ZELVO-R1.0.12");
}

} // namespace
