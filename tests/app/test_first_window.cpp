// Starts the real program under the harness's X server, finds its window by
// title and closes it the way a window manager would.
#include "support/TestSupport.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "support/X11Windows.h"

namespace {

using zdtest::windowName;

qint64 windowPid(Display *dpy, Window w)
{
    Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char *data = nullptr;
    qint64 pid = -1;
    if (XGetWindowProperty(dpy, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success
        && data) {
        if (n == 1)
            pid = qint64(*reinterpret_cast<unsigned long *>(data));
        XFree(data);
    }
    return pid;
}

bool isViewable(Display *dpy, Window w)
{
    XWindowAttributes attrs;
    return XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable;
}

// The mapped window of the given process with the given title.
Window findWindow(Display *dpy, Window w, const QString &title, qint64 pid)
{
    if (windowName(dpy, w) == title && windowPid(dpy, w) == pid && isViewable(dpy, w))
        return w;
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n))
        return 0;
    Window found = 0;
    for (unsigned int i = 0; i < n && !found; ++i)
        found = findWindow(dpy, children[i], title, pid);
    if (children)
        XFree(children);
    return found;
}

} // namespace

TEST(ProgramWindow, OpensTitledWindowAndExitsCleanlyWhenClosed)
{
    Display *dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr) << "no X display";

    QProcess program;
    program.setProcessChannelMode(QProcess::MergedChannels);
    // The production flag's line is a debug line: the program is quiet
    // without --verbose.
    program.start(QStringLiteral(ZD_PROGRAM), {QStringLiteral("--verbose")});
    ASSERT_TRUE(program.waitForStarted(5000));

    Window win = 0;
    const bool appeared = zdtest::waitFor(
        [&] {
            win = findWindow(dpy, DefaultRootWindow(dpy), QStringLiteral("Zelvo Desk"), program.processId());
            return win != 0 || program.state() == QProcess::NotRunning;
        },
        30000);
    ASSERT_TRUE(appeared && win) << "no window titled \"Zelvo Desk\"";

    XWindowAttributes attrs;
    ASSERT_TRUE(XGetWindowAttributes(dpy, win, &attrs));
    EXPECT_EQ(attrs.map_state, IsViewable);
    EXPECT_GE(attrs.width, 1200);
    EXPECT_GE(attrs.height, 700);

    zdtest::closeWindow(dpy, win);

    ASSERT_TRUE(program.waitForFinished(15000)) << "program did not exit after its window closed";
    const QString log = QString::fromLocal8Bit(program.readAll());
    std::cout << log.toStdString();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_TRUE(log.contains(QStringLiteral("Server is production")));
    // Every service with a thread stops it when the application quits,
    // before the application object goes.
    EXPECT_FALSE(log.contains(QStringLiteral("QThread: Destroyed while thread is still running")));
    EXPECT_FALSE(log.contains(QStringLiteral("qrc:/qml/"))) << "the root's documents load without warnings";
    XCloseDisplay(dpy);
}
