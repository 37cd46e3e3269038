#include "EndProcess.h"
#include "PrivateConfigHome.h"
#include <QApplication>
#include <QSurfaceFormat>
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#endif

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests happens without a display; only running them needs one.
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    QSurfaceFormat fmt = QSurfaceFormat::defaultFormat();
    fmt.setProfile(QSurfaceFormat::CompatibilityProfile);
    QSurfaceFormat::setDefaultFormat(fmt);
#if defined(__SANITIZE_ADDRESS__)
    // The GL driver is unloaded when the last context goes, before the leak
    // check runs at exit: its own one-time allocations would then show as
    // leaks of an unknown module, which no suppression can name. Kept
    // loaded, they are recognised (scripts/lsan.supp).
    for (const char *driver : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
        dlopen(driver, RTLD_NOW | RTLD_NODELETE);
#endif
    int rc = 0;
    {
        const zdtest::PrivateConfigHome config;
        QApplication app(argc, argv);
        rc = RUN_ALL_TESTS();
    }
    return zdtest::endProcess(rc);
}
