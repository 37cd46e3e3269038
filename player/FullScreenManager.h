#pragma once

#include <QObject>
#include <QPointer>
#include <QWindow>

// Switches the program's main window between full screen and its normal
// placement for the player page, remembering the normal placement in
// between, and can reduce the title bar's buttons to the close button. QML
// reaches it as "full_screen_manager".
class FullScreenManager : public QObject {
    Q_OBJECT
public:
    // The one instance of the process, made on the first call.
    static FullScreenManager *instance();

    // The registration code hands over the main window before any QML runs.
    void setWindow(QWindow *window) { m_window = window; }
    QWindow *window() const { return m_window; }

    Q_INVOKABLE void takeFullScreen();
    Q_INVOKABLE void takeNormalScreen();
    Q_INVOKABLE void hideButton();
    Q_INVOKABLE void showButton();
    Q_INVOKABLE bool isFullScreen() const { return m_fullScreen; }
    Q_INVOKABLE bool buttonsIsHidden() const { return m_buttonsHidden; }

private:
    FullScreenManager() = default;
    void rememberNormalGeometry();
    void switchState(void (QWindow::*show)());

    // ---- GUI thread ----
    // Guarded: the window may go before the process-wide instance does.
    QPointer<QWindow> m_window;
    // The window's client rectangle before full screen.
    int m_normalWidth = 0;
    int m_normalHeight = 0;
    int m_normalX = 0;
    int m_normalY = 0;
    bool m_normalKnown = false;
    bool m_fullScreen = false;
    bool m_buttonsHidden = false;
};
