#pragma once

#include <X11/Xlib.h>

#include <iterator>

namespace qmvtest
{

// On a desktop the window manager has made these long before a plug-in opens; the framework's
// window code reads them only if they exist and otherwise asks for property None (BadAtom). Made
// on a test display (Xvfb, which has no window manager) before anything opens a window.
inline void createWindowManagerAtoms(const char* displayName)
{
    const char* names[] = { "WM_PROTOCOLS",
                            "WM_TAKE_FOCUS",
                            "WM_DELETE_WINDOW",
                            "WM_CHANGE_STATE",
                            "WM_STATE",
                            "_NET_WM_PING",
                            "_NET_WM_WINDOW_TYPE",
                            "_NET_WM_WINDOW_TYPE_NORMAL",
                            "_NET_WM_WINDOW_TYPE_COMBO",
                            "_NET_WM_STATE",
                            "_NET_WM_STATE_HIDDEN",
                            "_NET_WM_STATE_FULLSCREEN",
                            "_NET_FRAME_EXTENTS",
                            "_NET_WORKAREA",
                            "_NET_WM_ALLOWED_ACTIONS",
                            "_NET_WM_MOVERESIZE",
                            "_MOTIF_WM_HINTS" };
    auto* display = XOpenDisplay(displayName);
    if (display == nullptr)
        return;
    Atom atoms[std::size(names)];
    XInternAtoms(display, const_cast<char**>(names), static_cast<int>(std::size(names)), False, atoms);
    XSync(display, False);
    XCloseDisplay(display);
}

} // namespace qmvtest
