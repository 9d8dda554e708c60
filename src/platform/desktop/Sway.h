#pragma once
// sway's IPC socket ($SWAYSOCK): commands, and X11 windows as sway shows them,
// with what it draws around them (title bar and border), read from its tree.
// SwayPlacement places our windows through it.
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

} // namespace sway
