#include "player/GLItem_ZD.h"

bool GLItem_ZD::startRecord(QString)
{
    return false;
}

void GLItem_ZD::stopRecord() {}

int GLItem_ZD::getCurrentRecordTime()
{
    return 0;
}
