#pragma once
// The screen of a wlroots compositor (sway, Hyprland, Wayfire, river), read
// straight from it through its screencopy protocol: no portal, no file, no
// question to the user.
#include <QImage>
#include <QRect>
#include <QString>
#include <memory>

class WlrScreencopy {
public:
    // Null when there is no Wayland compositor to talk to, or it does not offer
    // screencopy.
    static std::unique_ptr<WlrScreencopy> Connect();
    ~WlrScreencopy();
    WlrScreencopy(const WlrScreencopy &) = delete;
    WlrScreencopy &operator=(const WlrScreencopy &) = delete;

    // The pixels of a rectangle of the compositor's layout (logical pixels, as
    // XWayland's root window has them) at the outputs' own resolution: on an
    // output of scale 2 the picture has twice as many pixels each way. Where
    // no output lies the picture is black. Format_RGB32, or a null image with
    // the reason in *error.
    QImage Grab(const QRect &rect, QString *error);

    struct State;

private:
    explicit WlrScreencopy(std::unique_ptr<State> state);
    std::unique_ptr<State> d;
};
