// The drawer's side of the off-screen strategies: what they ask of the
// player item while they read pictures back.
#include "player/GLDrawer.h"

#include "media/encoder/EncoderController.h"
#include "player/GLItem.h"

bool GLDrawer::viewEncoding() const
{
    return m_item && m_item->viewEncoding();
}

bool GLDrawer::frameEncodingPending() const
{
    return m_item && EncoderController::instance()->encodingRequested();
}
