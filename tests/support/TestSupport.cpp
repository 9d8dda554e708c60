/*
 * Lets a test see and drive windows from outside, as another X client and through tools such as
 * xdotool, xclip and tesseract. The plain X queries share one connection and ask the server anew
 * on each call, while FramesWatch, xPing and windowManagerThrough listen for events on connections
 * of their own. Waiting builds up in layers: windowManagerSynced and xPing make xSettled, which
 * atRest needs before answerBoxes describes and answers a modal box. SessionBus puts its address
 * into the environment, so it has to exist before this process first uses the session bus and
 * before children that need it are started.
 */
#include "TestSupport.h"
#include "base/Xcb.h"
#include "base/X11.h"
#include "forms/TTimer.h"
#include "desktop/TitleBars.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kt {

namespace {
using xcb::Reply;

// A connection of our own, as another client would have.
xcb_connection_t *conn()
{
    // Opened on the first call and kept until the process ends; what is made on it, such as the
    // probe window of windowManagerSynced, lives as long.
    static xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    return c;
}
xcb_window_t root()
{
    // The root of the display's first screen, which setRootPicture, xScreenSize and compositing
    // take as well.
    return xcb_setup_roots_iterator(xcb_get_setup(conn())).data->root;
}
xcb_atom_t atomOf(const char *name)
{
    return xcb::Intern(conn(), name);
}
// A message about a window to the window manager, as the EWMH asks for it.
void toWindowManager(xcb_window_t window, const char *type, std::initializer_list<uint32_t> data)
{
    xcb_client_message_event_t ev;
    // Zeroed first, so that data words the caller leaves out go out as 0. The event has room for
    // five words, which is the most a caller may pass.
    std::memset(&ev, 0, sizeof ev);
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = atomOf(type);
    std::copy(data.begin(), data.end(), ev.data.data32);
    // Sent to the root with the substructure masks: the window manager holds the redirect there,
    // so the message reaches it although ev.window names another window.
    xcb_send_event(conn(), 0, root(), XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char *>(&ev));
    xcb_flush(conn());
}
} // namespace

int markerWidth()
{
    // Never less than 112: a title width of 90 gives 112, one of 130 gives 130.
    return std::max(112, wm::TitleWidth());
}

QRect designedRegion()
{
    // A QRect made of two points includes both of them, hence the -1 at the far corner. With a
    // marker 112 wide it runs from 217,252 to 490,360, which is 274 x 109.
    return QRect(QPoint(217, 252), QPoint(379 + markerWidth() - 1, 334 + 27 - 1));
}

bool ticking(const TTimer *timer)
{
    // The timer's clock is its one QTimer child.
    const QTimer *clock = timer->findChild<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
    // qFatal ends the process, so the clock is not null below. An interval of 0 counts as not
    // ticking even if the QTimer is active.
    if (!clock)
        qFatal("%s has no clock of its own to look at", qPrintable(timer->objectName()));
    return timer->Interval() != 0 && clock->isActive();
}

// Reads everything while the box is still open, because the responder may destroy it. Text, icon
// and buttons are filled for a QMessageBox only; for other dialogs the icon keeps its -1. Button
// texts keep their '&', which clickButton leaves out when it compares.
static Box describe(QWidget *w)
{
    Box b;
    b.seen = true;
    b.title = w->windowTitle();
    b.frame = xFrame(xcb_window_t(w->winId())); // where the window manager put it
    b.className = QString::fromLatin1(w->metaObject()->className());
    b.window = xcb_window_t(w->winId());
    b.stacking = xStacking();
    if (auto *box = qobject_cast<QMessageBox *>(w)) {
        b.text = box->text();
        b.icon = box->icon();
        for (QAbstractButton *button : box->buttons())
            b.buttons << button->text();
    }
    return b;
}

bool Box::inFrontOf(const QList<QWidget *> &windows) const
{
    // The list runs from bottom to top, so a higher index lies in front. With a stacking of 7, 9,
    // 5 the box 9 is in front of 7 but not of 5. A box missing from the list is never in front;
    // one of our windows missing there has index -1 and does not count against the box.
    const qsizetype own = stacking.indexOf(window);
    if (own < 0)
        return false;
    for (QWidget *w : windows)
        if (stacking.indexOf(xcb_window_t(w->winId())) > own)
            return false;
    return true;
}

std::function<void(QWidget *)> clickButton(const QString &text)
{
    // The text is captured by value, since the responder runs long after the caller's string may
    // be gone.
    return [text](QWidget *w) {
        // The search goes through all descendants, as a message box keeps its buttons inside a
        // button box. A button "&Ja" is found by the text "Ja".
        for (QAbstractButton *button : w->findChildren<QAbstractButton *>())
            if (button->text().remove(QLatin1Char('&')) == text) {
                button->click();
                return;
            }
        QFAIL(qPrintable(QStringLiteral("no button %1 in %2 \"%3\"").arg(text, QString::fromLatin1(w->metaObject()->className()), w->windowTitle())));
    };
}

static void closeDefault(QWidget *w)
{
    // A message box is left by its first button, so that the action gets a real answer from it.
    // One without buttons is a QDialog still and is rejected below; a window that is no dialog is
    // closed.
    if (auto *box = qobject_cast<QMessageBox *>(w)) {
        if (!box->buttons().isEmpty()) {
            box->buttons().first()->click();
            return;
        }
    }
    if (auto *dialog = qobject_cast<QDialog *>(w))
        dialog->reject();
    else
        w->close();
}

// Whether a window manager runs that frames windows and answers questions
// about frames: then a box is described once it is framed and at rest.
static bool framingWindowManager()
{
    const QList<uint32_t> supported = xCardinals(root(), "_NET_SUPPORTED", "ATOM");
    // Both conditions count: without an answer to frame requests windowManagerSynced would run
    // into its timeout at every look at a box.
    return !xCardinals(root(), "_NET_SUPPORTING_WM_CHECK", "WINDOW").isEmpty()
           && supported.contains(atomOf("_NET_REQUEST_FRAME_EXTENTS"));
}

// Whether the box has come to rest: every frame announcement is out (openbox
// may send a second one late), the box has handled them (and moved itself if
// it would), and the window manager has carried out that move.
static bool atRest(xcb_window_t box)
{
    const QRect before = xFrame(box);
    // The operands run from left to right: first the window manager and the box work off what is
    // pending, then the window manager carries out what the box asked for meanwhile, and only then
    // is the place read again and compared.
    return xSettled(box) && windowManagerSynced() && xFrame(box) == before;
}

// The action may block in a dialog's own event loop, so the boxes are handled from a timer, which
// that loop serves too. A box is looked at on every tick until it is visible, exposed and at rest;
// then it is described, and its responder is queued. Boxes that appear after the action has
// returned are not answered.
QList<Box> answerBoxes(const std::function<void()> &action,
                       QList<std::function<void(QWidget *)>> responders, int timeoutMs)
{
    auto seen = std::make_shared<QList<Box>>();
    // A QPointer turns null when its box is destroyed, so a later box that happens to get the same
    // address is not taken for one already handled.
    auto handled = std::make_shared<QList<QPointer<QWidget>>>();
    const bool framing = framingWindowManager();
    QTimer poll;
    poll.setInterval(10);
    QElapsedTimer clock, shownSince;
    // This clock runs from the start of the action and serves only ticks without a visible active
    // modal box; shownSince times each box by itself.
    clock.start();
    QObject::connect(&poll, &QTimer::timeout, [&, seen, handled] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible()) {
            if (clock.elapsed() > timeoutMs) // never leave a test hanging in a box
                for (QWidget *w : QApplication::topLevelWidgets())
                    if (w->isVisible() && w->isModal())
                        closeDefault(w);
            return;
        }
        for (const auto &p : *handled)
            if (p == modal)
                return;
        // laid out, mapped and exposed
        if (!modal->windowHandle() || !modal->windowHandle()->isExposed() || modal->width() < 10)
            return;
        // Started at the first tick that finds the box exposed, and invalidated once it is dealt
        // with, so the next box gets the full limit again.
        if (!shownSince.isValid())
            shownSince.start();
        // framed where the window manager frames, and at rest; a box that never
        // gets there is still answered once the limit is up, as it then stands
        const xcb_window_t window = xcb_window_t(modal->winId());
        // The extents are asked for first: a box that has not been framed yet is put off without
        // the round trips of atRest.
        if (framing && shownSince.elapsed() < timeoutMs
            && (xCardinals(window, "_NET_FRAME_EXTENTS").size() != 4 || !atRest(window)))
            return;
        shownSince.invalidate();
        // Noted before the response runs, so that ticks during a slow response or a closing box do
        // not answer it a second time.
        handled->append(modal);
        seen->append(describe(modal));
        // Responders are used up in the order given. With two of them and three boxes, the third
        // box is closed by closeDefault.
        auto respond = responders.isEmpty() ? std::function<void(QWidget *)>(closeDefault) : responders.takeFirst();
        // Queued instead of called here, so this tick has returned by the time the response runs
        // and a further box that it opens can be polled for. With the box as context the call is
        // dropped if the box is destroyed first.
        QTimer::singleShot(0, modal, [respond, modal] { respond(modal); });
    });
    poll.start();
    action();
    poll.stop();
    return *seen;
}

Box answerBox(const std::function<void()> &action, std::function<void(QWidget *)> responder)
{
    QList<std::function<void(QWidget *)>> r;
    // An empty function must not get into the list, as calling it would throw; without a responder
    // closeDefault does the work.
    if (responder)
        r << responder;
    const QList<Box> boxes = answerBoxes(action, r);
    // Only the first box is given back, though later ones were closed as well. If none came up,
    // the result is a Box whose seen is false.
    return boxes.isEmpty() ? Box() : boxes.first();
}

// Blocks without running an event loop, so a window of this process cannot react while the other
// program runs. After a timeout the output so far is returned, and the exit code is -1 because a
// killed process did not exit normally.
QString run(const QString &program, const QStringList &args, int timeoutMs, int *exitCode)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        // Waits for the end of the killed process as well, so that p is not destroyed while it
        // still runs and its last output has been collected.
        p.waitForFinished(WaitTimeoutMs);
    }
    if (exitCode)
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The connection is a parameter because FramesWatch reads through its own, within its grab of the
// server. A property that is missing, of another type or not of 32-bit items gives an empty list,
// so callers cannot tell these cases apart.
static QList<uint32_t> xcCardinals(xcb_connection_t *c, xcb_window_t w, const char *property,
                                   const char *type = "CARDINAL")
{
    QList<uint32_t> values;
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c, xcb_get_property(c, 0, w, xcb::Intern(c, property), xcb::Intern(c, type), 0, 4096), nullptr));
    if (!r || r->format != 32)
        return values;
    auto *v = static_cast<const uint32_t *>(xcb_get_property_value(r.get()));
    // The length comes in bytes: 16 bytes are 4 values.
    for (int i = 0; i < xcb_get_property_value_length(r.get()) / 4; ++i)
        values << v[i];
    return values;
}

QList<uint32_t> xCardinals(xcb_window_t w, const char *property, const char *type)
{
    return xcCardinals(conn(), w, property, type);
}

void setRootPicture(const QImage &picture)
{
    xcb_connection_t *c = conn();
    xcb_screen_t *s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // Screens deeper than 16 bits take 4 bytes a pixel, others 2. The image format has to match
    // the root's depth, since the rows go to the server as they lie in memory.
    const bool deep = s->root_depth > 16;
    const QImage img = picture.convertToFormat(s->root_depth == 30 ? QImage::Format_RGB30
                                               : deep              ? QImage::Format_RGB32
                                                                   : QImage::Format_RGB16);
    const int w = img.width(), h = img.height(), bytes = deep ? 4 : 2;
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    // A background pixmap must have the depth of its window, hence the root's depth here.
    xcb_create_pixmap(c, s->root_depth, pixmap, s->root, uint16_t(w), uint16_t(h));
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, pixmap, 0, nullptr);
    for (int y = 0; y < h; ++y) // a row per request stays below any request size limit
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, uint16_t(w), 1, 0, int16_t(y), 0, s->root_depth,
                      uint32_t(w * bytes), img.constScanLine(y));
    xcb_change_window_attributes(c, s->root, XCB_CW_BACK_PIXMAP, &pixmap);
    // A width and height of 0 reach to the window's far edges, so the whole root is painted with
    // the new background. Setting the background alone would not change what is on the screen.
    xcb_clear_area(c, 0, s->root, 0, 0, 0, 0);
    xcb_free_gc(c, gc);
    // The server keeps the pixmap for as long as it is a window's background; only our name for it
    // goes.
    xcb_free_pixmap(c, pixmap);
    // The server handles a connection's requests in order, so this reply means that the picture is
    // up when the function returns.
    Reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); // done
}

QRect xFrame(xcb_window_t client)
{
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn(), xcb_get_geometry(conn(), client), nullptr));
    Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(
        conn(), xcb_translate_coordinates(conn(), client, root(), 0, 0), nullptr));
    // The window may have been destroyed in the meantime; a null rectangle says so.
    if (!g || !t)
        return {};
    // The extents come as left, right, top, bottom. A client of 300 x 200 at 105,130 with extents
    // 5, 5, 25, 5 gives 100,105 310x230. Without the property each value is 0, and the result is
    // the bare client area.
    const QList<uint32_t> e = xCardinals(client, "_NET_FRAME_EXTENTS");
    const int l = e.value(0), r = e.value(1), top = e.value(2), b = e.value(3);
    return QRect(t->dst_x - l, t->dst_y - top, g->width + l + r, g->height + top + b);
}

// Climbs to the ancestor right below the root and gives the bounds of that window, whatever
// extents are announced. A window that vanishes on the way gives a null rectangle.
QRect xOnScreen(xcb_window_t client)
{
    xcb_window_t holder = client;
    for (;;) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn(), xcb_query_tree(conn(), holder), nullptr));
        if (!tree)
            return {};
        if (tree->parent == tree->root)
            break;
        holder = tree->parent;
    }
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn(), xcb_get_geometry(conn(), holder), nullptr));
    if (!g)
        return {};
    // X places a window by the outer corner of its border while its size leaves the border out, so
    // only the size has to grow.
    const int border = 2 * g->border_width;
    return QRect(g->x, g->y, g->width + border, g->height + border);
}

bool xViewable(xcb_window_t client)
{
    Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(conn(), xcb_get_window_attributes(conn(), client), nullptr));
    // Viewable means that the window and all its ancestors are mapped: a mapped client inside an
    // unmapped frame does not count.
    return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
}

QList<uint32_t> xFrameExtents(xcb_window_t client)
{
    return xCardinals(client, "_NET_FRAME_EXTENTS");
}

// The ancestor of a window right below the root: the window manager's frame, or the window itself.
static xcb_window_t topLevel(xcb_window_t w)
{
    // The loop ends at the child of the root, or at the root itself, which has no parent. XCB_NONE
    // means that a window was gone before its parent could be asked for.
    for (;;) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn(), xcb_query_tree(conn(), w), nullptr));
        if (!tree)
            return XCB_NONE;
        if (tree->parent == tree->root || tree->parent == XCB_NONE)
            return w;
        w = tree->parent;
    }
}

// The root's children, bottom to top.
static QList<xcb_window_t> rootChildren()
{
    QList<xcb_window_t> list;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn(), xcb_query_tree(conn(), root()), nullptr));
    if (!tree)
        return list;
    // The children lie inside the reply, so tree has to live until the loop is done.
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
        list << children[i];
    return list;
}

QRect xFrameWindow(xcb_window_t client)
{
    // the ancestor right below the root: the window manager's frame
    xcb_window_t w = client;
    for (;;) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn(), xcb_query_tree(conn(), w), nullptr));
        if (!tree)
            return {};
        if (tree->parent == tree->root || tree->parent == XCB_NONE)
            break;
        w = tree->parent;
    }
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn(), xcb_get_geometry(conn(), w), nullptr));
    if (!g)
        return {};
    // These are the bounds of the frame window itself, including parts that it does not draw.
    // Where they differ from xOuter the frame has an invisible border, which the two button checks
    // look for.
    return QRect(g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width);
}

FramesWatch::FramesWatch(const QList<xcb_window_t> &clients) : m_clients(clients)
{
    // A connection of its own, so that the events chosen here go into a queue that nobody else
    // reads.
    m_c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(m_c))
        return;
    m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
    // One picture of the tree, then its changes in order.
    xcb_grab_server(m_c);
    // Events are asked for and the first state is read within the grab, so no other client can
    // change a window between the two: each later change comes as an event.
    const uint32_t substructure = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(m_c, m_root, XCB_CW_EVENT_MASK, &substructure);
    for (xcb_window_t client : clients) {
        // The client's own structure events tell of its unmapping, the property events of new
        // frame extents.
        const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(m_c, client, XCB_CW_EVENT_MASK, &events);
        m_extents[client] = xcCardinals(m_c, client, "_NET_FRAME_EXTENTS");
        follow(client);
    }
    xcb_ungrab_server(m_c);
    // Without the flush the release might stay in our buffer, and every other client would go on
    // waiting for the server.
    xcb_flush(m_c);
}

FramesWatch::~FramesWatch()
{
    xcb_disconnect(m_c);
}

void FramesWatch::follow(xcb_window_t window)
{
    // Records the chain from the window up to the root. For a client in a frame that is the client
    // with the frame as its parent, then the frame with the root as its parent. It stops at a
    // window already known, whose ancestors were recorded with it, and at one that is gone.
    while (window && window != m_root && !m_nodes.contains(window)) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(m_c, xcb_query_tree(m_c, window), nullptr));
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, window), nullptr));
        if (!tree || !g)
            return;
        // The place is relative to the parent, as the server gives it; outer() adds the places up.
        m_nodes[window] = {tree->parent, QRect(g->x, g->y, g->width, g->height), g->border_width};
        // its children's moves: the frame's own are the root's news
        const uint32_t substructure = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        // The root's substructure events were asked for in the constructor already.
        if (tree->parent != m_root)
            xcb_change_window_attributes(m_c, tree->parent, XCB_CW_EVENT_MASK, &substructure);
        window = tree->parent;
    }
}

void FramesWatch::take(const xcb_generic_event_t *event)
{
    // An event sent by a client has the top bit of its type set and so matches no case here. A
    // window manager's sent ConfigureNotify gives the place on the root, which would spoil
    // geometries that are kept relative to the parent.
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
            // The event carries a new place but no size, so the size recorded before is kept.
            m_nodes[e->window].geometry.moveTo(e->x, e->y);
            // The new parent is often a frame made just now; it is recorded with its ancestors so
            // that outer() finds a whole chain.
            follow(e->parent);
        }
        break;
    }
    case XCB_UNMAP_NOTIFY: {
        auto *e = reinterpret_cast<const xcb_unmap_notify_event_t *>(event);
        // An unmapping is told twice, to the window itself and to its parent; only the first kind
        // is taken. As events are worked off in order, the recorded places are those from just
        // before the client went. If it is hidden again later, the newer bounds replace these.
        if (m_clients.contains(e->window) && e->event == e->window)
            m_hidden[e->window] = outer(e->window);
        break;
    }
    case XCB_PROPERTY_NOTIFY: {
        auto *e = reinterpret_cast<const xcb_property_notify_event_t *>(event);
        // The event names only the property, so its value is fetched. After a deletion the list is
        // empty, and outer() falls back to the frame window's bounds.
        if (m_clients.contains(e->window) && e->atom == xcb::Intern(m_c, "_NET_FRAME_EXTENTS"))
            m_extents[e->window] = xcCardinals(m_c, e->window, "_NET_FRAME_EXTENTS");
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
    // With a frame at 100,80 with border 1 and the client in it at 5,25 without one, the origin is
    // 106,106. The last window reached is the top-level one, used below when no extents are known.
    for (xcb_window_t w = client; w && w != m_root && m_nodes.contains(w); w = m_nodes[w].parent) {
        const Node &n = m_nodes[w];
        origin += n.geometry.topLeft() + QPoint(n.border, n.border);
        topLevel = w;
    }
    const QList<uint32_t> e = m_extents.value(client);
    if (e.size() == 4) {
        const QRect c(origin, m_nodes.value(client).geometry.size());
        // Continuing with a client of 300 x 200 and extents 5, 5, 25, 5: 101,81 310x230. The
        // extents come as left, right, top, bottom, while adjusted() takes left, top, right,
        // bottom.
        return c.adjusted(-int(e[0]), -int(e[2]), int(e[1]), int(e[3]));
    }
    const Node &top = m_nodes[topLevel];
    return QRect(top.geometry.topLeft(), top.geometry.size() + QSize(2 * top.border, 2 * top.border));
}

QRect FramesWatch::whenHidden(xcb_window_t client)
{
    // Reads the pending events first, so a hiding that the server has already told of is counted.
    // A client not hidden so far gives a null rectangle.
    takeEvents();
    return m_hidden.value(client);
}

bool FramesWatch::waitHidden(int timeoutMs)
{
    // The wait runs Qt's event loop, so windows of this process can go on hiding. Without any
    // clients it succeeds at once.
    return QTest::qWaitFor([&] {
        takeEvents();
        return std::all_of(m_clients.begin(), m_clients.end(), [&](xcb_window_t c) { return m_hidden.contains(c); });
    }, timeoutMs);
}

QRect xOuter(xcb_window_t client)
{
    // Without four announced extents xFrame would give only the client area, so the frame window's
    // bounds stand in for it.
    return xFrameExtents(client).size() == 4 ? xFrame(client) : xFrameWindow(client);
}

QRect xClient(xcb_window_t client)
{
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn(), xcb_get_geometry(conn(), client), nullptr));
    Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(
        conn(), xcb_translate_coordinates(conn(), client, root(), 0, 0), nullptr));
    if (!g || !t)
        return {};
    // The place is translated to the root, because the geometry reply gives it relative to the
    // parent, often a frame.
    return QRect(t->dst_x, t->dst_y, g->width, g->height);
}

QSize xScreenSize()
{
    const xcb_screen_t *s = xcb_setup_roots_iterator(xcb_get_setup(conn())).data;
    return QSize(s->width_in_pixels, s->height_in_pixels);
}

QImage xGrabRoot(const QRect &rect)
{
    // The server refuses an area that reaches off the root, so it is cut first. The picture then
    // starts at the corner of the cut area: a rectangle at -10,0 of 100x50 gives a picture of
    // 90x50.
    const QRect r = rect & QRect(QPoint(0, 0), xScreenSize());
    QImage img(r.size(), QImage::Format_RGB32);
    if (r.isEmpty())
        return img;
    // a band of rows per request stays below any reply size limit
    const int band = std::max(1, 65536 / r.width());
    // At a width of 1920 a band has 34 rows, which makes 261120 bytes; the last band takes the
    // rows that are left.
    for (int y = 0; y < r.height(); y += band) {
        const int h = std::min(band, r.height() - y);
        Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
            conn(), xcb_get_image(conn(), XCB_IMAGE_FORMAT_Z_PIXMAP, root(), int16_t(r.x()), int16_t(r.y() + y),
                                  uint16_t(r.width()), uint16_t(h), ~0u), nullptr));
        // Only depths 24 and 32 come in the four bytes a pixel that the copy below expects. Other
        // depths, or a failed request, give a null image.
        if (!reply || (reply->depth != 24 && reply->depth != 32))
            return {};
        const uint8_t *data = xcb_get_image_data(reply.get());
        // The row length is taken from the reply, so padding at the end of a row does not shift
        // the next one.
        const int stride = xcb_get_image_data_length(reply.get()) / h;
        for (int row = 0; row < h; ++row)
            std::memcpy(img.scanLine(y + row), data + row * stride, size_t(r.width()) * 4);
    }
    return img;
}

QString windowManagerName()
{
    // The window named here belongs to the window manager and carries its name. No such window
    // gives an empty name.
    const xcb_window_t check = xCardinals(root(), "_NET_SUPPORTING_WM_CHECK", "WINDOW").value(0);
    if (!check)
        return {};
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        conn(), xcb_get_property(conn(), 0, check, atomOf("_NET_WM_NAME"), atomOf("UTF8_STRING"), 0, 256), nullptr));
    if (!r)
        return {};
    return QString::fromUtf8(static_cast<const char *>(xcb_get_property_value(r.get())),
                             xcb_get_property_value_length(r.get()));
}

xcb_window_t xRootWindow()
{
    return root();
}

xcb_atom_t xAtom(const char *name)
{
    return atomOf(name);
}

bool compositing()
{
    const int screen = 0;
    // By convention a compositing manager owns the selection with this name and the screen's
    // number; whether anyone owns it is the whole answer.
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screen);
    Reply<xcb_get_selection_owner_reply_t> r(
        xcb_get_selection_owner_reply(conn(), xcb_get_selection_owner(conn(), atomOf(name.constData())), nullptr));
    return r && r->owner != XCB_NONE;
}

QString rectText(const QRect &r)
{
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// The control window's buttons in its client area, all at the top, 25 high.
static const QList<std::pair<QString, QRect>> controlButtons{
    {QStringLiteral("Markierungen"), QRect(0, 0, 75, 25)},
    {QStringLiteral("Vorschau"), QRect(72, 0, 65, 25)},
    {QStringLiteral("Timer"), QRect(136, 0, 41, 25)},
    {QStringLiteral("?"), QRect(174, 0, 29, 25)},
};

QStringList buttonsUnderInvisibleBorders(xcb_window_t control, const QList<xcb_window_t> &markers)
{
    const QRect client = xClient(control);
    const QList<xcb_window_t> stacking = xStacking();
    QStringList faults;
    for (xcb_window_t marker : markers) {
        const QRect frame = xFrameWindow(marker), outer = xOuter(marker);
        // Skips markers that show all of their frame, are not visible, or lie behind the control
        // window. When neither window is in the stacking list both indexes are -1, and the marker
        // is treated as in front.
        if (frame == outer || !xViewable(marker) || stacking.indexOf(marker) < stacking.indexOf(control))
            continue;
        for (const auto &[name, r] : controlButtons)
            if (frame.intersects(r.translated(client.topLeft()) & client))
                faults << QStringLiteral("\"%1\" lies under the frame %2 of a marker shown at %3, in front")
                              .arg(name, rectText(frame), rectText(outer));
    }
    return faults;
}

QStringList controlButtonFaults(xcb_window_t control, const QList<xcb_window_t> &markers)
{
    const auto &buttons = controlButtons;
    const QRect client = xClient(control);
    QList<xcb_window_t> stacking = xStacking();
    // i3 lists its clients there in the order they came, whatever their
    // stacking: the server's order of the frames is what takes the clicks.
    if (windowManagerName() == QLatin1String("i3")) {
        // The list names clients while the root's children are frames, so each client is ranked by
        // the frame that holds it. One whose frame is not found gets index -1 and sorts to the
        // bottom.
        const QList<xcb_window_t> frames = rootChildren();
        std::sort(stacking.begin(), stacking.end(), [&](xcb_window_t a, xcb_window_t b) {
            return frames.indexOf(topLevel(a)) < frames.indexOf(topLevel(b));
        });
    }
    QStringList faults;
    for (const auto &[name, r] : buttons) {
        // With the client area at 200,100 the button "Vorschau" comes to lie at 272,100 65x25.
        const QRect onScreen = r.translated(client.topLeft());
        if (!client.contains(onScreen))
            faults << QStringLiteral("\"%1\" %2 reaches out of the client area %3")
                          .arg(name, rectText(onScreen), rectText(client));
        else if (!QRect(QPoint(0, 0), xScreenSize()).contains(onScreen))
            faults << QStringLiteral("\"%1\" %2 is off the screen").arg(name, rectText(onScreen));
        // Markers are checked against the part inside the client area only, as nothing of the
        // button shows beyond it.
        const QRect shown = onScreen & client;
        for (xcb_window_t marker : markers) {
            // Without a stacking list there is no telling who is in front, so each overlapping
            // marker is reported.
            const bool above = stacking.isEmpty() || stacking.indexOf(marker) > stacking.indexOf(control);
            if (above && xViewable(marker) && xOuter(marker).intersects(shown))
                faults << QStringLiteral("\"%1\" %2 lies under a marker at %3")
                              .arg(name, rectText(onScreen), rectText(xOuter(marker)));
            // the frame takes clicks beyond what it shows: an invisible border to resize by
            else if (above && xViewable(marker) && xFrameWindow(marker).intersects(shown))
                faults << QStringLiteral("\"%1\" %2 lies under the invisible border of a marker's frame %3")
                              .arg(name, rectText(onScreen), rectText(xFrameWindow(marker)));
        }
    }
    return faults;
}

bool xViewable(const QList<QWidget *> &windows)
{
    // An empty list counts as viewable.
    return std::all_of(windows.begin(), windows.end(), [](QWidget *w) { return xViewable(xcb_window_t(w->winId())); });
}

QList<xcb_window_t> xStacking()
{
    QList<xcb_window_t> list;
    // The order is from bottom to top; Box::inFrontOf and the button checks rely on a higher index
    // lying in front. Without the property the list is empty.
    for (uint32_t w : xCardinals(root(), "_NET_CLIENT_LIST_STACKING", "WINDOW"))
        list << w;
    return list;
}

xcb_window_t xActiveWindow()
{
    return xCardinals(root(), "_NET_ACTIVE_WINDOW", "WINDOW").value(0);
}

QList<xcb_window_t> xFindWindows(const QString &title, bool onlyVisible)
{
    QStringList args{QStringLiteral("search")};
    if (onlyVisible)
        args << QStringLiteral("--onlyvisible");
    // xdotool takes a regular expression, so the title is escaped and tied to both ends: "a.b"
    // finds neither "axb" nor "a.b 2".
    args << QStringLiteral("--name") << QStringLiteral("^%1$").arg(QRegularExpression::escape(title));
    // A window manager's frame may carry the title of the window it holds
    // (mutter 48 draws its frames in a client of its own, each frame a
    // top-level window of that title): where one runs, a visible window is
    // one that it has taken on (WM_STATE).
    const bool clientsOnly = onlyVisible && windowManagerRunning();
    QList<xcb_window_t> ids;
    for (const QString &line : run(QStringLiteral("xdotool"), args).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const auto id = xcb_window_t(line.trimmed().toULong());
        // The first value of WM_STATE is 0 for a withdrawn window, 1 for a normal and 3 for an
        // iconic one. A missing property reads as 0 as well, so a frame without it is left out.
        if (!clientsOnly || xCardinals(id, "WM_STATE", "WM_STATE").value(0) != 0)
            ids << id;
    }
    return ids;
}

xcb_window_t xWaitWindow(const QString &title, int timeoutMs, bool onlyVisible)
{
    // Stays 0 when the time runs out, so the result of the wait itself is not needed.
    xcb_window_t found = 0;
    (void)QTest::qWaitFor([&] {
        found = xFindWindows(title, onlyVisible).value(0);
        return found != 0;
    }, timeoutMs);
    return found;
}

xcb_window_t xWaitNewWindow(const QString &title, const QList<xcb_window_t> &known, int timeoutMs)
{
    xcb_window_t found = 0;
    (void)QTest::qWaitFor([&] {
        // The windows known from before are passed over, so a second window can be told from a
        // first one of the same title.
        for (xcb_window_t w : xFindWindows(title))
            if (!known.contains(w)) {
                found = w;
                return true;
            }
        return false;
    }, timeoutMs);
    return found;
}

xcb_window_t xFocus()
{
    Reply<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(conn(), xcb_get_input_focus(conn()), nullptr));
    // The focus need not be a window: 0 stands for none, and 1 for whichever top-level window is
    // under the pointer.
    return r ? r->focus : xcb_window_t(XCB_NONE);
}

bool xWaitKeyboard(xcb_window_t window, int timeoutMs)
{
    // All three have to agree at the same look: the server sends keys to the input focus, while
    // the active window is the window manager's view and may lag behind or run ahead. This needs a
    // window manager that keeps _NET_ACTIVE_WINDOW. A window of 0 fails without waiting.
    if (window && QTest::qWaitFor([&] { return xViewable(window) && xFocus() == window && xActiveWindow() == window; },
                                  timeoutMs))
        return true;
    qWarning("window 0x%x does not get the keyboard: viewable %d, input focus 0x%x, active window 0x%x", window,
             int(window && xViewable(window)), xFocus(), xActiveWindow());
    return false;
}

QList<xcb_window_t> xPopups()
{
    // Not told by their window type: a menu that Qt shows again after a modal
    // dialog comes in a new native window that carries only the normal type.
    QList<xcb_window_t> popups;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn(), xcb_query_tree(conn(), root()), nullptr));
    if (!tree)
        return popups;
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        Reply<xcb_get_window_attributes_reply_t> a(
            xcb_get_window_attributes_reply(conn(), xcb_get_window_attributes(conn(), children[i]), nullptr));
        // Menus bypass the window manager through override_redirect. Tool tips do so too, which is
        // why xClickMenuItem compares with a list taken before its click.
        if (a && a->override_redirect && a->map_state == XCB_MAP_STATE_VIEWABLE)
            popups << children[i];
    }
    return popups;
}

QString xPrimarySelection()
{
    QProcess p;
    p.start(QStringLiteral("xclip"), {"-selection", "primary", "-o"});
    if (!p.waitForFinished(WaitTimeoutMs)) {
        p.kill();
        p.waitForFinished(WaitTimeoutMs);
    }
    // xclip fails when nobody owns the selection; that reads as an empty string here.
    return p.exitCode() == 0 ? QString::fromUtf8(p.readAllStandardOutput()) : QString();
}

bool xPickMenuItem(xcb_window_t window, int x, int y, int item)
{
    // The keyboard has to be with the window before the click, since the item is then picked by
    // keys.
    return xWaitKeyboard(window) && xClickMenuItem(window, x, y, item);
}

QRect xTitleBar(xcb_window_t client)
{
    const QRect outer = xOuter(client), inner = xClient(client);
    // With outer bounds of 100,105 310x230 and a client area starting at 130 this gives 100,105
    // 310x25. A window without a title bar gives a height of 0.
    return QRect(outer.left(), outer.top(), outer.width(), inner.top() - outer.top());
}

namespace {

QString ocrLine(const QImage &page)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("line.png"));
    // Set for this whole process, and so for every child started from then on.
    qputenv("OMP_THREAD_LIMIT", "1"); // one line needs no more, on a machine that runs tests side by side
    if (!page.save(file))
        return QString();
    // Page mode 7 has tesseract take the picture as a single line of text. The picture's directory
    // is removed on return, which run() allows because it waits for the end.
    return run(QStringLiteral("tesseract"), {file, QStringLiteral("stdout"), QStringLiteral("--psm"), QStringLiteral("7"),
                                             QStringLiteral("-l"), QStringLiteral("deu")})
        .simplified();
}

} // namespace

// Makes several black-on-white versions of the picture, has each one read, and joins the distinct
// readings with " / ". A caller therefore looks for its text within the result, as readsWhole
// does, and does not compare the whole string.
QString readLine(const QImage &picture)
{
    if (picture.isNull() || picture.width() < 2 || picture.height() < 2)
        return QString();
    // OCR reads letters of some 40 pixels best, with a margin around them.
    const QImage gray = picture.convertToFormat(QImage::Format_Grayscale8)
                            .scaled(picture.size() * 4, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    int histogram[256] = {};
    for (int y = 0; y < gray.height(); ++y) {
        const uchar *row = gray.constScanLine(y);
        for (int x = 0; x < gray.width(); ++x)
            ++histogram[row[x]];
    }
    // low and high become the darkest and lightest gray that occur. background becomes the median,
    // which is the bar's own gray as long as the letters cover less than half of it.
    int low = 0, high = 255, background = 0;
    while (low < 255 && !histogram[low])
        ++low;
    while (high > 0 && !histogram[high])
        --high;
    // Counts pixels from black upwards until half of them are reached: with 30 of 100 pixels
    // darker than 200 and 70 at 200, it stops at 200.
    for (int seen = 0; background < 255 && (seen += histogram[background]) < gray.width() * gray.height() / 2;)
        ++background;
    // Title bars draw their text dark on light, light on dark, or light with
    // a dark rim on light: each has a way of its own to come out dark on white.
    const std::function<uchar(int)> ways[] = {
        [&](int v) { // as drawn, its contrast stretched, dark on light
            // With low 50 and high 200 a gray of 125 becomes 127. A picture of a single gray has
            // no span to divide by and stays as it is.
            const int s = high > low ? (v - low) * 255 / (high - low) : v;
            return uchar(background < 128 ? 255 - s : s);
        },
        // what is darker than the bar, or lighter: thresholds a little and
        // well apart from it, for the antialiased edges of its letters
        [&](int v) { return uchar(v < background - 40 ? 0 : 255); },
        [&](int v) { return uchar(v < background - 90 ? 0 : 255); },
        [&](int v) { return uchar(v > background + 6 ? 0 : 255); },
        [&](int v) { return uchar(v > background + 15 ? 0 : 255); },
    };
    QStringList readings;
    for (const auto &way : ways) {
        // 40 more in each direction leave a white margin of 20 on every side; the rows below are
        // written 20 down and 20 to the right.
        QImage page(gray.size() + QSize(40, 40), QImage::Format_Grayscale8);
        page.fill(255);
        for (int y = 0; y < gray.height(); ++y) {
            const uchar *from = gray.constScanLine(y);
            uchar *to = page.scanLine(y + 20) + 20;
            for (int x = 0; x < gray.width(); ++x)
                to[x] = way(from[x]);
        }
        const QString read = ocrLine(page);
        // Ways that read the same text add it once, and ways that read nothing add nothing.
        if (!read.isEmpty() && !readings.contains(read))
            readings << read;
    }
    return readings.join(QLatin1String(" / "));
}

// Reads the bar from the screen and not from the window's properties, so whatever covers the title
// or cuts it short shows in the result.
QString xTitleShown(xcb_window_t client)
{
    // Without the frame's edges, whose lines the OCR takes for a page of its own.
    return readLine(xGrabRoot(xTitleBar(client).adjusted(2, 2, -2, -2)));
}

// Tells whether the title's words stand one after another somewhere in the shown text, with some
// tolerance for misread letters. Case, accents and punctuation are ignored on both sides.
bool readsWhole(const QString &shown, const QString &title)
{
    const auto words = [](const QString &text) {
        // The decomposed form splits a letter such as "ü" into "u" and a mark, and the next line
        // drops the marks: "Über" becomes "uber".
        QString letters = text.normalized(QString::NormalizationForm_D).toLower();
        letters.removeIf([](QChar c) { return c.category() == QChar::Mark_NonSpacing; });
        QStringList list = letters.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // what the OCR makes of the frame beside a word, or of a speck in it
        for (QString &word : list)
            word.removeIf([](QChar c) { return !c.isLetterOrNumber(); });
        // Words without a letter or digit are empty by now, among them the "/" that readLine puts
        // between its readings.
        list.removeAll(QString());
        return list;
    };
    const auto alike = [](QString read, const QString &word) {
        // one letter more at its end: the OCR's reading of the edge of a button beside it
        if (read.size() == word.size() + 1)
            read.chop(1);
        // The first and last letters must be right, so that a title cut off at either end does not
        // pass. After the step above both words have at least one letter here.
        if (read.size() != word.size() || read.front() != word.front() || read.back() != word.back())
            return false;
        int misread = 0;
        // One wrong letter inside is let through: "kacheltang" passes for "kachelfang", while
        // "tachelfang" fails at its first letter.
        for (qsizetype i = 1; i + 1 < word.size(); ++i)
            misread += read[i] != word[i];
        return misread <= 1;
    };
    const QStringList read = words(shown), wanted = words(title);
    // Tries each place in the reading where all wanted words still fit. A title without letters or
    // digits leaves no words to find and is matched at once.
    for (qsizetype start = 0; start + wanted.size() <= read.size(); ++start) {
        qsizetype i = 0;
        while (i < wanted.size() && alike(read[start + i], wanted[i]))
            ++i;
        if (i == wanted.size())
            return true;
    }
    return false;
}

QList<Label> labelsReported(const QString &file)
{
    QList<Label> labels;
    QFile f(file);
    // A file that cannot be opened gives the same empty list as one without labels, so a caller
    // has to check for labels before it concludes that none is cut.
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return labels;
    for (const QString &line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList parts = line.split(QLatin1Char('\t'));
        // Lines that do not have exactly five fields are passed over.
        if (parts.size() == 5)
            labels.append({parts[0], parts[1], parts[2], parts[3].toInt(), parts[4].toInt()});
    }
    return labels;
}

QStringList labelsCut(const QList<Label> &labels)
{
    QStringList cut;
    for (const Label &l : labels)
        if (l.width > l.room)
            cut << QStringLiteral("%1: %2 \"%3\" %4 px in %5 px").arg(l.window, l.kind, l.text).arg(l.width).arg(l.room);
    // A label reported more than once with the same numbers is named once.
    cut.removeDuplicates();
    return cut;
}

bool xClickMenuItem(xcb_window_t window, int x, int y, int item)
{
    // Taken before the click, so the menu is known as the popup that was not there yet.
    const QList<xcb_window_t> before = xPopups();
    xPointAndClick(window, x, y);
    xcb_window_t menu = 0;
    if (!QTest::qWaitFor([&] {
            for (xcb_window_t w : xPopups())
                if (!before.contains(w))
                    menu = w;
            return menu != 0;
        }, WaitTimeoutMs)) {
        qWarning("no menu opened on a click at %d,%d of window 0x%x (active window 0x%x, input focus 0x%x%s)", x, y,
                 window, xActiveWindow(), xFocus(), xPointerGrabbed() ? ", another client holds the pointer" : "");
        if (!qEnvironmentVariableIsEmpty("KF_KEEP")) {
            qWarning("%s", qPrintable(run(QStringLiteral("xdotool"), {"getmouselocation"})));
            xGrabRoot(QRect(QPoint(0, 0), xScreenSize())).save(QStringLiteral("/tmp/kf-nomenu.png"));
        }
        return false;
    }
    // item is the number of presses of Down before Return. The keys go to the menu because it has
    // shown by now.
    for (int i = 0; i < item; ++i)
        xKey(QStringLiteral("Down"));
    xKey(QStringLiteral("Return"));
    // the item runs once its menu has closed
    return QTest::qWaitFor([&] { return !xViewable(menu); }, WaitTimeoutMs);
}

bool xTypeInto(xcb_window_t window, const QString &text)
{
    // xdotool types into whatever has the keyboard, so the window must have it first.
    if (!xWaitKeyboard(window))
        return false;
    run(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), text});
    // Selecting the field's text hands it to the PRIMARY selection: the text
    // that the field really holds, read back from outside.
    xKey(QStringLiteral("shift+Home"));
    // The selection reaches from the cursor back to the start of the line, so text that stood
    // there before would be read as well and not match.
    return QTest::qWaitFor([&] { return xPrimarySelection() == text; }, WaitTimeoutMs);
}

void xMove(xcb_window_t client, int x, int y)
{
    // In the order of the mask's bits, x before y. A negative place keeps its bits in the
    // conversion, and the server reads it as signed again.
    const uint32_t values[] = {uint32_t(x), uint32_t(y)};
    // For a managed window this request goes to the window manager, which decides on the move; the
    // function does not wait for it.
    xcb_configure_window(conn(), client, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    xcb_flush(conn());
}

void xRestore(xcb_window_t client)
{
    // remove both; 2: from a pager or task bar, as the user asks for it
    toWindowManager(client, "_NET_WM_STATE",
                    {0, atomOf("_NET_WM_STATE_MAXIMIZED_VERT"), atomOf("_NET_WM_STATE_MAXIMIZED_HORZ"), 2});
}

bool windowManagerSynced(int timeoutMs)
{
    // A window of our own, never mapped, whose frame the window manager is asked
    // for: it answers in the order of its events, so once the answer is there
    // it has dealt with everything that happened before the question.
    static const xcb_window_t probe = [] {
        const xcb_window_t w = xcb_generate_id(conn());
        xcb_create_window(conn(), XCB_COPY_FROM_PARENT, w, root(), 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        return w;
    }();
    // The last answer is removed before the new question, or the wait below would find it and
    // succeed at once.
    xcb_delete_property(conn(), probe, atomOf("_NET_FRAME_EXTENTS"));
    toWindowManager(probe, "_NET_REQUEST_FRAME_EXTENTS", {});
    // A window manager that does not know the request never answers, and the result is false after
    // the whole timeout.
    return QTest::qWaitFor([] { return xCardinals(probe, "_NET_FRAME_EXTENTS").size() == 4; }, timeoutMs);
}

bool xSettled(xcb_window_t window)
{
    // The window manager comes first: what it sends to the window is then queued ahead of the
    // ping, and the answer shows that the window has got through it.
    return windowManagerSynced() && xPing(window);
}

namespace {
// Once the window manager has carried out a move of an unmapped window of
// ours, on a connection of its own, it has dealt with everything before it.
bool windowManagerThrough(int timeoutMs)
{
    static xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    static const xcb_window_t question = [] {
        const xcb_window_t w = xcb_generate_id(c);
        const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, 0, 0, 1,
                          1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
        return w;
    }();
    // Switches between 1 and 0, so each call is a real move that the server reports. The window
    // starts at 0 and the first call moves it to 1.
    static uint32_t x = 0;
    x ^= 1;
    xcb_configure_window(c, question, XCB_CONFIG_WINDOW_X, &x);
    return !!xcb::WaitEvent(c, QDeadlineTimer(timeoutMs), [](const xcb_generic_event_t *e) {
        auto *n = reinterpret_cast<const xcb_configure_notify_event_t *>(e);
        // Comparing the place as well passes over the report of another move. The mask accepts
        // reports sent by the window manager as well as the server's own.
        return (e->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY && n->window == question && uint32_t(n->x) == x;
    });
}
} // namespace

bool xAtRest(xcb_window_t window)
{
    QRect before = xOuter(window);
    // Done when a full round changes nothing: bounds that shift once differ in the first round and
    // agree in the second. A window still moving after ten rounds, or one side not answering,
    // gives false.
    for (int round = 0; round < 10; ++round) {
        if (!xPing(window) || !windowManagerThrough(WaitTimeoutMs))
            return false;
        const QRect now = xOuter(window);
        if (now == before)
            return true;
        before = now;
    }
    return false;
}

qint64 windowManagerPid()
{
    // The property is openbox's own, so other window managers give 0.
    return xCardinals(root(), "_OPENBOX_PID").value(0);
}

bool windowManagerRunning()
{
    const QList<uint32_t> check = xCardinals(root(), "_NET_SUPPORTING_WM_CHECK", "WINDOW");
    // The named window must carry the same property pointing to itself. A value left on the root
    // by a window manager that is gone fails this, as its window no longer exists.
    return !check.isEmpty() && xCardinals(check.first(), "_NET_SUPPORTING_WM_CHECK", "WINDOW") == check;
}

QByteArray clipboard(const QString &target)
{
    QProcess p;
    p.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-t", target, "-o"});
    p.waitForFinished(WaitTimeoutMs);
    // xclip fails if the clipboard is empty or does not offer the target; both give an empty
    // array.
    return p.exitCode() == 0 ? p.readAllStandardOutput() : QByteArray();
}

void putText(const QString &text)
{
    QProcess p;
    p.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-i"});
    p.write(text.toUtf8());
    // xclip reads up to the end of its input, so without this it would keep waiting for more text.
    p.closeWriteChannel();
    p.waitForFinished(WaitTimeoutMs);
}

QRect swayOuter(const QString &title)
{
    const QJsonDocument tree = QJsonDocument::fromJson(run(QStringLiteral("swaymsg"), {"-t", "get_tree", "-r"}).toUtf8());
    std::function<QRect(const QJsonObject &)> find = [&](const QJsonObject &node) -> QRect {
        // Only nodes of X11 windows have the key "window"; other containers of the same name are
        // passed over.
        if (node.value(QLatin1String("name")).toString() == title && node.contains(QLatin1String("window"))) {
            const auto rect = [&](const char *key) {
                const QJsonObject r = node.value(QLatin1String(key)).toObject();
                return QRect(r.value(QLatin1String("x")).toInt(), r.value(QLatin1String("y")).toInt(),
                             r.value(QLatin1String("width")).toInt(), r.value(QLatin1String("height")).toInt());
            };
            // The container's rect leaves out its title bar.
            return rect("rect").adjusted(0, -rect("deco_rect").height(), 0, 0);
        }
        for (const char *children : {"nodes", "floating_nodes"})
            for (const QJsonValue &child : node.value(QLatin1String(children)).toArray())
                if (const QRect found = find(child.toObject()); !found.isNull())
                    return found;
        return {};
    };
    return find(tree.object());
}

// Only asks and returns at once; the program may still put up a question of its own instead of
// closing.
void xRequestClose(xcb_window_t client)
{
    // 2: from a pager or task bar, as the user asks for it
    toWindowManager(client, "_NET_CLOSE_WINDOW", {XCB_CURRENT_TIME, 2});
}

bool xPing(xcb_window_t client, int timeoutMs)
{
    // A connection of its own that listens on the root window, where the answer comes back.
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        // A failed connect still returns an object, which has to be given back as well.
        xcb_disconnect(c);
        return false;
    }
    xcb_window_t r = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // Qt sends the answer for StructureNotify, others for SubstructureNotify: listen for both.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, r, XCB_CW_EVENT_MASK, &mask);
    static uint32_t serial = 0x4b460000;
    // Each ping has a number of its own, so a late answer to an earlier one is not taken for this
    // one.
    const uint32_t token = ++serial; // stands in for the timestamp; comes back unchanged
    xcb_client_message_event_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = client;
    // Atoms belong to the server, not to a connection, so those from conn() are valid on this one
    // too. A window that does not support the ping lets the time run out.
    ev.type = atomOf("WM_PROTOCOLS");
    ev.data.data32[0] = atomOf("_NET_WM_PING");
    ev.data.data32[1] = token;
    ev.data.data32[2] = client;
    // With an empty event mask the event goes to the client that created the window.
    xcb_send_event(c, 0, client, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&ev));
    xcb_flush(c);
    bool answered = false;
    (void)QTest::qWaitFor([&] {
        while (xcb_generic_event_t *e = xcb_poll_for_event(c)) {
            // Sent events have the top bit set, and the answer is such an event; the mask takes it
            // off.
            if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                auto *m = reinterpret_cast<xcb_client_message_event_t *>(e);
                answered = answered || (m->data.data32[1] == token && m->data.data32[2] == client);
            }
            std::free(e);
        }
        // A lost connection ends the wait early, and answered stays false.
        return answered || xcb_connection_has_error(c);
    }, timeoutMs);
    xcb_disconnect(c);
    return answered;
}

void xKey(const QString &keys)
{
    // Goes to whatever has the keyboard. Held modifiers are lifted for the time of the press, so
    // they do not change its meaning.
    run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("--clearmodifiers"), keys});
}

void xReleaseKeys()
{
    run(QStringLiteral("xdotool"), {QStringLiteral("keyup"), QStringLiteral("Return"), QStringLiteral("Escape"),
                                    QStringLiteral("Tab"), QStringLiteral("space"), QStringLiteral("Down"),
                                    QStringLiteral("shift"), QStringLiteral("Home")});
}

bool xMaximizedAtRest(xcb_window_t window)
{
    const QList<uint32_t> supported = xCardinals(root(), "_NET_SUPPORTED", "ATOM");
    const xcb_atom_t vert = atomOf("_NET_WM_STATE_MAXIMIZED_VERT"), horz = atomOf("_NET_WM_STATE_MAXIMIZED_HORZ");
    // Where the window manager does not list the state there is nothing to wait for, and only the
    // ping below counts.
    if (supported.contains(vert) && !QTest::qWaitFor([&] {
            const QList<uint32_t> state = xCardinals(window, "_NET_WM_STATE", "ATOM");
            return state.contains(vert) && state.contains(horz);
        }, WaitTimeoutMs))
        return false;
    // The answer shows that the window has handled the events sent to it before, its new size
    // among them.
    return xPing(window);
}

bool xPointerGrabbed()
{
    // The only way to learn of a grab is to try one: the server refuses it while another client
    // holds the pointer.
    Reply<xcb_grab_pointer_reply_t> r(xcb_grab_pointer_reply(
        conn(), xcb_grab_pointer(conn(), 0, root(), 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                                 XCB_CURRENT_TIME), nullptr));
    const bool grabbed = r && r->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
    // A grab that succeeded is given back at once, or this connection itself would keep the
    // pointer from everyone else. The flush below sends the release off.
    if (r && r->status == XCB_GRAB_STATUS_SUCCESS)
        xcb_ungrab_pointer(conn(), XCB_CURRENT_TIME);
    xcb_flush(conn());
    return grabbed;
}

QPoint xPointer()
{
    Reply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(conn(), xcb_query_pointer(conn(), root()), nullptr));
    return p ? QPoint(p->root_x, p->root_y) : QPoint(-1, -1);
}

void xPointAndClick(xcb_window_t window, int x, int y)
{
    // The pointer first, and the click once the server has it over the
    // window: a press that comes with the move may reach the window manager
    // before it has seen the pointer enter.
    run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(window),
                                    QString::number(x), QString::number(y)});
    // xdotool was given a place inside the window, while the server tells the pointer's place on
    // the root.
    const QPoint target = xClient(window).topLeft() + QPoint(x, y);
    (void)QTest::qWaitFor([&] {
        Reply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(conn(), xcb_query_pointer(conn(), root()), nullptr));
        return p && QPoint(p->root_x, p->root_y) == target;
    }, 5000);
    run(QStringLiteral("xdotool"), {QStringLiteral("click"), QStringLiteral("1")});
}

void xClick(xcb_window_t window, int x, int y)
{
    // Move and click go out in one run, without the wait of xPointAndClick.
    run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(window),
                                    QString::number(x), QString::number(y), QStringLiteral("click"), QStringLiteral("1")});
}

SessionBus::SessionBus()
{
    QTemporaryFile config(QDir::temp().filePath(QStringLiteral("kachelfang-bus-XXXXXX.conf")));
    // The daemon opens the file by its name after this object is gone, so the file must stay; the
    // destructor of SessionBus removes it.
    config.setAutoRemove(false);
    if (!config.open())
        return;
    m_config = config.fileName();
    config.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>\n"
                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    config.close();
    // Started without Qt's process machinery, which needs an application
    // object: the bus may have to exist before that.
    int address[2];
    // Both ends close by themselves in started programs, so no other child holds the pipe open;
    // the copy made for the daemon below does not have this flag.
    if (::pipe2(address, O_CLOEXEC) != 0)
        return;
    const QByteArray configArg = "--config-file=" + QFile::encodeName(m_config);
    char *argv[] = {const_cast<char *>("dbus-daemon"), const_cast<char *>(configArg.constData()),
                    const_cast<char *>("--nofork"), const_cast<char *>("--print-address=3"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 3 is the one that --print-address names. The actions run in the order they are
    // added, so the copy is made before everything from 4 upwards is closed.
    posix_spawn_file_actions_adddup2(&actions, address[1], 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    if (posix_spawnp(&m_pid, "dbus-daemon", &actions, nullptr, argv, environ) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(address[1]);
    // The daemon prints its address once it listens; the pipe ends if it fails.
    QByteArray line;
    // Read byte by byte up to the line's end. Our own copy of the writing end had to be closed
    // before, or a daemon that fails would leave this read waiting for ever.
    for (char c; m_pid > 0;) {
        const ssize_t n = ::read(address[0], &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n')
            break;
        line += c;
    }
    ::close(address[0]);
    m_address = QString::fromUtf8(line).trimmed();
    // Programs started later inherit the variable, and Qt reads it when this process first
    // connects to the session bus.
    if (!m_address.isEmpty())
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toUtf8());
}

SessionBus::~SessionBus()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        // Collects the ended daemon so that it does not stay behind as a zombie; a signal may
        // interrupt the wait, which is then repeated.
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (!m_config.isEmpty())
        QFile::remove(m_config);
}

FakePortal::FakePortal(const Options &options, const QStringList &env) : m_log(options.log)
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // Entries need the form NAME=value: a bare NAME is set to an empty value here, whereas
    // Program::start removes it.
    for (const QString &kv : env)
        e.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));
    m_process.setProcessEnvironment(e);
    QStringList args{QStringLiteral("--answer"), QString::number(options.answer)};
    if (!options.picture.isEmpty())
        args << QStringLiteral("--picture") << options.picture;
    if (!options.folder.isEmpty())
        args << QStringLiteral("--folder") << options.folder;
    if (!options.log.isEmpty())
        args << QStringLiteral("--log") << options.log;
    if (options.silent)
        args << QStringLiteral("--silent");
    if (!options.name.isEmpty())
        args << QStringLiteral("--name") << options.name;
    if (!options.asks.isEmpty())
        args << QStringLiteral("--asks") << options.asks;
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("fake_portal")), args);
    m_process.waitForStarted(WaitTimeoutMs);
    // "ready" once it owns the portal's name on the bus
    (void)QTest::qWaitFor([&] {
        // The wait also ends if the process does, so that a failed start is not waited out;
        // running() then tells the two apart.
        return m_process.canReadLine() || m_process.state() != QProcess::Running;
    }, WaitTimeoutMs);
}

FakePortal::~FakePortal()
{
    // Asked to end first, and killed only if it does not.
    m_process.terminate();
    if (!m_process.waitForFinished(WaitTimeoutMs))
        m_process.kill();
}

bool FakePortal::running() const
{
    return m_process.state() == QProcess::Running;
}

QStringList FakePortal::requests() const
{
    QFile f(m_log);
    // The log is read anew at each call and gives one entry for each line that is not empty.
    // Before there is a log the list is empty.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

namespace {

const QString StoreName = QStringLiteral("org.freedesktop.impl.portal.PermissionStore");

QDBusMessage storeCall(const QString &method)
{
    return QDBusMessage::createMethodCall(StoreName, QStringLiteral("/org/freedesktop/impl/portal/PermissionStore"),
                                          StoreName, method);
}

} // namespace

PermissionStore::PermissionStore()
{
    // The process id keeps test programs that run side by side apart; what an earlier process with
    // the same id left there is removed next.
    m_data = QDir::temp().filePath(QStringLiteral("kachelfang-store-%1").arg(QCoreApplication::applicationPid()));
    QDir(m_data).removeRecursively();
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // The store keeps its tables below this directory, so the user's own permissions stay
    // untouched.
    e.insert(QStringLiteral("XDG_DATA_HOME"), m_data);
    m_process.setProcessEnvironment(e);
    // Version 1.16 complains on standard error about every lookup of a table
    // that once held entries and is empty now; it answers rightly all the same.
    m_process.setStandardErrorFile(QProcess::nullDevice());
    m_process.start(QStringLiteral("/usr/libexec/xdg-permission-store"), {QStringLiteral("--replace")});
    // A started process has not yet taken its name on the bus, and calls before that could fail,
    // so the name is waited for too.
    m_running = m_process.waitForStarted() && QTest::qWaitFor([] {
        return QDBusConnection::sessionBus().interface()->isServiceRegistered(StoreName).value();
    }, 10000);
}

PermissionStore::~PermissionStore()
{
    m_process.terminate();
    if (!m_process.waitForFinished(5000))
        m_process.kill();
    // Only after the process has been ended, which might otherwise still write there.
    QDir(m_data).removeRecursively();
}

QString PermissionStore::screenshots() const
{
    QDBusMessage lookup = storeCall(QStringLiteral("Lookup"));
    lookup << QStringLiteral("screenshot") << QStringLiteral("screenshot");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(lookup);
    QMap<QString, QStringList> apps;
    // A lookup of an entry that does not exist comes back as an error, which leaves the map empty
    // and gives an empty string.
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
        reply.arguments().constFirst().value<QDBusArgument>() >> apps;
    return apps.value(QString()).join(QLatin1Char(' '));
}

void PermissionStore::setScreenshots(const QString &answer) const
{
    // An empty answer takes the entry away, so that screenshots() gives an empty string again; any
    // other one is stored as the only permission. The true below lets the store create the table
    // if it is missing.
    QDBusMessage call = storeCall(answer.isEmpty() ? QStringLiteral("DeletePermission") : QStringLiteral("SetPermission"));
    if (answer.isEmpty())
        call << QStringLiteral("screenshot") << QStringLiteral("screenshot") << QString();
    else
        call << QStringLiteral("screenshot") << true << QStringLiteral("screenshot") << QString() << QStringList{answer};
    QDBusConnection::sessionBus().call(call);
}

Program::Program() : m_file(path()) {}

Program::Program(const QString &file) : m_file(file) {}

Program::~Program()
{
    kill();
}

QString Program::path()
{
    // Looked for beside the running test program, whatever the current directory is.
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kachelfang"));
}

bool Program::start(const QStringList &env, bool keepErrors)
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (const QString &kv : env) {
        // Only the first '=' separates: "A=b=c" sets A to "b=c", and "A=" sets A to an empty
        // value, while "A" removes it.
        if (kv.contains(QLatin1Char('=')))
            e.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));
        else
            e.remove(kv);
    }
    m_process.setProcessEnvironment(e);
    // Without keepErrors the program's messages go straight to the test's own standard error, and
    // errors() has nothing to collect.
    m_process.setProcessChannelMode(keepErrors ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
    m_process.start(m_file, {});
    // True once the process runs, which does not mean that it shows a window yet.
    return m_process.waitForStarted(WaitTimeoutMs);
}

bool Program::waitForExit(int timeoutMs)
{
    // Waiting for a process that has already ended would report false, so that case is answered
    // first.
    if (m_process.state() == QProcess::NotRunning)
        return true;
    return m_process.waitForFinished(timeoutMs);
}

QString Program::errors()
{
    // Each read empties the channel; the member keeps the earlier pieces, so every call gives the
    // whole text so far.
    m_errors += QString::fromLocal8Bit(m_process.readAllStandardError());
    return m_errors;
}

bool Program::running() const
{
    return m_process.state() != QProcess::NotRunning;
}

int Program::exitCode() const
{
    // -1 stands for a crash or a kill, whose exit code would mean nothing.
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

void Program::kill()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        // Waits for the end, so that the destructor does not leave QProcess to destroy a running
        // process.
        m_process.waitForFinished(WaitTimeoutMs);
    }
}

} // namespace kt
