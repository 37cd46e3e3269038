// The adb front against scripted stand-ins of the tool in a temporary
// program folder (argument log, scripted output, sleeps), and against
// Debian's adb for the path with no device attached.

#include "devices/AdbManager.h"

#include "support/LogCapture.h"
#include "support/MeasuredMemory.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>

#include <gtest/gtest.h>

namespace {

// Gives each test a program folder with a shell script in the tool's place. The script finds its
// control files one level above platforms, which is path(): a test writes KEY.out, KEY.sleep or
// KEY.flood there to steer the run, and reads back calls.log and argc.log.
class AdbTest : public zdtest::TempDirTest {
protected:
    void SetUp() override
    {
        zdtest::TempDirTest::SetUp();
        ASSERT_TRUE(QDir(path()).mkpath("platforms"));
        // Logs its arguments, sleeps and prints what the test scripted for
        // the run's first argument ("-s ID x" counts as "x"). A flood
        // writes "<bytes> <fd>" of device lines, marks its end and hangs.
        writeFile("platforms/zelvohelper",
                  "#!/bin/sh\n"
                  "d=\"$(dirname \"$0\")/..\"\n"
                  "echo \"$*\" >> \"$d/calls.log\"\n"
                  "echo \"$#\" >> \"$d/argc.log\"\n"
                  "key=\"$1\"; [ \"$1\" = \"-s\" ] && key=\"$3\"\n"
                  "if [ -f \"$d/$key.flood\" ]; then read n fd < \"$d/$key.flood\";"
                  " yes \"FLOOD\tdevice\" | head -c \"$n\" >&\"$fd\"; touch \"$d/$key.flooded\";"
                  " exec sleep 600; fi\n"
                  "[ -f \"$d/$key.sleep\" ] && exec sleep \"$(cat \"$d/$key.sleep\")\"\n"
                  "[ -f \"$d/$key.out\" ] && cat \"$d/$key.out\"\n"
                  "exit 0\n");
        // A file made by QFile isn't executable, and without the owner's execute bit the tool
        // could not be started.
        QFile::setPermissions(path("platforms/zelvohelper"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        m_adb = std::make_unique<AdbManager>(path());
        m_finished = std::make_unique<QSignalSpy>(m_adb.get(), &AdbManager::finishedAdbSignal);
        m_phone = std::make_unique<QSignalSpy>(m_adb.get(), &AdbManager::phoneIdGot);
    }

    // WriteOnly truncates, so a second write under the same name replaces what an earlier case
    // scripted.
    void writeFile(const QString &name, const QByteArray &content)
    {
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }

    // One element per run of the tool, its arguments joined by spaces, and an empty list before
    // the first run. The script logs before it sleeps or floods, so the size also tells how far a
    // chain has got while a run still hangs.
    QStringList calls()
    {
        QFile f(path("calls.log"));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    // Waits for an answer, then gives a stray second one time to show up.
    void settle(QSignalSpy &spy, int expected)
    {
        ASSERT_TRUE(zdtest::waitFor([&] { return spy.count() >= expected; }, 20000));
        // The condition is never true, so this lasts the full 300 ms. `expected` is the spy's
        // total count, not the number of new answers, so a test that doesn't clear the spy has to
        // add up.
        zdtest::waitFor([] { return false; }, 300);
    }

    LogCapture m_log;
    // Members are destroyed in reverse order: the spies go before the manager they watch, and
    // m_log outlives them all.
    std::unique_ptr<AdbManager> m_adb;
    std::unique_ptr<QSignalSpy> m_finished;
    std::unique_ptr<QSignalSpy> m_phone;
};

TEST_F(AdbTest, ForwardChains)
{
    struct Case {
        AdbManager::ADB_COMMAND command;
        const char *forward;
        const char *firstLog;
    };
    // The first two commands make the same three calls and can be told apart only by the line they
    // log.
    const Case cases[] = {
        {AdbManager::ADB_FORWARD, "-s SER1 forward tcp:49555 tcp:5000", "ADB restart!"},
        {AdbManager::KILL_ADB_AND_FORWARD, "-s SER1 forward tcp:49555 tcp:5000", "ADB: kill!"},
        {AdbManager::ADB_FORWARD_2000, "-s SER1 forward tcp:2000 tcp:2000", "ADB restart!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.forward);
        // The log file and the spy carry over from the case before, and the exact comparisons
        // below need both to start empty.
        QFile::remove(path("calls.log"));
        m_finished->clear();
        m_log.clear();
        m_adb->getCommandAdb(c.command, "SER1");
        settle(*m_finished, 1);
        EXPECT_EQ(m_finished->count(), 1);
        EXPECT_EQ(calls(), (QStringList{"kill-server", "start-server", c.forward}));
        EXPECT_TRUE(m_log.contains(c.firstLog));
        EXPECT_EQ(m_phone->count(), 0);
    }
}

// A device id full of shell syntax reaches the tool as one argument, and
// nothing in it runs.
TEST_F(AdbTest, DeviceIdIsOneArgumentAndNeverRuns)
{
    // Each piece of the id that a shell would run leaves a file named pw1 to pw4. It has no line
    // break, because calls() splits the log at those.
    const QString id = "S 1;touch pw1|touch pw2&$(touch pw3)`touch pw4`'\"<x>*?\\";
    m_adb->getCommandAdb(AdbManager::ADB_FORWARD, id);
    settle(*m_finished, 1);
    m_adb->getCommandAdb(AdbManager::ADB_GET_PHONE_ID, id);
    settle(*m_phone, 1);
    EXPECT_EQ(calls(),
              (QStringList{"kill-server", "start-server", "-s " + id + " forward tcp:49555 tcp:5000",
                           "-s " + id + " shell cat /data/configs/phoneid.bin"}));
    QFile argc(path("argc.log"));
    ASSERT_TRUE(argc.open(QIODevice::ReadOnly));
    // calls.log joins the arguments with spaces and would look the same for a split id, so the
    // count decides: "-s", the id, "forward" and two ports make 5, and so do "-s", the id,
    // "shell", "cat" and the path.
    EXPECT_EQ(argc.readAll(), "1\n1\n5\n5\n");
    for (const QString &dir : {path(), QDir::currentPath()})
        EXPECT_TRUE(QDir(dir).entryList({"pw*"}).isEmpty()) << dir.toStdString();
}

TEST_F(AdbTest, DeviceListParsing)
{
    static const char kZeroInside[] = "List of devices attached\nSER3\tdevice\n\0SER4\tdevice\n";
    struct Case {
        const char *name;
        QByteArray output;
        QStringList ids;
    };
    // The header and blank lines give no id, and both line endings are accepted. A ready device is
    // cut to its bare id, "SER1\tdevice" to "SER1", while any other state stays attached, as in
    // "SER2\tunauthorized".
    const Case cases[] = {
        {"header only", "List of devices attached\n\n", {}},
        {"two devices, one unauthorized",
         "List of devices attached\r\nSER1\tdevice\r\nSER2\tunauthorized\r\n\r\n",
         {"SER1", "SER2\tunauthorized"}},
        {"text after a zero byte is ignored", QByteArray(kZeroInside, sizeof kZeroInside - 1), {"SER3"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile("devices.out", c.output);
        QFile::remove(path("calls.log"));
        m_finished->clear();
        m_adb->getCommandAdb(AdbManager::KILL_ADB_AND_GET_DEVICES, QString());
        settle(*m_finished, 1);
        EXPECT_EQ(m_finished->count(), 1);
        EXPECT_EQ(m_adb->deviceIds, c.ids);
        EXPECT_EQ(calls(), (QStringList{"kill-server", "start-server", "devices"}));
    }
}

TEST_F(AdbTest, PhoneIdParsing)
{
    struct Case {
        QByteArray output;
        QString phoneId;
    };
    const Case cases[] = {
        {"  PID9\n", "PID9"},
        {"/system/bin/sh: cat: /data/configs/phoneid.bin: No such file or directory\n", "unknown"},
        {"adb: error: device 'X' not found\n", "unknown"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output.toStdString());
        // The run is "-s SER1 shell cat ...", so the script takes its third argument, "shell", as
        // the key.
        writeFile("shell.out", c.output);
        QFile::remove(path("calls.log"));
        m_phone->clear();
        m_adb->getCommandAdb(AdbManager::ADB_GET_PHONE_ID, "SER1");
        settle(*m_phone, 1);
        EXPECT_EQ(m_phone->count(), 1);
        EXPECT_EQ(m_adb->phoneId, c.phoneId);
        // Asking for the phone id goes straight to the device, without the server restart the
        // other chains begin with.
        EXPECT_EQ(calls(), (QStringList{"-s SER1 shell cat /data/configs/phoneid.bin"}));
    }
    EXPECT_EQ(m_finished->count(), 0);
}

// A stop kills a hanging run without blocking the caller and answers once.
TEST_F(AdbTest, StopDuringAHangingForward)
{
    // The script runs sleep through exec, so the sleep takes the place of the shell and killing
    // the tool's process ends it too.
    writeFile("forward.sleep", "60");
    m_adb->getCommandAdb(AdbManager::ADB_FORWARD, "SER1");
    // The third logged call is the forward itself, so the stop below meets it while it sleeps.
    ASSERT_TRUE(zdtest::waitFor([&] { return calls().size() == 3; }));
    m_adb->getCommandAdb(AdbManager::STOP_ADB, QString());
    // Nothing answered yet: the stop goes on in the background.
    EXPECT_EQ(m_finished->count(), 0);
    settle(*m_finished, 1);
    EXPECT_EQ(m_finished->count(), 1);
    EXPECT_EQ(calls().last(), "kill-server");
    EXPECT_TRUE(m_log.contains("ADB stopped"));
}

// A newer request takes over the chain in flight: one parse, one answer.
TEST_F(AdbTest, NewerRequestTakesOverTheChain)
{
    writeFile("devices.out", "List of devices attached\nSER7\tdevice\n");
    // Holds the first "devices" run for a second, long enough for the second request to arrive
    // before it has printed its list.
    writeFile("devices.sleep", "1");
    m_adb->getCommandAdb(AdbManager::KILL_ADB_AND_GET_DEVICES, QString());
    ASSERT_TRUE(zdtest::waitFor([&] { return calls().size() == 3; }));
    m_adb->getCommandAdb(AdbManager::KILL_ADB_AND_GET_DEVICES, QString());
    ASSERT_TRUE(zdtest::waitFor([&] { return calls().size() == 5; }, 20000));
    QFile::remove(path("devices.sleep"));
    settle(*m_finished, 1);
    EXPECT_EQ(m_finished->count(), 1);
    // The second request adds start-server and devices but no second kill-server. The list the
    // first run was about to print is never answered on its own.
    EXPECT_EQ(calls(), (QStringList{"kill-server", "start-server", "devices", "start-server", "devices"}));
}

// Resident memory of this process, not of the tool, or -1 if it can't be read. A line "VmRSS:
// 12345 kB" loses its first 6 characters, is trimmed and gives 12345.
long residentKiB()
{
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// A tool that floods its output or its errors and never ends: the front
// keeps only a bounded part, a stop still ends the run with one answer,
// and the next request is served as usual.
TEST_F(AdbTest, FloodingToolKeepsMemoryBounded)
{
    for (const char *fd : {"1", "2"}) {
        SCOPED_TRACE(fd);
        // Asks for 64 MiB on standard output in the first round and on standard error in the
        // second.
        writeFile("devices.flood", QByteArray("67108864 ") + fd);
        // The marker of the first round would end the second round's wait at once.
        QFile::remove(path("devices.flooded"));
        const long before = residentKiB();
        const int answers = m_finished->count();
        m_adb->getCommandAdb(AdbManager::KILL_ADB_AND_GET_DEVICES, QString());
        // The script sets the marker only after the last byte is written. A full pipe would block
        // it, so the marker also shows that the front goes on reading what it doesn't keep.
        ASSERT_TRUE(zdtest::waitFor([&] { return QFile::exists(path("devices.flooded")); }, 60000));
        zdtest::waitFor([] { return false; }, 200);
        // The limit is 16 MiB, a quarter of the flood, so keeping all of it would fail here.
        EXPECT_LT(residentKiB() - before, 16 * 1024);
        m_adb->getCommandAdb(AdbManager::STOP_ADB, QString());
        settle(*m_finished, answers + 1);
        EXPECT_EQ(m_finished->count(), answers + 1);
    }
    // The script looks for a flood file before an output file, so this one has to go for
    // devices.out to be printed.
    QFile::remove(path("devices.flood"));
    writeFile("devices.out", "List of devices attached\nSER1\tdevice\n");
    m_adb->getCommandAdb(AdbManager::KILL_ADB_AND_GET_DEVICES, QString());
    // The spy was never cleared: the two stops gave one answer each, and this is the third.
    settle(*m_finished, 3);
    EXPECT_EQ(m_adb->deviceIds, QStringList{"SER1"});
}

TEST_F(AdbTest, MissingToolOnlyLogs)
{
    QFile::remove(path("platforms/zelvohelper"));
    m_adb->getCommandAdb(AdbManager::KILL_ADB_AND_GET_DEVICES, QString());
    ASSERT_TRUE(zdtest::waitFor([&] { return m_log.containsText("error process: "); }));
    zdtest::waitFor([] { return false; }, 300);
    // A tool that can't be started gives no answer at all, so a caller waiting for the signal
    // learns of it only from the log.
    EXPECT_EQ(m_finished->count(), 0);
    // A stop still answers.
    m_adb->getCommandAdb(AdbManager::STOP_ADB, QString());
    settle(*m_finished, 1);
    EXPECT_EQ(m_finished->count(), 1);
}

// Debian's adb placed as the tool, on a server port of this test's own.
TEST(AdbRealTool, NoDeviceGivesAnEmptyList)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath("platforms"));
    ASSERT_TRUE(QFile::link("/usr/bin/adb", dir.filePath("platforms/zelvohelper")));
    // Port 0 lets the system pick a free port. The probe is closed again so that the adb server
    // can listen there, apart from a server already running on the usual port.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const QByteArray port = QByteArray::number(probe.serverPort());
    probe.close();
    // Set before the manager starts the tool, because child processes inherit the environment.
    qputenv("ANDROID_ADB_SERVER_PORT", port);

    {
        AdbManager adb(dir.path());
        QSignalSpy finished(&adb, &AdbManager::finishedAdbSignal);
        // Shows that an empty result replaces the old list instead of leaving it.
        adb.deviceIds = QStringList{"stale"};
        adb.getCommandAdb(AdbManager::KILL_ADB_AND_GET_DEVICES, QString());
        // EXPECT rather than ASSERT, so that after a timeout the stop and the cleanup of the
        // variable still run.
        EXPECT_TRUE(zdtest::waitFor([&] { return finished.count() == 1; }, 60000));
        EXPECT_TRUE(adb.deviceIds.isEmpty()) << adb.deviceIds.join(',').toStdString();
        adb.getCommandAdb(AdbManager::STOP_ADB, QString());
        EXPECT_TRUE(zdtest::waitFor([&] { return finished.count() == 2; }, 60000));
    }
    // The destructor's own detached stop reads the port too.
    zdtest::waitFor([] { return false; }, 500);
    qunsetenv("ANDROID_ADB_SERVER_PORT");
}

} // namespace
