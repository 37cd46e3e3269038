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

} // namespace zdtest
