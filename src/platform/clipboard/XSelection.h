#pragma once
// The X selection protocol on plain xcb, for both sides: asking a selection's
// owner for its targets and their data, and owning a selection and serving it.
// Data larger than one request travels in INCR pieces either way.
#include "base/Xcb.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <functional>
#include <vector>
#include <xcb/xcb.h>

namespace xsel {

// Asked all at once: a long list costs one round trip, not one per atom.
QList<QByteArray> atomNames(xcb_connection_t *c, const QList<xcb_atom_t> &atoms);

// A real server time, for taking a selection: appends nothing to a property of
// the window (which selects PropertyChange) and takes the time the server
// stamps on the notification. 0 when none came (the window selects no
// PropertyChange, or the connection broke).
xcb_timestamp_t serverTime(xcb_connection_t *c, xcb_window_t window);

enum class Status {
    Ok,
    NoOwner,  // the selection has no owner
    Refused,  // the owner cannot give this target
    Timeout,  // the owner did not answer in time, or stopped part-way
    TooLarge, // more data than the caller accepts
    Broken,   // no X server, or the connection broke
};

// When a read must have ended: a fixed time after it began, pushed back for the
// data that arrives by the time it would take at a given rate, up to a given
// amount. An owner that stalls or trickles is given up after the fixed time,
// while a large picture that comes at speed still comes whole.
class Deadline {
public:
    explicit Deadline(int ms, qint64 bytesPerSecond = 0, qint64 creditBytes = 0);
    void received(qint64 bytes);
    QDeadlineTimer at() const;

private:
    QDeadlineTimer m_end;
    qint64 m_rate, m_credit;
    qint64 m_received = 0;
};

// The requesting side, on a connection and an unmapped window of its own, so
// that nothing else in the process sees or takes its events.
class Reader {
public:
    explicit Reader(const char *selection = "CLIPBOARD");
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    bool connected() const { return m_window != 0; }
    xcb_connection_t *connection() const { return m_c; }
    xcb_window_t owner() const;

    // The targets the owner offers.
    Status targets(QList<xcb_atom_t> &targets, Deadline &deadline);
    // The data of one target, whole before the deadline.
    Status read(xcb_atom_t target, QByteArray &data, qint64 maxBytes, Deadline &deadline);

private:
    Status convert(xcb_atom_t target, const Deadline &deadline, xcb_atom_t &property);

    xcb::Connection m_x;
    xcb_connection_t *m_c;
    xcb_window_t m_window;
    xcb_atom_t m_selection = 0, m_property = 0, m_incr = 0, m_targets = 0;
};

// The owning side, on the caller's connection and window.
class Owner {
public:
    // Fills data and its type for a target; false refuses the target.
    using Convert = std::function<bool(xcb_atom_t target, QByteArray &data, xcb_atom_t &type)>;

    // targets: what convert can give; TARGETS, TIMESTAMP and MULTIPLE come on top.
    Owner(xcb_connection_t *c, xcb_window_t window, const QList<xcb_atom_t> &targets, Convert convert,
          const char *selection = "CLIPBOARD");

    // Takes the selection with a real server time; true once the server confirms.
    bool acquire();
    // Leaves the selection without owner, as of the time it was taken.
    bool release();
    // Answers requests until the selection is lost and the transfers under way
    // have ended or gone stale, or until the connection breaks.
    void serve();

    // Bytes per property change; larger data goes in INCR pieces of this size.
    qint64 chunkSize() const { return m_chunk; }

private:
    struct Transfer {
        xcb_window_t requestor;
        xcb_atom_t property, type;
        QByteArray data;
        qint64 offset;
        QDeadlineTimer idle; // runs out when the requestor stops taking pieces
    };
    void request(const xcb_selection_request_event_t &e);
    bool answer(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property, bool nested);
    void put(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, int format, const QByteArray &data);
    void propertyDeleted(xcb_window_t window, xcb_atom_t property);
    void drop(xcb_window_t window);
    void forget(size_t index);
    bool takeBack(xcb_timestamp_t time);
    void watch(xcb_window_t requestor);
    void unwatch(xcb_window_t requestor);

    xcb_connection_t *m_c;
    xcb_window_t m_window;
    QList<xcb_atom_t> m_targets;
    Convert m_convert;
    xcb_atom_t m_selection, m_targetsAtom, m_timestamp, m_multiple, m_incr, m_atomPair;
    xcb_timestamp_t m_time = 0;
    qint64 m_chunk;
    bool m_lost = false;
    std::vector<Transfer> m_transfers;
    // The last window that asked for our targets and has not taken them yet, and
    // until when its taking the selection counts as the compositor's mistake.
    xcb_window_t m_targetsReader = XCB_NONE;
    xcb_atom_t m_targetsProperty = XCB_NONE;
    QDeadlineTimer m_takeBackUntil;
    int m_takenBack = 0;
};

} // namespace xsel
