#pragma once
// sway, as a window manager of X11 windows: it ignores every position that an
// X11 window asks for, centres a floating window on each size it asks for, and
// tiles a window anew each time it is mapped. Windows are placed through its
// IPC socket ($SWAYSOCK) instead, and what it draws around a window (title bar
// and border) is read from its tree.
#include <QByteArray>
#include <QMargins>
#include <QRect>
#include <cstdint>
#include <optional>

namespace sway {

// True when the desktop is sway and its IPC socket answers.
bool Running();

// Runs a command list; true when every command succeeded.
bool Command(const QByteArray &commands);

// An X11 window as sway shows it.
struct View {
    QRect outer;     // title bar and border included
    QMargins frame;  // title bar and border around the window
    bool floating = false;
};
// Empty while sway does not show the window.
std::optional<View> Find(uint32_t window);

// Makes the X11 window float with these outer bounds (title bar and border
// included, as sway draws them for this window now). False while sway does
// not show the window yet.
bool Place(uint32_t window, const QRect &outer);

} // namespace sway
