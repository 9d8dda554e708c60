#pragma once
#include "WaitTimeout.h"

#include <QHash>
#include <QList>
#include <QRect>
#include <xcb/xcb.h>

namespace kt {

// Follows windows' outer bounds (as xOuter reads them) through the server's
// events from its start on, and keeps them as they were at the moment each
// window was unmapped: the last the screen showed of it, whatever moved it
// after it was looked at, and whatever the window manager does once it has
// let go of it.
class FramesWatch {
public:
    explicit FramesWatch(const QList<xcb_window_t> &clients);
    ~FramesWatch();
    FramesWatch(const FramesWatch &) = delete;
    FramesWatch &operator=(const FramesWatch &) = delete;
    // The bounds the client had as it was unmapped; null while it has not
    // been since the watch began. Takes the events that have come so far.
    QRect whenHidden(xcb_window_t client);
    // Waits until all of them have been unmapped; false on timeout.
    bool waitHidden(int timeoutMs = WaitTimeoutMs);

private:
    struct Node {
        xcb_window_t parent = 0;
        QRect geometry; // in the parent, border excluded
        int border = 0;
    };
    void follow(xcb_window_t window); // learns it and its ancestors, listening to them
    void take(const xcb_generic_event_t *event);
    void takeEvents();
    QRect outer(xcb_window_t client) const;

    xcb_connection_t *m_c = nullptr;
    xcb_window_t m_root = 0;
    QList<xcb_window_t> m_clients;
    QHash<xcb_window_t, Node> m_nodes;
    QHash<xcb_window_t, QList<uint32_t>> m_extents;
    QHash<xcb_window_t, QRect> m_hidden;
};

} // namespace kt
