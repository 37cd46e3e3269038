/*
 * Runs the GoogleTest suite under a QApplication, or just lists the tests and returns.
 */
#include "EndProcess.h"
#include "PrivateConfigHome.h"
#include "platform/memory/LeakCheck.h"
#include <QApplication>
#include <QSurfaceFormat>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests happens without a display; only running them needs one.
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    // Set before the application exists, so that windows and contexts given no format of their own
    // ask for a compatibility profile.
    QSurfaceFormat fmt = QSurfaceFormat::defaultFormat();
    fmt.setProfile(QSurfaceFormat::CompatibilityProfile);
    QSurfaceFormat::setDefaultFormat(fmt);
    zd::platform::keepGlDriverLoaded();
    int rc = 0;
    {
        const zdtest::PrivateConfigHome config;
        QApplication app(argc, argv);
        rc = RUN_ALL_TESTS();
    }
    return zdtest::endProcess(rc);
}
