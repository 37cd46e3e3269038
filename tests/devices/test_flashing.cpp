// USB firmware flashing against scripted stand-ins of the adb and fastboot
// tools in a temporary program folder: they log their arguments and can
// fail a step once or stall a write until the test lets it go.

#include "devices/AdbManager.h"
#include "devices/FirmwareUpdater.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// For "-s SER1 flash system FILE" the key goes from "-s" to "flash" to "system"; for "devices" it
// is that word itself. stall.KEY holds the run for as long as the file exists. fail.KEY is removed
// before the run fails, so the next run with that key succeeds.
const char kTool[] = "#!/bin/sh\n"
                     "d=\"$(dirname \"$0\")/..\"\n"
                     "echo \"$(basename \"$0\") $*\" >> \"$d/calls.log\"\n"
                     // The step's key: the partition of a write, else the command.
                     "key=\"$1\"; [ \"$1\" = \"-s\" ] && key=\"$3\"; [ \"$key\" = flash ] && key=\"$4\"\n"
                     "while [ -f \"$d/stall.$key\" ]; do sleep 0.05; done\n"
                     "if [ -f \"$d/fail.$key\" ]; then rm \"$d/fail.$key\"; exit 1; fi\n"
                     "[ \"$key\" = devices ] && printf 'SER1\\tfastboot\\n'\n"
                     "exit 0\n";

class FlashingTest : public zdtest::TempDirTest {
protected:
    void SetUp() override
    {
        zdtest::TempDirTest::SetUp();
        ASSERT_TRUE(QDir(path()).mkpath("platforms"));
        ASSERT_TRUE(QDir(path()).mkpath("fw"));
        // Both tools are the same script, and the name it logs tells them apart.
        for (const char *tool : {"platforms/zelvohelper", "platforms/fastzelvohelper"}) {
            write(tool, kTool);
            QFile::setPermissions(path(tool), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        for (int stage = 0; stage < FirmwareUpdater::kStages; ++stage)
            write("fw/" + FirmwareUpdater::imageOfStage(stage), "image");
        m_adb = std::make_unique<AdbManager>(path());
        m_flasher = std::make_unique<FirmwareUpdater>(m_adb.get(), path());
        // The bounds of 20 seconds leave room for a busy machine, and the last value is so large
        // that the tiny images add nothing to theirs.
        m_flasher->setTimings(50, 20000, 20000, 20000, 1 << 30);
        m_states = std::make_unique<QSignalSpy>(m_flasher.get(), &FirmwareUpdater::updateStateChanged);
        m_stages = std::make_unique<QSignalSpy>(m_flasher.get(), &FirmwareUpdater::currentStageFlashingChanged);
        m_finished = std::make_unique<QSignalSpy>(m_flasher.get(), &FirmwareUpdater::finished);
        m_errors = std::make_unique<QSignalSpy>(m_flasher.get(), &FirmwareUpdater::updatingError);
        m_cantWrite = std::make_unique<QSignalSpy>(m_flasher.get(), &FirmwareUpdater::cantWriteImage);
    }

    void write(const QString &name, const QByteArray &content)
    {
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }

    // The runs of one tool with its name cut off: "fastzelvohelper -s SER1 reboot" becomes "-s
    // SER1 reboot". Matching from the start of the line keeps "zelvohelper" from also finding the
    // fastboot lines.
    QStringList calls(const QString &tool = "fastzelvohelper")
    {
        QFile f(path("calls.log"));
        QStringList out;
        if (f.open(QIODevice::ReadOnly))
            for (const QString &line : QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts))
                if (line.startsWith(tool + " "))
                    out << line.mid(tool.size() + 1);
        return out;
    }

    QList<int> values(QSignalSpy &spy)
    {
        QList<int> out;
        for (const QList<QVariant> &s : spy)
            out << s.at(0).toInt();
        return out;
    }

    // Waits for either outcome, so a run that fails unexpectedly shows at once and not as a
    // timeout. It counts from the last clear, so a second run in one test needs the spies emptied
    // first.
    bool endOfRun()
    {
        return zdtest::waitFor([&] { return m_finished->count() + m_errors->count() > 0; }, 30000);
    }

    // Destroyed in reverse order, so the updater goes before the manager it was given a pointer
    // to.
    std::unique_ptr<AdbManager> m_adb;
    std::unique_ptr<FirmwareUpdater> m_flasher;
    std::unique_ptr<QSignalSpy> m_states, m_stages, m_finished, m_errors, m_cantWrite;
};

TEST_F(FlashingTest, RunWritesElevenImagesInOrderAndReboots)
{
    ASSERT_TRUE(m_flasher->update("SER1", path("fw")));
    ASSERT_TRUE(endOfRun());
    EXPECT_EQ(m_finished->count(), 1);
    EXPECT_EQ(m_errors->count(), 0);
    EXPECT_EQ(values(*m_states), (QList<int>{1, 2, 3, 4, 5, 0}));
    // Ten changes for eleven images: the run begins at stage 0, which is not announced.
    EXPECT_EQ(values(*m_stages), (QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    const QStringList fastboot = calls();
    // One listing, eleven writes and the reboot. The listing takes index 0, so the write of stage
    // n is at n + 1, and index 5 is stage 4. The partition's name can differ from the file's, as
    // with dbi and sdi.mbn.
    ASSERT_EQ(fastboot.size(), 13);
    EXPECT_EQ(fastboot.first(), "devices");
    EXPECT_EQ(fastboot.at(5), "-s SER1 flash dbi " + path("fw") + "/sdi.mbn");
    EXPECT_EQ(fastboot.at(6), "-s SER1 flash aboot " + path("fw") + "/emmc_appsboot.mbn");
    EXPECT_EQ(fastboot.last(), "-s SER1 reboot");
    EXPECT_TRUE(calls("zelvohelper").contains("-s SER1 reboot bootloader"));
    // This call may come after the finished signal, so it is waited for.
    EXPECT_TRUE(zdtest::waitFor([&] { return calls("zelvohelper").contains("-s SER1 kill-server"); }));
}

TEST_F(FlashingTest, MissingImageIsFoundBeforeAnyToolRuns)
{
    QFile::remove(path("fw/cache.img"));
    ASSERT_TRUE(m_flasher->update("SER1", path("fw")));
    ASSERT_TRUE(endOfRun());
    EXPECT_EQ(values(*m_errors), (QList<int>{FirmwareUpdater::CHECKING_ERROR}));
    EXPECT_TRUE(calls("zelvohelper").isEmpty());
    EXPECT_TRUE(calls().isEmpty());
    // A link is no image of the folder's own.
    write("fw/elsewhere", "image");
    // The target is a readable file with the same content as the other images, so only being a
    // link can make the check fail.
    ASSERT_TRUE(QFile::link(path("fw/elsewhere"), path("fw/cache.img")));
    m_errors->clear();
    ASSERT_TRUE(m_flasher->update("SER1", path("fw")));
    ASSERT_TRUE(endOfRun());
    EXPECT_EQ(values(*m_errors), (QList<int>{FirmwareUpdater::CHECKING_ERROR}));
}

TEST_F(FlashingTest, FailedWriteWaitsForARetryOfTheSameImage)
{
    write("fail.system", "");
    ASSERT_TRUE(m_flasher->update("SER1", path("fw")));
    ASSERT_TRUE(zdtest::waitFor([&] { return m_cantWrite->count() == 1; }, 30000));
    EXPECT_EQ(m_cantWrite->at(0).at(0).toString(), "system.img");
    // The run stays in its state and at its stage while it waits, which is what lets
    // continueWriteImage repeat this image and not start over.
    EXPECT_EQ(m_flasher->updateState(), FirmwareUpdater::FLASHING);
    EXPECT_EQ(m_flasher->currentStageFlashing(), 7);
    m_flasher->continueWriteImage();
    ASSERT_TRUE(endOfRun());
    EXPECT_EQ(m_finished->count(), 1);
    // The failed write and its retry; the script used up fail.system on the first.
    EXPECT_EQ(calls().filter(" flash system ").size(), 2);
}

// A write past its bound is reported but never killed, and a second run
// is refused meanwhile.
TEST_F(FlashingTest, SlowWriteIsNeverKilledAndASecondRunIsRefused)
{
    // The fourth value is the bound of a write, here 300 ms, and stall.system makes that write
    // outlast it.
    m_flasher->setTimings(50, 20000, 20000, 300, 1 << 30);
    write("stall.system", "");
    QSignalSpy slow(m_flasher.get(), &FirmwareUpdater::writeTakesLong);
    ASSERT_TRUE(m_flasher->update("SER1", path("fw")));
    // Other writes may pass so short a bound on a busy machine too.
    auto slowSystem = [&] {
        for (const QList<QVariant> &s : slow)
            if (s.at(0).toString() == "system.img")
                return true;
        return false;
    };
    ASSERT_TRUE(zdtest::waitFor(slowSystem, 30000));
    EXPECT_FALSE(m_flasher->update("SER2", path("fw")));
    EXPECT_EQ(m_cantWrite->count(), 0);
    // Lets the held write end normally. That there is only one write of system in the log shows it
    // was neither killed nor repeated.
    QFile::remove(path("stall.system"));
    ASSERT_TRUE(endOfRun());
    EXPECT_EQ(m_finished->count(), 1);
    EXPECT_EQ(calls().filter(" flash system ").size(), 1);
    EXPECT_TRUE(calls().filter("SER2").isEmpty());
}

TEST_F(FlashingTest, FailedListingEndsTheRun)
{
    write("fail.devices", "");
    ASSERT_TRUE(m_flasher->update("SER1", path("fw")));
    ASSERT_TRUE(endOfRun());
    EXPECT_EQ(values(*m_errors), (QList<int>{FirmwareUpdater::FLASHING_ERROR}));
    EXPECT_EQ(m_flasher->updateState(), FirmwareUpdater::NOT_UPDATING);
    // No image may be written when the listing has failed.
    EXPECT_TRUE(calls().filter("flash").isEmpty());
    // The next run is accepted again.
    EXPECT_TRUE(m_flasher->update("SER1", path("fw")));
}

TEST_F(FlashingTest, WriteBoundGrowsWithTheImage)
{
    m_flasher->setTimings(50, 120000, 180000, 120000, 1 << 20);
    write("fw/system.img", QByteArray(5 << 20, 's'));
    // Each full 1 << 20 bytes of the image adds a second to the base of 120000 ms: 5 << 20 bytes
    // give 5000 more. The image of stage 1 has 5 bytes and adds nothing.
    EXPECT_EQ(m_flasher->writeTimeoutMs(path("fw"), 7), 120000 + 5000);
    EXPECT_EQ(m_flasher->writeTimeoutMs(path("fw"), 1), 120000);
}

} // namespace
