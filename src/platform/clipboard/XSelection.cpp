#include "clipboard/XSelection.h"

#include "base/Xcb.h"

#include <QDeadlineTimer>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <poll.h>

namespace xsel {
namespace {

using xcb::Reply;
using Event = Reply<xcb_generic_event_t>;

// A transfer whose requestor has not taken a piece for this long is given up.
constexpr qint64 StaleMs = 5000;
// How long after asking for our targets a takeover by a window that has not
// taken them counts as the compositor's mistake, and how often it is undone.
constexpr qint64 TakeBackMs = 500;
constexpr int MaxTakeBacks = 3;
// Pieces of more than a few MB gain no speed and only swell the server.
constexpr qint64 MaxChunk = 4 << 20;


int type(const xcb_generic_event_t *e)
{
    return e->response_type & ~0x80;
}

// Later or equal, in a server time that wraps around every 49 days.
bool notBefore(xcb_timestamp_t a, xcb_timestamp_t b)
{
    return int32_t(a - b) >= 0;
}

} // namespace

QList<QByteArray> atomNames(xcb_connection_t *c, const QList<xcb_atom_t> &atoms)
{
    std::vector<xcb_get_atom_name_cookie_t> cookies;
    cookies.reserve(size_t(atoms.size()));
    for (xcb_atom_t a : atoms)
        cookies.push_back(xcb_get_atom_name(c, a));
    QList<QByteArray> names;
    for (xcb_get_atom_name_cookie_t cookie : cookies) {
        Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c, cookie, nullptr));
        names.append(r ? QByteArray(xcb_get_atom_name_name(r.get()), xcb_get_atom_name_name_length(r.get()))
                       : QByteArray());
    }
    return names;
}

xcb_timestamp_t serverTime(xcb_connection_t *c, xcb_window_t window)
{
    const xcb_atom_t property = xcb::Intern(c, "_KACHELFANG_TIME");
    xcb_change_property(c, XCB_PROP_MODE_APPEND, window, property, XCB_ATOM_STRING, 8, 0, nullptr);
    // The server sends the notification before it answers a later request: once
    // that answer is in, so is the notification, however long the server took.
    xcb::Sync(c);
    while (Event e{xcb_poll_for_event(c)}) {
        auto *p = reinterpret_cast<xcb_property_notify_event_t *>(e.get());
        if (type(e.get()) == XCB_PROPERTY_NOTIFY && p->window == window && p->atom == property)
            return p->time;
    }
    return 0;
}

// ---- requesting ----

Deadline::Deadline(int ms, qint64 bytesPerSecond, qint64 creditBytes)
    : m_end(ms), m_rate(bytesPerSecond), m_credit(creditBytes)
{
}

void Deadline::received(qint64 bytes)
{
    m_received += bytes;
}

QDeadlineTimer Deadline::at() const
{
    return m_rate > 0 ? m_end + std::min(m_received, m_credit) * 1000 / m_rate : m_end;
}

Reader::Reader(const char *selection) : m_c(m_x.get()), m_window(m_x.window())
{
    if (!m_x.ok())
        return;
    m_selection = m_x.atom(selection);
    m_property = m_x.atom("_KACHELFANG_SELECTION");
    m_incr = m_x.atom("INCR");
    m_targets = m_x.atom("TARGETS");
}

xcb_window_t Reader::owner() const
{
    if (!connected())
        return 0;
    Reply<xcb_get_selection_owner_reply_t> r(
        xcb_get_selection_owner_reply(m_c, xcb_get_selection_owner(m_c, m_selection), nullptr));
    return r ? r->owner : 0;
}

Status Reader::convert(xcb_atom_t target, const Deadline &deadline, xcb_atom_t &property)
{
    if (!connected())
        return Status::Broken;
    if (!owner())
        return Status::NoOwner;
    xcb_convert_selection(m_c, m_window, m_selection, target, m_property, XCB_CURRENT_TIME);
    Event e = xcb::WaitEvent(m_c, deadline.at(), [&](const xcb_generic_event_t *ev) {
        auto *n = reinterpret_cast<const xcb_selection_notify_event_t *>(ev);
        return type(ev) == XCB_SELECTION_NOTIFY && n->requestor == m_window && n->selection == m_selection
               && n->target == target;
    });
    if (!e)
        return xcb_connection_has_error(m_c) ? Status::Broken : Status::Timeout;
    property = reinterpret_cast<xcb_selection_notify_event_t *>(e.get())->property;
    return property == XCB_NONE ? Status::Refused : Status::Ok;
}

Status Reader::targets(QList<xcb_atom_t> &targets, Deadline &deadline)
{
    targets.clear();
    QByteArray data;
    const Status s = read(m_targets, data, 64 * 1024, deadline);
    if (s != Status::Ok)
        return s;
    // ATOM lists come in 32-bit units, in our byte order
    const qsizetype n = data.size() / 4;
    for (qsizetype i = 0; i < n; ++i) {
        uint32_t a;
        std::memcpy(&a, data.constData() + 4 * i, 4);
        targets.append(a);
    }
    return Status::Ok;
}

Status Reader::read(xcb_atom_t target, QByteArray &data, qint64 maxBytes, Deadline &deadline)
{
    data.clear();
    xcb_atom_t property = 0;
    const Status s = convert(target, deadline, property);
    if (s != Status::Ok)
        return s;

    // At most `room` more bytes, deleting the property when it was taken whole.
    const auto take = [&](qint64 room, Reply<xcb_get_property_reply_t> &r) {
        const uint32_t units = uint32_t(std::min<qint64>(room / 4 + 1, UINT32_MAX / 4));
        r.reset(xcb_get_property_reply(
            m_c, xcb_get_property(m_c, 1, m_window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, units), nullptr));
        if (!r)
            return xcb_connection_has_error(m_c) ? Status::Broken : Status::Refused;
        if (r->bytes_after > 0 || xcb_get_property_value_length(r.get()) > room) {
            xcb_delete_property(m_c, m_window, property);
            return Status::TooLarge;
        }
        return Status::Ok;
    };

    Reply<xcb_get_property_reply_t> r;
    Status t = take(maxBytes, r);
    if (t != Status::Ok)
        return t;
    if (r->type != m_incr) {
        data = QByteArray(static_cast<const char *>(xcb_get_property_value(r.get())),
                          xcb_get_property_value_length(r.get()));
        deadline.received(data.size());
        return Status::Ok;
    }

    // INCR: taking the announcement asked for the first piece; an empty piece ends it.
    if (xcb_get_property_value_length(r.get()) >= 4) {
        uint32_t announced;
        std::memcpy(&announced, xcb_get_property_value(r.get()), 4);
        if (announced <= maxBytes)
            data.reserve(announced);
    }
    for (;;) {
        Event e = xcb::WaitEvent(m_c, deadline.at(), [&](const xcb_generic_event_t *ev) {
            auto *p = reinterpret_cast<const xcb_property_notify_event_t *>(ev);
            return type(ev) == XCB_PROPERTY_NOTIFY && p->window == m_window && p->atom == property
                   && p->state == XCB_PROPERTY_NEW_VALUE;
        });
        if (!e) {
            data.clear();
            return xcb_connection_has_error(m_c) ? Status::Broken : Status::Timeout;
        }
        t = take(maxBytes - data.size(), r);
        if (t != Status::Ok) {
            data.clear();
            return t;
        }
        const int n = xcb_get_property_value_length(r.get());
        if (n == 0)
            return Status::Ok;
        data.append(static_cast<const char *>(xcb_get_property_value(r.get())), n);
        deadline.received(n);
    }
}

// ---- owning ----

Owner::Owner(xcb_connection_t *c, xcb_window_t window, const QList<xcb_atom_t> &targets, Convert convert,
             const char *selection)
    : m_c(c), m_window(window), m_targets(targets), m_convert(std::move(convert))
{
    m_selection = xcb::Intern(c, selection);
    m_targetsAtom = xcb::Intern(c, "TARGETS");
    m_timestamp = xcb::Intern(c, "TIMESTAMP");
    m_multiple = xcb::Intern(c, "MULTIPLE");
    m_incr = xcb::Intern(c, "INCR");
    m_atomPair = xcb::Intern(c, "ATOM_PAIR");
    // Room for the ChangeProperty request's own header.
    const qint64 maxRequest = qint64(xcb_get_maximum_request_length(c)) * 4;
    m_chunk = std::max<qint64>(4096, std::min(maxRequest - 64, MaxChunk));
}

bool Owner::acquire()
{
    m_time = serverTime(m_c, m_window);
    if (!m_time)
        return false;
    xcb_set_selection_owner(m_c, m_window, m_selection, m_time);
    Reply<xcb_get_selection_owner_reply_t> r(
        xcb_get_selection_owner_reply(m_c, xcb_get_selection_owner(m_c, m_selection), nullptr));
    return r && r->owner == m_window;
}

bool Owner::release()
{
    xcb_set_selection_owner(m_c, XCB_NONE, m_selection, m_time);
    Reply<xcb_get_selection_owner_reply_t> r(
        xcb_get_selection_owner_reply(m_c, xcb_get_selection_owner(m_c, m_selection), nullptr));
    m_lost = true;
    return r && r->owner != m_window;
}

void Owner::serve()
{
    for (;;) {
        // Writing may read events into xcb's queue, so look there before sleeping.
        xcb_flush(m_c);
        Event e(xcb_poll_for_event(m_c));
        if (!e) {
            if (xcb_connection_has_error(m_c))
                return;
            const size_t before = m_transfers.size();
            for (size_t i = m_transfers.size(); i-- > 0;)
                if (m_transfers[i].idle.hasExpired())
                    forget(i);
            if (m_transfers.size() != before)
                continue;
            if (m_lost && m_transfers.empty())
                return;
            pollfd p{xcb_get_file_descriptor(m_c), POLLIN, 0};
            poll(&p, 1, m_transfers.empty() ? -1 : 500);
            continue;
        }
        switch (type(e.get())) {
        case 0: { // an error: most likely a requestor whose window is gone
            auto *err = reinterpret_cast<xcb_generic_error_t *>(e.get());
            if (err->error_code == XCB_WINDOW)
                drop(err->resource_id);
            break;
        }
        case XCB_SELECTION_REQUEST:
            request(*reinterpret_cast<xcb_selection_request_event_t *>(e.get()));
            break;
        case XCB_SELECTION_CLEAR: {
            auto *c = reinterpret_cast<xcb_selection_clear_event_t *>(e.get());
            if (c->selection == m_selection && c->owner == m_window && !takeBack(c->time))
                m_lost = true;
            break;
        }
        case XCB_PROPERTY_NOTIFY: {
            auto *p = reinterpret_cast<xcb_property_notify_event_t *>(e.get());
            if (p->state == XCB_PROPERTY_DELETE)
                propertyDeleted(p->window, p->atom);
            break;
        }
        case XCB_DESTROY_NOTIFY:
            drop(reinterpret_cast<xcb_destroy_notify_event_t *>(e.get())->window);
            break;
        default:
            break;
        }
    }
}

void Owner::request(const xcb_selection_request_event_t &e)
{
    xcb_selection_notify_event_t n;
    std::memset(&n, 0, sizeof n);
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = e.time;
    n.requestor = e.requestor;
    n.selection = e.selection;
    n.target = e.target;
    n.property = XCB_NONE;
    // Requests from before we took the selection, or after we lost it, are not ours to answer.
    const bool ours = !m_lost && e.owner == m_window && e.selection == m_selection
                      && (e.time == XCB_CURRENT_TIME || notBefore(e.time, m_time));
    const xcb_atom_t property = e.property ? e.property : e.target; // very old requestors leave it out
    if (ours && e.target == m_targetsAtom) {
        // We learn when it has taken our targets from its deleting them (see takeBack).
        watch(e.requestor);
        m_targetsReader = e.requestor;
        m_targetsProperty = property;
        m_takeBackUntil.setRemainingTime(TakeBackMs);
    }
    if (ours && answer(e.requestor, e.target, property, false))
        n.property = property;
    xcb_send_event(m_c, 0, e.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&n));
}

bool Owner::answer(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property, bool nested)
{
    if (property == XCB_NONE)
        return false;
    if (target == m_targetsAtom) {
        QList<xcb_atom_t> all{m_targetsAtom, m_timestamp, m_multiple};
        all += m_targets;
        put(requestor, property, XCB_ATOM_ATOM, 32,
            QByteArray(reinterpret_cast<const char *>(all.constData()), all.size() * 4));
        return true;
    }
    if (target == m_timestamp) {
        const uint32_t t = m_time;
        put(requestor, property, XCB_ATOM_INTEGER, 32, QByteArray(reinterpret_cast<const char *>(&t), 4));
        return true;
    }
    if (target == m_multiple) {
        if (nested)
            return false;
        // The requestor's property lists (target, property) pairs; a pair we
        // cannot give gets None as its property.
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
            m_c, xcb_get_property(m_c, 0, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 2 * 256), nullptr));
        if (!r || r->format != 32 || r->bytes_after > 0)
            return false;
        const int n = xcb_get_property_value_length(r.get()) / 8;
        std::vector<uint32_t> pairs(2 * size_t(n));
        std::memcpy(pairs.data(), xcb_get_property_value(r.get()), pairs.size() * 4);
        for (int i = 0; i < n; ++i)
            if (!answer(requestor, pairs[2 * i], pairs[2 * i + 1], true))
                pairs[2 * i + 1] = XCB_NONE;
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, requestor, property, r->type ? r->type : m_atomPair, 32,
                            uint32_t(pairs.size()), pairs.data());
        return true;
    }
    if (!m_targets.contains(target))
        return false;
    QByteArray data;
    xcb_atom_t dataType = target;
    if (!m_convert(target, data, dataType))
        return false;
    put(requestor, property, dataType, 8, data);
    return true;
}

void Owner::put(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t dataType, int format,
                const QByteArray &data)
{
    for (size_t i = m_transfers.size(); i-- > 0;)
        if (m_transfers[i].requestor == requestor && m_transfers[i].property == property)
            m_transfers.erase(m_transfers.begin() + qsizetype(i));
    if (data.size() <= m_chunk) {
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, requestor, property, dataType, uint8_t(format),
                            uint32_t(data.size() / (format / 8)), data.constData());
        return;
    }
    // INCR: we learn from the requestor's deletions when it wants the next piece.
    watch(requestor);
    const uint32_t announced = uint32_t(std::min<qint64>(data.size(), UINT32_MAX));
    xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, requestor, property, m_incr, 32, 1, &announced);
    m_transfers.push_back({requestor, property, dataType, data, 0, QDeadlineTimer(StaleMs)});
}

void Owner::watch(xcb_window_t requestor)
{
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(m_c, requestor, XCB_CW_EVENT_MASK, &mask);
}

void Owner::unwatch(xcb_window_t requestor)
{
    if (requestor == m_targetsReader)
        return;
    for (const Transfer &t : m_transfers)
        if (t.requestor == requestor)
            return;
    const uint32_t none = 0;
    xcb_change_window_attributes(m_c, requestor, XCB_CW_EVENT_MASK, &none);
}

void Owner::propertyDeleted(xcb_window_t window, xcb_atom_t property)
{
    if (window == m_targetsReader && property == m_targetsProperty) {
        m_targetsReader = XCB_NONE; // it has our targets: what it takes later is its user's copy
        unwatch(window);
        return;
    }
    for (size_t i = 0; i < m_transfers.size(); ++i) {
        Transfer &t = m_transfers[i];
        if (t.requestor != window || t.property != property)
            continue;
        const qint64 n = std::min<qint64>(m_chunk, t.data.size() - t.offset);
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, window, property, t.type, 8, uint32_t(n),
                            t.data.constData() + t.offset);
        t.offset += n;
        t.idle.setRemainingTime(StaleMs);
        if (n == 0) // the empty piece that ends it
            forget(i);
        return;
    }
}

// An XWayland compositor copies a new owner's targets into the Wayland
// clipboard. When one of its windows gains the focus before that copy is
// made, it hands the old Wayland clipboard back to X: the selection goes to
// the very window that has asked for our targets and not yet taken them, and
// the compositor's copy of them then asks that window itself, so every paste
// hangs. Nobody copies before even looking at what we offer, so this is
// never a user's copy: taking the selection back at once lets the compositor
// copy our targets again.
bool Owner::takeBack(xcb_timestamp_t time)
{
    if (m_lost || m_targetsReader == XCB_NONE || m_takeBackUntil.hasExpired() || m_takenBack >= MaxTakeBacks)
        return false;
    Reply<xcb_get_selection_owner_reply_t> now(
        xcb_get_selection_owner_reply(m_c, xcb_get_selection_owner(m_c, m_selection), nullptr));
    if (!now || now->owner != m_targetsReader)
        return false;
    xcb_set_selection_owner(m_c, m_window, m_selection, time);
    Reply<xcb_get_selection_owner_reply_t> r(
        xcb_get_selection_owner_reply(m_c, xcb_get_selection_owner(m_c, m_selection), nullptr));
    if (!r || r->owner != m_window)
        return false;
    m_time = time;
    const xcb_window_t reader = std::exchange(m_targetsReader, XCB_NONE);
    unwatch(reader);
    ++m_takenBack;
    return true;
}

void Owner::forget(size_t index)
{
    const xcb_window_t w = m_transfers[index].requestor;
    m_transfers.erase(m_transfers.begin() + qsizetype(index));
    unwatch(w);
}

void Owner::drop(xcb_window_t window)
{
    if (window == m_targetsReader)
        m_targetsReader = XCB_NONE;
    m_transfers.erase(std::remove_if(m_transfers.begin(), m_transfers.end(),
                                     [window](const Transfer &t) { return t.requestor == window; }),
                      m_transfers.end());
}

} // namespace xsel
