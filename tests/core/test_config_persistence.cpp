// View states and internal profiles in the settings store.

#include "StoreFixture.h"
#include "core/Config.h"
#include "core/SettingsBackup.h"
#include "support/LogCapture.h"

#include <QFile>
#include <QSet>
#include <QThreadPool>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Checks how Config keeps internal profiles, view states and the interface language in the
// settings store, comparing what it writes with what QSettings, SettingsBackup and the raw file
// then show. Profiles go in turn into two arrays, profiles and _profiles, each with a number under
// node_versions; the higher number marks the copy a reader takes, and the other one is written
// next. The helpers open the store on their own, so they see stored data and not Config's lists.
// The threaded tests wait for the global pool before they read results.
Profile named(const QString &name)
{
    Profile p;
    p.name = name;
    return p;
}

int version(const QString &copy)
{
    QSettings s(QStringLiteral("Velmora"), QStringLiteral("Vevudize"));
    // A copy that was never written has no number and reads as 0; text that is not a number
    // converts to 0 as well.
    return s.value(QStringLiteral("node_versions/") + copy, 0).toInt();
}

QStringList savedNames(const QString &copy)
{
    QSettings s(QStringLiteral("Velmora"), QStringLiteral("Vevudize"));
    QStringList names;
    // The stored element count is 0 for a missing array, so a copy that was never saved gives an
    // empty list.
    const int n = s.beginReadArray(copy);
    for (int i = 0; i < n; ++i) {
        s.setArrayIndex(i);
        names << s.value(QStringLiteral("name")).toString();
    }
    s.endArray();
    return names;
}

} // namespace

using PersistenceTest = StoreTest;

TEST_F(PersistenceTest, SavesAlternateBetweenTwoVersionedCopies)
{
    Config config;
    config.loadFromString("<config/>"); // puts the built-in copies at the head
    // P is the one inserted name without a leading underscore, so it must be absent from the saved
    // array.
    config.insertProfile(named(QStringLiteral("P")));
    config.insertProfile(named(QStringLiteral("_b")));
    config.insertProfile(named(QStringLiteral("_c")));
    LogCapture log;

    config.saveProfiles();
    EXPECT_EQ(version("_profiles"), 1);
    EXPECT_EQ(version("profiles"), 0);
    // In these log lines nv is the larger of the two numbers before the save, and the copy is
    // stored with nv + 1: 0 and 0 give 1 in _profiles, then 0 and 1 give 2 in profiles.
    EXPECT_TRUE(log.contains(QStringLiteral("commit nv=0 v=0 _v=0 _profiles")));
    // Only internal profiles, in list order: the built-in copies head the list.
    EXPECT_EQ(savedNames("_profiles"), (QStringList{"_e", "_a", "_b", "_c"}));

    config.saveProfiles();
    EXPECT_EQ(version("profiles"), 2);
    EXPECT_TRUE(log.contains(QStringLiteral("commit nv=1 v=0 _v=1 profiles")));
    config.saveProfiles();
    EXPECT_EQ(version("_profiles"), 3);
    EXPECT_EQ(version("profiles"), 2);

    // QSettings objects in one process share values in memory, so only the raw bytes prove that
    // the saves reached the disk.
    QFile onDisk(storeFile());
    ASSERT_TRUE(onDisk.open(QIODevice::ReadOnly));
    const QByteArray text = onDisk.readAll();
    EXPECT_TRUE(text.contains("[node_versions]\nprofiles=2\n_profiles=3") || text.contains("_profiles=3\nprofiles=2"))
        << text.constData();
    EXPECT_TRUE(text.contains("[_profiles]")) << text.constData();

    // The numbers are now profiles=2 and _profiles=3, so reading takes _profiles and the next save
    // goes to the older profiles.
    SettingsBackup backup(QStringLiteral("profiles"));
    EXPECT_EQ(backup.readKey(), QStringLiteral("_profiles"));
    EXPECT_EQ(backup.writeKey(), QStringLiteral("profiles"));
}

TEST_F(PersistenceTest, ProfileKeysFollowTheDocumentNames)
{
    Config config;
    config.loadFromString("<config/>");
    Profile p = named(QStringLiteral("_x"));
    p.up = QVector3D(0, -1, 0.5f);
    p.cone.axis = QVector3D(0, 0, 1);
    p.cone.angle = 45;
    p.camera.type = VIEW_PANO;
    p.camera.theta_max = 190.5f;
    p.lenses[0].relative = true;
    p.lenses[0].rel_cx = 0.25f;
    p.lenses[0].cx = 800;
    p.lenses[1].cx = 1200;
    p.lenses[0].shift.setShiftPhi(1.5f);
    p.lenses[0].polyfit.setCoefficients(QStringLiteral("1 2.5 -3e-07"), 0);
    p.border_x0.type = 1;
    p.border_x0.color = QColor(255, 0, 0, 128);
    p.border_y1.type = 2;
    p.border_y1.color = QColor(0, 0, 255);
    config.insertProfile(p);
    config.saveProfiles();

    QSettings s = store();
    // The two built-in copies take elements 0 and 1, which puts _x at index 2.
    ASSERT_EQ(s.beginReadArray(QStringLiteral("_profiles")), 3);
    s.setArrayIndex(2);
    EXPECT_EQ(s.value("name").toString(), QStringLiteral("_x"));
    EXPECT_EQ(s.value("up").toString(), QStringLiteral("0 -1 0.5"));
    EXPECT_EQ(s.value("cone").toString(), QStringLiteral("0 0 1 45"));
    EXPECT_EQ(s.value("scale").toDouble(), 0.001);
    EXPECT_EQ(s.value("camera/type").toInt(), 1);
    EXPECT_EQ(s.value("camera/theta_max").toString(), QStringLiteral("190.5"));
    // This array is nested in element 2 of _profiles; its endArray has to come before the outer
    // element's keys, such as border_x0, can be read again.
    EXPECT_EQ(s.beginReadArray(QStringLiteral("semisphere")), 2);
    s.setArrayIndex(0);
    EXPECT_TRUE(s.value("units").toBool());
    // The units flag decides which centre is stored under cx: lens 0 is relative, so rel_cx 0.25
    // is written and its cx of 800 is not.
    EXPECT_EQ(s.value("cx").toString(), QStringLiteral("0.25")); // relative centre
    EXPECT_EQ(s.value("shift_phi").toFloat(), 1.5f);
    // Keep the spelling of this key, since the lookup has to match the stored one.
    EXPECT_EQ(s.value("coefficents_r").toString(), QStringLiteral("1 2.5 -3e-07"));
    EXPECT_EQ(s.value("offset_line").toFloat(), 1065.0f);
    EXPECT_EQ(s.value("am_p").toInt(), -1);
    s.setArrayIndex(1);
    EXPECT_FALSE(s.value("units").toBool());
    EXPECT_EQ(s.value("cx").toFloat(), 1200.0f); // absolute centre
    s.endArray();
    EXPECT_EQ(s.beginReadArray(QStringLiteral("cyl_sensor")), 0);
    s.endArray();
    EXPECT_EQ(s.value("border_x0/type").toString(), QStringLiteral("fill"));
    // The colour is stored as #rrggbb, so the alpha of 128 set above does not come back.
    EXPECT_EQ(s.value("border_x0/color").toString(), QStringLiteral("#ff0000"));
    EXPECT_EQ(s.value("border_y1/type").toString(), QStringLiteral("mirror"));
    EXPECT_FALSE(s.contains("border_x1/type"));
    s.endArray();

    // The next save into the same copy drops a border that went away.
    p.border_x0.type = 0;
    // Inserting under an existing name replaces the profile in place, so _x stays at index 2. Two
    // saves are needed: the first goes to profiles, and only the second returns to _profiles,
    // where border_x0 was written before.
    config.insertProfile(p);
    config.saveProfiles();
    config.saveProfiles();
    QSettings again = store();
    again.beginReadArray(QStringLiteral("_profiles"));
    again.setArrayIndex(2);
    EXPECT_FALSE(again.contains("border_x0/type"));
    EXPECT_TRUE(again.contains("border_y1/type"));
}

TEST_F(PersistenceTest, AddedProfilesGetUniqueNames)
{
    Config config;
    config.insertProfile(named(QStringLiteral("_q")));
    config.insertProfile(named(QStringLiteral("_q_01")));
    // A taken name gets the first free two-digit suffix: _q and _q_01 exist, so the next two are
    // _q_02 and _q_03. A free name is kept as it is, even if it already ends in a suffix or, like
    // _r, is the stem of another one.
    EXPECT_EQ(config.addProfile(named(QStringLiteral("_q")), false).name, QStringLiteral("_q_02"));
    EXPECT_EQ(config.addProfile(named(QStringLiteral("_q")), false).name, QStringLiteral("_q_03"));
    EXPECT_EQ(config.addProfile(named(QStringLiteral("_r_01")), false).name, QStringLiteral("_r_01"));
    EXPECT_EQ(config.addProfile(named(QStringLiteral("_r")), false).name, QStringLiteral("_r"));
    EXPECT_EQ(config.getProfile(QStringLiteral("_q_03"))->name, QStringLiteral("_q_03"));

    Config many;
    many.insertProfile(named(QStringLiteral("_m")));
    QString last;
    for (int i = 0; i < 100; ++i)
        last = many.addProfile(named(QStringLiteral("_m")), false).name;
    // The original holds _m, so the hundred additions run from _m_01 to _m_100; the suffix grows
    // to three digits instead of running out at 99.
    EXPECT_EQ(last, QStringLiteral("_m_100"));
}

TEST_F(PersistenceTest, BackgroundSavesSeeAConsistentList)
{
    // Registration on one thread while saves run on the pool: every save
    // writes a list of unique names, and the last one has them all.
    Config config;
    std::atomic<bool> done{false};
    std::thread adder([&] {
        // True as the second argument asks for a save on the pool, here for i = 0, 20, 40, 60 and
        // 80, so pool saves overlap with those of the main thread.
        for (int i = 0; i < 100; ++i)
            config.addProfile(named(QStringLiteral("_d")), i % 20 == 0);
        done = true;
    });
    while (!done)
        config.saveProfiles();
    // The adder can still queue saves until it is joined, so the pool is drained after the join,
    // and the closing save then writes the complete list as the newest copy.
    adder.join();
    QThreadPool::globalInstance()->waitForDone();
    config.saveProfiles();
    SettingsBackup backup(QStringLiteral("profiles"));
    const QStringList names = savedNames(backup.readKey());
    EXPECT_EQ(names.size(), 100);
    EXPECT_EQ(QSet<QString>(names.begin(), names.end()).size(), names.size());
}

TEST_F(PersistenceTest, BackgroundSaveRequestsWhileOneWaitsAreOneSave)
{
    // The first save is held inside its run; every request made meanwhile
    // is covered by one more save, which still sees the whole list.
    struct HeldConfig : Config {
        std::mutex mutex;
        std::condition_variable changed;
        bool release = false;
        int saves = 0;
        void onProfilesSaved() override
        {
            std::unique_lock<std::mutex> lock(mutex);
            // One condition variable serves both directions: it tells the test that the first save
            // has arrived, then holds that save until release is set. Waiting gives up the mutex,
            // which lets the test thread go on.
            if (++saves == 1) {
                changed.notify_all();
                changed.wait(lock, [this] { return release; });
            }
        }
    } config;
    config.addProfile(named(QStringLiteral("_s")), true);
    {
        std::unique_lock<std::mutex> lock(config.mutex);
        // The predicate also covers a save that got here before the wait began, whose notification
        // would otherwise be missed.
        config.changed.wait(lock, [&] { return config.saves == 1; });
    }
    for (int i = 0; i < 200; ++i)
        config.addProfile(named(QStringLiteral("_s")), true);
    {
        // Setting release under the mutex keeps the change from falling between the held save's
        // test of the predicate and its sleep.
        std::lock_guard<std::mutex> lock(config.mutex);
        config.release = true;
    }
    config.changed.notify_all();
    QThreadPool::globalInstance()->waitForDone();
    // The held save counts as one and the 200 requests together as the second, whose list has 1 +
    // 200 = 201 names. The pool is idle by now, so saves can be read without the lock.
    EXPECT_EQ(config.saves, 2);
    SettingsBackup backup(QStringLiteral("profiles"));
    EXPECT_EQ(savedNames(backup.readKey()).size(), 201);
}

TEST_F(PersistenceTest, ViewStatesAreRememberedAndStored)
{
    Config config;
    SourceViewState state;
    state.id = 1042;
    state.phi = 1.25f;
    state.theta = -0.5f;
    state.x = 3;
    state.y = 0.1f;
    state.scale = 2;
    state.up = QVector3D(0, 0, 1);
    config.saveSourceState(state);

    ASSERT_TRUE(config.sourceState(1042));
    EXPECT_EQ(config.sourceState(1042)->phi, 1.25f);
    QSettings s = store();
    s.beginGroup(QStringLiteral("sourceState/1042"));
    // The six keys are phi, theta, x, y, scale and up; the id appears only in the group name.
    EXPECT_EQ(s.childKeys().size(), 6);
    EXPECT_EQ(s.value("phi").toString(), QStringLiteral("1.25"));
    // The float is stored in its short form; widened to double it would read 0.10000000149.
    EXPECT_EQ(s.value("y").toString(), QStringLiteral("0.1"));
    EXPECT_EQ(s.value("scale").toFloat(), 2.0f);
    EXPECT_EQ(s.value("up").toString(), QStringLiteral("0 0 1"));
    s.endGroup();

    // On disk, for the next run (the store is an INI file here).
    QFile onDisk(storeFile());
    ASSERT_TRUE(onDisk.open(QIODevice::ReadOnly));
    const QByteArray text = onDisk.readAll();
    EXPECT_TRUE(text.contains("[sourceState]")) << text.constData();
    EXPECT_TRUE(text.contains("1042\\up=0 0 1")) << text.constData();

    config.removeSourceState(1042);
    EXPECT_FALSE(config.sourceState(1042));
    EXPECT_FALSE(store().childGroups().contains(QStringLiteral("sourceState"))
                 && store().value("sourceState/1042/phi").isValid());
}

TEST_F(PersistenceTest, InterfaceLanguage)
{
    Config config;
    // Nothing is stored yet, so this is the default language.
    EXPECT_EQ(config.currentLanguage(), QStringLiteral("en"));
    config.setCurrentLanguage(QStringLiteral("de"));
    EXPECT_EQ(config.currentLanguage(), QStringLiteral("de"));
    EXPECT_EQ(store().value("App_Params/current_language").toString(), QStringLiteral("de"));
}

TEST_F(PersistenceTest, CorruptVersionNumbersStillNameTheNewestCopy)
{
    // Version numbers damaged in the store (a huge or a garbage value): the
    // copy a save writes must still be the one a reader takes afterwards.
    struct Case {
        const char *name;
        QVariant plain, underscored;
    };
    // Adding one to 2147483647 does not fit an int, and the text converts to 0; neither may leave
    // the freshly written copy looking older than the other.
    const Case cases[] = {
        {"largest int", 2147483647, 5},
        {"largest int on the other copy", 5, 2147483647},
        {"both largest", 2147483647, 2147483647},
        {"text", QStringLiteral("many"), 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            QSettings s(QStringLiteral("Velmora"), QStringLiteral("Vevudize"));
            // The cases share one store, so each starts by clearing it. The inner scope destroys
            // this QSettings, which writes out its changes before Config saves.
            s.clear();
            s.setValue(QStringLiteral("node_versions/profiles"), c.plain);
            s.setValue(QStringLiteral("node_versions/_profiles"), c.underscored);
        }
        Config config;
        config.insertProfile(named(QStringLiteral("_fresh")));
        config.saveProfiles();
        SettingsBackup backup(QStringLiteral("profiles"));
        EXPECT_TRUE(savedNames(backup.readKey()).contains(QStringLiteral("_fresh")));
        // A second save goes through the numbers the first one left behind, so the recovery has to
        // last beyond a single save.
        config.insertProfile(named(QStringLiteral("_later")));
        config.saveProfiles();
        SettingsBackup after(QStringLiteral("profiles"));
        EXPECT_TRUE(savedNames(after.readKey()).contains(QStringLiteral("_later")));
    }
}
