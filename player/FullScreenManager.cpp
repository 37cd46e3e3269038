#include "player/FullScreenManager.h"

#include <QDebug>

FullScreenManager *FullScreenManager::instance()
{
    static FullScreenManager manager;
    return &manager;
}

void FullScreenManager::rememberNormalGeometry()
{
    const QRect r = m_window->geometry();
    m_normalWidth = r.width();
    m_normalHeight = r.height();
    m_normalX = r.x();
    m_normalY = r.y();
    m_normalKnown = true;
}

void FullScreenManager::switchState(void (QWindow::*show)())
{
    // The window changes state in place (the window manager is asked to).
    // Hiding it first and showing it again races with the window manager:
    // it may still handle the unmap when the window is mapped again, and
    // then keeps the window in its old state.
    (m_window->*show)();
}

void FullScreenManager::takeFullScreen()
{
    qDebug() << "void FullScreenManager::takeFullScreen()";
    // Without a window the state is still kept, so the page's toggles and
    // the Escape key stay paired.
    if (!m_window) {
        m_fullScreen = true;
        return;
    }
    // A second call while full screen would otherwise remember the full
    // screen as the normal placement, and the way back would lead nowhere.
    if (!m_fullScreen || !m_normalKnown)
        rememberNormalGeometry();
    switchState(&QWindow::showFullScreen);
    m_fullScreen = true;
}

void FullScreenManager::takeNormalScreen()
{
    if (!m_window) {
        qDebug() << "void FullScreenManager::takeNormalScreen()";
        m_fullScreen = false;
        return;
    }
    // Nothing remembered yet: the window stays where it is.
    if (!m_normalKnown)
        rememberNormalGeometry();
    switchState(&QWindow::showNormal);
    qDebug() << "void FullScreenManager::takeNormalScreen()";
    qDebug() << "setWidth";
    // One request for the whole rectangle: the window manager sees no
    // half-restored placement in between.
    m_window->setGeometry(QRect(m_normalX, m_normalY, m_normalWidth, m_normalHeight));
    m_fullScreen = false;
    qDebug() << "end void FullScreenManager::takeNormalScreen()";
}

void FullScreenManager::hideButton()
{
    if (m_window)
        m_window->setFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    m_buttonsHidden = true;
}

void FullScreenManager::showButton()
{
    if (m_window)
        m_window->setFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint
                           | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint);
    m_buttonsHidden = false;
}
