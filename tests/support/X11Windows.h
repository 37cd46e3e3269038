#pragma once

// Small Xlib helpers of the tests that look at the program's windows from
// outside, the way a window manager or a user's tools see them.

#include <QString>

#include <X11/Xlib.h>

namespace zdtest {

// The window's title as the window manager reads it (_NET_WM_NAME, UTF-8);
// empty when it has none.
inline QString windowName(Display *dpy, Window w)
{
    Atom netWmName = XInternAtom(dpy, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char *data = nullptr;
    QString name;
    if (XGetWindowProperty(dpy, w, netWmName, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success
        && data) {
        name = QString::fromUtf8(reinterpret_cast<char *>(data), int(n));
        XFree(data);
    }
    return name;
}

// Asks the window to close the way a window manager's close button does
// (WM_DELETE_WINDOW).
inline void closeWindow(Display *dpy, Window w)
{
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &ev);
    XFlush(dpy);
}

} // namespace zdtest
