// Head tracking over a scripted runtime.
#include "render/Oculus.h"
#include "support/TestSupport.h"

#include <QSignalSpy>
#include <QStringList>

namespace {

// Feeds scripted results to the head tracker and records the order in which it calls its runtime.
// The list of calls belongs to the test, not to this object, so it can still be read after the
// tracker and its runtime are gone. A working session runs through initialize, create and
// configure, then repeated polls from the event loop, and ends with destroy and shutdown.
class FakeRuntime : public zd::hmd::Runtime {
public:
    struct Script {
        int initResult = 0;
        int createResult = 0;
        unsigned flags = 0x1;
        float q[4] = {0.1f, 0.2f, 0.3f, 0.9f};
    };
    FakeRuntime(Script s, QStringList *calls)
        : m_script(s)
        , m_calls(calls)
    {}
    int initialize() override
    {
        *m_calls << "initialize";
        return m_script.initResult;
    }
    int createHmd(int index, zd::hmd::HmdHandle *hmd) override
    {
        *m_calls << QString("create %1").arg(index);
        // The handle is written only on success, so a tracker that used it after a failed create
        // would be using a value it never received.
        if (m_script.createResult >= 0)
            *hmd = this;
        return m_script.createResult;
    }
    int configureTracking(zd::hmd::HmdHandle, unsigned s, unsigned r) override
    {
        *m_calls << QString("configure 0x%1 %2").arg(s, 0, 16).arg(r);
        return 0;
    }
    // A fixed time lets the tests recognise a poll as "state 12.5", which also proves that this
    // clock value is what reaches trackingState.
    double timeInSeconds() override { return 12.5; }
    zd::hmd::TrackingState trackingState(zd::hmd::HmdHandle, double t) override
    {
        *m_calls << QString("state %1").arg(t);
        zd::hmd::TrackingState st;
        std::copy(m_script.q, m_script.q + 4, st.orientation);
        st.statusFlags = m_script.flags;
        return st;
    }
    void destroyHmd(zd::hmd::HmdHandle) override { *m_calls << "destroy"; }
    void shutdown() override { *m_calls << "shutdown"; }

private:
    Script m_script;
    QStringList *m_calls;
};

} // namespace

TEST(Oculus, WithoutRuntimeStaysSilent)
{
    // Nothing in the search folders on this platform.
    qputenv("LIBOVR_DLL_DIR", QByteArray(ZD_BINARY_DIR));
    EXPECT_EQ(zd::hmd::loadRuntime(), nullptr);
    EXPECT_TRUE(zd::hmd::runtimeSearchFolders().contains(QStringLiteral(ZD_BINARY_DIR)));
    Oculus idle;
    EXPECT_FALSE(idle.isPolling());
    Oculus none(nullptr);
    EXPECT_FALSE(none.isPolling());
    qunsetenv("LIBOVR_DLL_DIR");
}

TEST(Oculus, PollsAndReportsOrientation)
{
    struct Case {
        unsigned flags;
        bool reports;
    };
    // A report needs at least one of the two lowest flag bits: 0x3 has both, while 0x4 has
    // neither.
    for (const Case c : {Case{0x1, true}, Case{0x2, true}, Case{0x3, true}, Case{0x0, false}, Case{0x4, false}}) {
        QStringList calls;
        FakeRuntime::Script script;
        script.flags = c.flags;
        {
            Oculus o(std::make_unique<FakeRuntime>(script, &calls));
            EXPECT_TRUE(o.isPolling());
            EXPECT_EQ(calls.mid(0, 3), QStringList({"initialize", "create 0", "configure 0x70 0"}));
            QSignalSpy spy(&o, &Oculus::orientationUpdated);
            // Three polls at 14 ms.
            ASSERT_TRUE(zdtest::waitFor([&] { return calls.filter("state 12.5").size() >= 3; }, 5000));
            if (c.reports) {
                ASSERT_GE(spy.count(), 1) << c.flags;
                const QQuaternion q = spy.first().first().value<QQuaternion>();
                // The runtime lists the quaternion as x, y, z, w, but QQuaternion takes the scalar
                // first, so 0.9 moves to the front.
                EXPECT_EQ(q, QQuaternion(0.9f, 0.1f, 0.2f, 0.3f));
            } else {
                EXPECT_EQ(spy.count(), 0) << c.flags;
            }
        }
        // Leaving the inner block destroyed the tracker, so its closing calls are now the last two
        // entries.
        EXPECT_EQ(calls.mid(calls.size() - 2), QStringList({"destroy", "shutdown"}));
    }
}

TEST(Oculus, MissingRuntimeOrHeadset)
{
    QStringList calls;
    FakeRuntime::Script noRuntime;
    noRuntime.initResult = -1;
    {
        Oculus o(std::make_unique<FakeRuntime>(noRuntime, &calls));
        EXPECT_FALSE(o.isPolling());
    }
    // A runtime that failed to initialize must not be shut down either.
    EXPECT_EQ(calls, QStringList({"initialize"}));

    calls.clear();
    FakeRuntime::Script noHeadset;
    noHeadset.createResult = -3;
    {
        Oculus o(std::make_unique<FakeRuntime>(noHeadset, &calls));
        EXPECT_FALSE(o.isPolling());
    }
    // Here initialize succeeded, so shutdown is owed, but without a headset there is nothing to
    // configure or destroy.
    EXPECT_EQ(calls, QStringList({"initialize", "create 0", "shutdown"}));
}
