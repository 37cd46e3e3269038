/*
 * Runs the GoogleTest suite under a QCoreApplication; the block destroys application, then config
 * home, before endProcess gets the result.
 */
#include "EndProcess.h"
#include "PrivateConfigHome.h"
#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    int rc = 0;
    {
        const zdtest::PrivateConfigHome config;
        QCoreApplication app(argc, argv);
        rc = RUN_ALL_TESTS();
    }
    return zdtest::endProcess(rc);
}
