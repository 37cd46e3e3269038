#include "player/GLItem_ZD.h"
#include "player/ListenCameraServer.h"

void GLItem_ZD::connectToLocalHost() {}

void GLItem_ZD::closeServer() {}
