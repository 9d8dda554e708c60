#include "desktop/Stacking.h"
#include "desktop/WindowManager.h"
#include "base/X11.h"
#include "base/Xcb.h"

#include <QCoreApplication>
#include <QRegion>
#include <algorithm>
#include <unistd.h>
#include <vector>

namespace wm {
namespace {

using xcb::Reply;

std::vector<xcb_window_t> waiting;   // not yet raised, in the order asked for
std::vector<xcb_window_t> together;  // asked for in one go (one command of the program), in that order
std::vector<xcb_window_t> lastAsked; // the last windows that all came to the front together
uint64_t inputThen = 0;              // how much input had reached us when they did
std::vector<uint32_t> lastOrder;     // the window manager's stacking order last looked at for them
bool gathering = false;              // the command that asks is still running

// A window's bounds on the root, or an empty rectangle when it is gone.
QRect onRoot(xcb_window_t w)
{
    return ClientOnScreen(w).value_or(QRect());
}

// As a pager or task bar asks (the source 2), which the window manager
// carries out without second thoughts about which application has the focus.
void restack(xcb_window_t w, xcb_window_t sibling)
{
    xcb_connection_t *c = x11::connection();
    const uint32_t pager = 2;
    if (Supports("_NET_RESTACK_WINDOW")) {
        xcb::AskWindowManager(c, x11::screen()->root, w, x11::atom("_NET_RESTACK_WINDOW"),
                              {pager, sibling, XCB_STACK_MODE_ABOVE});
    } else if (Tiles()) {
        // i3 raises a floating window only as it activates it.
        xcb::AskWindowManager(c, x11::screen()->root, w, x11::atom("_NET_ACTIVE_WINDOW"), {pager});
    } else {
        // The window manager redirects this to itself (ICCCM 4.1.5). Our
        // windows are no siblings once framed: the server would refuse one as
        // the sibling, so the window goes to the very top.
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    }
    xcb_flush(c);
}

struct Shown {
    xcb_window_t window;
    QRect client, outer, holder; // outer: what shows of it and its frame
};

// Our windows that are on the screen.
std::vector<Shown> ours()
{
    std::vector<Shown> list;
    const uint32_t pid = uint32_t(getpid());
    for (uint32_t w : x11::values(x11::screen()->root, "_NET_CLIENT_LIST", XCB_ATOM_WINDOW)) {
        const std::vector<uint32_t> owner = x11::values(w, "_NET_WM_PID", XCB_ATOM_CARDINAL);
        if (owner.empty() || owner[0] != pid || !TakenOn(w))
            continue;
        const QRect client = onRoot(w);
        const std::optional<QMargins> frame = FrameOf(w);
        const QRect holder = onRoot(Holder(w));
        if (client.isEmpty() || holder.isEmpty())
            continue;
        list.push_back({w, client, frame ? client.marginsAdded(*frame) : holder, holder});
    }
    return list;
}

// Where the frame of a window that came to the front takes clicks beyond what
// it shows over the client area of one that was asked to the front before it,
// that one comes in front of it. One pass over the order asked for: a window
// put in front for this is not looked at again, so the others keep their
// order among themselves, and windows that were not asked to the front keep
// their place.
void uncover(const std::vector<xcb_window_t> &raised, xcb_window_t inFront = XCB_WINDOW_NONE)
{
    std::vector<Shown> stack;
    const std::vector<Shown> all = ours();
    for (xcb_window_t w : raised) {
        const auto at = std::find_if(all.begin(), all.end(), [w](const Shown &s) { return s.window == w; });
        if (at != all.end())
            stack.push_back(*at);
    }
    for (size_t behind = 0; behind < stack.size(); ++behind)
        for (size_t front = stack.size() - 1; front > behind; --front)
            if (QRegion(stack[front].holder).subtracted(stack[front].outer).intersects(stack[behind].client)) {
                if (stack[behind].window != inFront)
                    restack(stack[behind].window, stack[front].window);
                break;
            }
}

// The window manager may carry out raises of its own (as it activates the
// windows shown, one after another) after ours, and requests in an order of
// its own (mutter 48, whose frames come from a client of their own): each
// time its stacking order changes, where a later one of the windows that came
// to the front together lies in front of an earlier one whose client area its
// invisible border covers, the earlier one comes in front of it again. A
// window of ours that was shown before them counts as an earlier one, unless
// its own border covers the later one's client area as well: then the later
// one stays in front, as it came (the markers that "Markierungen" brings to
// the front leave the control window's buttons to their clicks; the control
// window shown at start stays in front of the markers shown before it). One
// window at a time: the next change of order shows the next.
void resettle()
{
    if (gathering || !waiting.empty() || lastAsked.empty())
        return;
    const std::vector<uint32_t> order = x11::values(x11::screen()->root, "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
    if (order == lastOrder)
        return; // the same order written again, or a restack it did not carry out
    lastOrder = order;
    const auto level = [&](xcb_window_t w) { return std::find(order.begin(), order.end(), w) - order.begin(); };
    const auto asked = [](xcb_window_t w) { return std::find(lastAsked.begin(), lastAsked.end(), w) != lastAsked.end(); };
    std::vector<Shown> before, stack; // shown before them, in no order among themselves; them, in order
    const std::vector<Shown> all = ours();
    for (const Shown &s : all)
        if (!asked(s.window) && level(s.window) < std::ptrdiff_t(order.size()))
            before.push_back(s);
    for (xcb_window_t w : lastAsked) {
        const auto at = std::find_if(all.begin(), all.end(), [w](const Shown &s) { return s.window == w; });
        if (at != all.end() && level(w) < std::ptrdiff_t(order.size()))
            stack.push_back(*at);
    }
    const auto covers = [](const Shown &front, const Shown &behind) {
        return QRegion(front.holder).subtracted(front.outer).intersects(behind.client);
    };
    // Of the windows given, the one highest in front of this one whose border covers its client area.
    const auto coverOf = [&](const Shown &behind, auto first, auto last, bool mutualToo) -> const Shown * {
        const Shown *cover = nullptr;
        for (auto front = first; front != last; ++front)
            if (level(front->window) > level(behind.window) && (!cover || level(front->window) > level(cover->window))
                && covers(*front, behind) && (mutualToo || !covers(behind, *front)))
                cover = &*front;
        return cover;
    };
    for (const Shown &behind : before)
        if (const Shown *cover = coverOf(behind, stack.begin(), stack.end(), false)) {
            restack(behind.window, cover->window);
            return;
        }
    for (auto behind = stack.begin(); behind != stack.end(); ++behind)
        if (const Shown *cover = coverOf(*behind, behind + 1, stack.end(), true)) {
            restack(behind->window, cover->window);
            return;
        }
}

void process()
{
    if (!x11::connection() || !Running()) {
        waiting.clear();
        together.clear();
        return;
    }
    if (gathering)
        return;
    while (!waiting.empty() && TakenOn(waiting.front())) {
        restack(waiting.front(), XCB_WINDOW_NONE);
        waiting.erase(waiting.begin());
    }
    if (waiting.empty() && !together.empty()) {
        uncover(together);
        lastAsked = together;
        inputThen = InputCount();
        lastOrder.clear();
        together.clear();
    }
}

void watch()
{
    static bool watching = false;
    if (watching)
        return;
    watching = true;
    OnNews([](xcb_window_t window, News news) {
        if (!waiting.empty() && window && (news == News::State || news == News::Mapped))
            process();
        else if (news == News::Stacking && x11::connection() && Running())
            resettle();
    });
}

} // namespace

void ToFront(xcb_window_t window)
{
    if (!window || !x11::connection())
        return;
    watch();
    for (std::vector<xcb_window_t> *list : {&waiting, &together}) {
        list->erase(std::remove(list->begin(), list->end(), window), list->end());
        list->push_back(window);
    }
    // The windows a command shows one after another come to the front
    // together, once it has run.
    if (!gathering) {
        gathering = true;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] {
            gathering = false;
            process();
        }, Qt::QueuedConnection);
    }
}

bool Tiles()
{
    return Name() == "i3";
}

void Float(xcb_window_t window)
{
    xcb_connection_t *c = x11::connection();
    if (!c || !window)
        return;
    const xcb_atom_t type = x11::atom("_NET_WM_WINDOW_TYPE_UTILITY");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, x11::atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
    xcb_flush(c);
}

void ToolWindow(xcb_window_t window)
{
    xcb_connection_t *c = x11::connection();
    if (!c || !window)
        return;
    enum : uint32_t { Functions = 1, Decorations = 2 };
    enum : uint32_t { Resize = 2, Move = 4 };
    enum : uint32_t { Border = 2, ResizeHandles = 4, Title = 8 };
    const xcb_atom_t hints = x11::atom("_MOTIF_WM_HINTS");
    const uint32_t value[5] = {Functions | Decorations, Resize | Move, Border | ResizeHandles | Title, 0, 0};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, hints, hints, 32, 5, value);
    xcb_flush(c);
}

namespace {
bool userHolds()
{
    xcb_connection_t *c = x11::connection();
    Reply<xcb_query_pointer_reply_t> p(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, x11::screen()->root), nullptr));
    const uint16_t held = XCB_KEY_BUT_MASK_BUTTON_1 | XCB_KEY_BUT_MASK_BUTTON_2 | XCB_KEY_BUT_MASK_BUTTON_3
                          | XCB_KEY_BUT_MASK_MOD_1 | XCB_KEY_BUT_MASK_MOD_4 | XCB_KEY_BUT_MASK_CONTROL;
    return p && (p->mask & held);
}
} // namespace

void Activated(xcb_window_t window)
{
    const auto at = std::find(lastAsked.begin(), lastAsked.end(), window);
    if (!waiting.empty() || at == lastAsked.end() || !x11::connection() || !Running())
        return;
    // A window manager raises the window it activates, late at times, and
    // more than once while it takes new windows on (icewm activates each as
    // it maps it, then again as asked): until the user has touched any of
    // ours, the windows asked to the front after this one come in front of
    // it again, in order, once the window manager is through with raising it.
    // A window activated by the user (the pointer moved over ours, or a button
    // or a modifier held as it happens, the press itself still held by the
    // window manager) stays in front.
    if (InputCount() == inputThen && at + 1 != lastAsked.end() && !userHolds() && Synced(200))
        for (auto later = at + 1; later != lastAsked.end(); ++later)
            if (TakenOn(*later))
                restack(*later, XCB_WINDOW_NONE);
    uncover(lastAsked, window);
}

void Forget(xcb_window_t window)
{
    for (std::vector<xcb_window_t> *list : {&waiting, &together, &lastAsked})
        list->erase(std::remove(list->begin(), list->end(), window), list->end());
    if (!together.empty())
        process();
}

} // namespace wm
