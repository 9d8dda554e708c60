#pragma once
// sway's IPC socket ($SWAYSOCK): commands, and X11 windows as sway shows them,
// with what it draws around them (title bar and border), read from its tree.
// SwayPlacement places our windows through it.
#include <QByteArray>
#include <QMargins>
#include <QRect>
#include <QSize>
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
    QSize content;   // the window's size inside them
    bool floating = false;
};
// Empty while sway does not show the window.
std::optional<View> Find(uint32_t window);

// sway's X11 window manager deals with what our windows ask of the X server
// in its own time, after IPC commands that came later, and it centres a
// floating window anew on every size or place that the window asks for. It
// answers a question about its manager selection in the order of those
// requests: once it has answered the question of AskX11(), it has dealt with
// everything our windows asked before it.
uint64_t AskX11();
bool AnsweredX11(uint64_t question);

} // namespace sway
