#include "player/GLItem_ZD.h"

bool GLItem_ZD::takeSnapshotZD(QString, bool)
{
    return false;
}

void GLItem_ZD::clearPathSnapShots() {}

void GLItem_ZD::createScreenShotForFile(QString) {}
