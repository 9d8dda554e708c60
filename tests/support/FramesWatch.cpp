/*
 * Keeps a model of the window tree above the watched clients and updates it from X events on a
 * connection of its own. The constructor records the clients, their ancestors and frame extents;
 * events are then taken only inside whenHidden and waitHidden, in the order the server sent them.
 * When a client is unmapped, its outer bounds are computed from the model at that point and
 * stored.
 */
#include "FramesWatch.h"
#include "XServer.h"
#include "base/Xcb.h"

#include <QTest>
#include <algorithm>

namespace kt {

using xcb::Reply;

FramesWatch::FramesWatch(const QList<xcb_window_t> &clients) : m_clients(clients)
{
    m_c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(m_c))
        return;
    m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
    // One picture of the tree, then its changes in order.
    xcb_grab_server(m_c);
    // During the grab no other client can change the tree, so no change slips in between reading a
    // window and listening to it.
    const uint32_t substructure = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(m_c, m_root, XCB_CW_EVENT_MASK, &substructure);
    for (xcb_window_t client : clients) {
        const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(m_c, client, XCB_CW_EVENT_MASK, &events);
        m_extents[client] = xCardinals(m_c, client, "_NET_FRAME_EXTENTS");
        follow(client);
    }
    xcb_ungrab_server(m_c);
    xcb_flush(m_c);
}

FramesWatch::~FramesWatch()
{
    xcb_disconnect(m_c);
}

void FramesWatch::follow(xcb_window_t window)
{
    // Stops at a window already known, so after a reparenting only new ancestors are added. A
    // window that is gone gives no reply and ends the walk.
    while (window && window != m_root && !m_nodes.contains(window)) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(m_c, xcb_query_tree(m_c, window), nullptr));
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, window), nullptr));
        if (!tree || !g)
            return;
        m_nodes[window] = {tree->parent, QRect(g->x, g->y, g->width, g->height), g->border_width};
        // its children's moves: the frame's own are the root's news
        const uint32_t substructure = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        if (tree->parent != m_root)
            xcb_change_window_attributes(m_c, tree->parent, XCB_CW_EVENT_MASK, &substructure);
        window = tree->parent;
    }
}

void FramesWatch::take(const xcb_generic_event_t *event)
{
    // Sent events carry the bit 0x80 in response_type and so match no case.
    switch (event->response_type) { // the window manager's own notes to the client (sent) change nothing
    case XCB_CONFIGURE_NOTIFY: {
        auto *e = reinterpret_cast<const xcb_configure_notify_event_t *>(event);
        if (m_nodes.contains(e->window)) {
            m_nodes[e->window].geometry = QRect(e->x, e->y, e->width, e->height);
            m_nodes[e->window].border = e->border_width;
        }
        break;
    }
    case XCB_REPARENT_NOTIFY: {
        auto *e = reinterpret_cast<const xcb_reparent_notify_event_t *>(event);
        if (m_nodes.contains(e->window)) {
            m_nodes[e->window].parent = e->parent;
            // The event brings a new position but no size, so only the corner moves.
            m_nodes[e->window].geometry.moveTo(e->x, e->y);
            follow(e->parent);
        }
        break;
    }
    case XCB_UNMAP_NOTIFY: {
        auto *e = reinterpret_cast<const xcb_unmap_notify_event_t *>(event);
        // An unmapping can arrive twice, through the client and through its parent; only the
        // client's own counts. A later one overwrites the stored bounds.
        if (m_clients.contains(e->window) && e->event == e->window)
            m_hidden[e->window] = outer(e->window);
        break;
    }
    case XCB_PROPERTY_NOTIFY: {
        auto *e = reinterpret_cast<const xcb_property_notify_event_t *>(event);
        if (m_clients.contains(e->window) && e->atom == xcb::Intern(m_c, "_NET_FRAME_EXTENTS"))
            m_extents[e->window] = xCardinals(m_c, e->window, "_NET_FRAME_EXTENTS");
        break;
    }
    default:
        break;
    }
}

void FramesWatch::takeEvents()
{
    if (!m_c)
        return;
    while (xcb_generic_event_t *e = xcb_poll_for_event(m_c)) {
        Reply<xcb_generic_event_t> event(e);
        take(e);
    }
}

QRect FramesWatch::outer(xcb_window_t client) const
{
    // the client's origin on the root, through its ancestors' places
    QPoint origin;
    xcb_window_t topLevel = client;
    for (xcb_window_t w = client; w && w != m_root && m_nodes.contains(w); w = m_nodes[w].parent) {
        const Node &n = m_nodes[w];
        // A window's x and y are those of its border's outer corner, so each level adds its border
        // to reach the inside.
        origin += n.geometry.topLeft() + QPoint(n.border, n.border);
        topLevel = w;
    }
    const QList<uint32_t> e = m_extents.value(client);
    // Left, right, top, bottom. A frame at 100, 50 with a client at 4, 20 in it puts the origin at
    // 104, 70; with a size of 300 x 200 and extents 4, 4, 20, 4 the result is 100, 50 308 x 224.
    if (e.size() == 4) {
        const QRect c(origin, m_nodes.value(client).geometry.size());
        return c.adjusted(-int(e[0]), -int(e[2]), int(e[1]), int(e[3]));
    }
    // Without extents the topmost known window counts, with its border on both sides: 300 wide and
    // a border of 2 make 304.
    const Node &top = m_nodes[topLevel];
    return QRect(top.geometry.topLeft(), top.geometry.size() + QSize(2 * top.border, 2 * top.border));
}

QRect FramesWatch::whenHidden(xcb_window_t client)
{
    takeEvents();
    return m_hidden.value(client);
}

bool FramesWatch::waitHidden(int timeoutMs)
{
    return QTest::qWaitFor([&] {
        // Taken anew at each check, since the events wait on this private connection, which Qt's
        // event loop does not read.
        takeEvents();
        return std::all_of(m_clients.begin(), m_clients.end(), [&](xcb_window_t c) { return m_hidden.contains(c); });
    }, timeoutMs);
}

} // namespace kt
