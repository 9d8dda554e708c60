// The clipboard as other programs see it: what we put there, whole and at its
// depth, also after the assigning process has ended; what we read from other
// programs; the errors; and the helper process that keeps the picture.
#include "clipboard/Clipboard.h"
#include "clipboard/ClipboardWire.h"
#include "base/Exceptions.h"
#include "base/Xcb.h"
#include "screen/Screen.h"
#include "TestSupport.h"

#include <QImageReader>

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtEndian>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

using xcb::Reply;

// Another client of the X server, with a window of its own.
class XClient {
public:
    // The members are initialised in the order of their declaration at the end of the class, so x
    // is connected before c and window are read from it. The flush sends the requests still in
    // xcb's buffer, as the constructor waits for no reply.
    XClient() : c(x.get()), window(x.window()) { xcb_flush(c); }

    xcb_atom_t atom(const char *name) { return x.atom(name); }
    // Asks the server afresh at each call. The result is 0, which is XCB_NONE, both when the
    // selection has no owner and when the request fails.
    xcb_window_t owner(const char *selection = "CLIPBOARD")
    {
        Reply<xcb_get_selection_owner_reply_t> r(
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom(selection)), nullptr));
        return r ? r->owner : 0;
    }
    // A round trip: the server has handled every request before it, even if
    // we disconnect right after.
    void sync() { xcb::Sync(c); }
    // Takes the selection and then never answers a request.
    void own(const char *selection)
    {
        // With XCB_CURRENT_TIME the server puts in its own present time, so the change is not
        // turned down as older than the last one.
        xcb_set_selection_owner(c, window, atom(selection), XCB_CURRENT_TIME);
        sync();
    }
    // Leaves the selection without an owner. The server tells the former owner with a
    // SelectionClear event, the sign on which cleanup() expects a helper to end.
    void clear(const char *selection = "CLIPBOARD")
    {
        xcb_set_selection_owner(c, XCB_NONE, atom(selection), XCB_CURRENT_TIME);
        sync();
    }
    // The property the owner answered with, None when it refused; NoAnswer without an answer.
    static constexpr xcb_atom_t NoAnswer = 0xFFFFFFFF;
    // Sends the request and then polls this connection from within qWaitFor(), which keeps the Qt
    // event loop turning meanwhile. The data stay in the property on our window, from where get()
    // fetches them.
    xcb_atom_t convert(const char *target, const char *property)
    {
        const xcb_atom_t t = atom(target);
        xcb_convert_selection(c, window, atom("CLIPBOARD"), t, atom(property), XCB_CURRENT_TIME);
        xcb_flush(c);
        // NoAnswer differs from XCB_NONE, which is 0, so that a refusal ends the wait at once and
        // is not taken for silence.
        xcb_atom_t answer = NoAnswer;
        (void)QTest::qWaitFor([&] {
            // The loop empties the queue and drops the events that are not the answer, so asked()
            // cannot find a request that arrived during a conversion.
            while (xcb_generic_event_t *e = xcb_poll_for_event(c)) {
                auto *n = reinterpret_cast<xcb_selection_notify_event_t *>(e);
                // The mask removes the top bit, which is set on events that come through
                // SendEvent, as a selection owner's answer does. Comparing the target leaves out a
                // late answer to an earlier request for something else.
                if ((e->response_type & 0x7f) == XCB_SELECTION_NOTIFY && n->target == t)
                    answer = n->property;
                // xcb hands out events from malloc, and the caller has to free each one.
                std::free(e);
            }
            return answer != NoAnswer;
        }, kt::WaitTimeoutMs);
        return answer;
    }
    // A type of 0 with empty data stands for a property that does not exist or could not be read.
    struct Property {
        xcb_atom_t type = 0;
        QByteArray data;
    };
    // Reads without deleting (the 0 after the connection). In an INCR transfer the deletion asks
    // for the next piece, so a reader that calls just this one holds the transfer where it is.
    Property get(xcb_atom_t property)
    {
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 24), nullptr));
        // The length in the request above counts units of four bytes: 1 << 24 of them are 64 MB,
        // and whatever lies beyond would be left out without an error.
        if (!r)
            return {};
        return {r->type, QByteArray(static_cast<const char *>(xcb_get_property_value(r.get())),
                                    xcb_get_property_value_length(r.get()))};
    }
    // Prepares the list of pairs for a MULTIPLE request. It must be on the window before convert()
    // is called, since the owner reads it from there, and the round trip at the end sees to that.
    void setAtoms(xcb_atom_t property, const char *type, const QList<xcb_atom_t> &atoms)
    {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, property, atom(type), 32, uint32_t(atoms.size()),
                            atoms.constData());
        sync();
    }
    // Whether a client asked for the selection, among the events so far.
    bool asked(const char *selection)
    {
        // The round trip brings in the events that the server sent before its reply, so a request
        // made before this call is in the queue when the loop starts.
        sync();
        bool seen = false;
        while (xcb_generic_event_t *e = xcb_poll_for_event(c)) {
            auto *r = reinterpret_cast<xcb_selection_request_event_t *>(e);
            // The result is collected with |= rather than returned at the first hit, so that the
            // rest of the queue is still read and freed.
            seen |= (e->response_type & 0x7f) == XCB_SELECTION_REQUEST && r->selection == atom(selection);
            std::free(e);
        }
        return seen;
    }

    // Stays the first member: the constructor takes c and window from it.
    xcb::Connection x;
    xcb_connection_t *c;
    xcb_window_t window;
};

// Another program that owns the clipboard, offers picture targets, and sends
// each as INCR pieces of junk: a few bytes a piece, a piece at each pause, so
// that no transfer ever stalls for long. It runs on a thread and a connection
// of its own.
class TricklingOwner {
public:
    // The atoms are fetched and the selection is taken on the calling thread, so the clipboard is
    // already ours when the constructor returns. From the start of the thread on, the connection
    // is used by run() alone.
    TricklingOwner(const QList<QByteArray> &targets, int pieces, int pauseMs)
        : m_pieces(pieces), m_pauseMs(pauseMs)
    {
        for (const QByteArray &t : targets)
            m_targets.append(m_x.atom(t.constData()));
        m_targetsAtom = m_x.atom("TARGETS");
        m_incr = m_x.atom("INCR");
        m_x.own("CLIPBOARD");
        // Started last, when every member that run() reads has its value.
        m_thread = std::thread([this] { run(); });
    }
    // The poll in run() lasts 20 ms at most, so the thread soon sees the flag. It has to be joined
    // before the members it works with are destroyed.
    ~TricklingOwner()
    {
        m_stop = true;
        m_thread.join();
    }
    // Requests for the list of targets count as well: the first request for a picture after it
    // makes this 2.
    int requests() const { return m_requests; }
    // Transfers whose last piece has gone out.
    int finished() const { return m_finished; }

private:
    // One running INCR transfer, made by request() and removed by run() after its closing empty
    // piece.
    struct Transfer {
        xcb_window_t requestor;
        xcb_atom_t property, type;
        // Pieces of junk still to send. At 0 the empty piece that ends the transfer is still due.
        int left;
        qint64 due; // -1 until the requestor has taken the last piece
    };
    // Milliseconds of the monotonic clock, so that setting the system's time does not upset the
    // pauses.
    static qint64 now()
    {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    }
    // Each round first handles the waiting events, which start transfers or make them due, then
    // sends the pieces whose time has come, and then sleeps until an event arrives or 20 ms have
    // gone by.
    void run()
    {
        xcb_connection_t *c = m_x.c;
        QList<Transfer> transfers;
        while (!m_stop && !xcb_connection_has_error(c)) {
            while (xcb_generic_event_t *e = xcb_poll_for_event(c)) {
                if ((e->response_type & 0x7f) == XCB_SELECTION_REQUEST)
                    request(*reinterpret_cast<xcb_selection_request_event_t *>(e), transfers);
                if ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
                    auto *p = reinterpret_cast<xcb_property_notify_event_t *>(e);
                    // The requestor deletes the property when it has read it. Window and property
                    // together tell which transfer that was, and its next piece is due one pause
                    // later. Our own writes also raise the event, but with the state for a new
                    // value.
                    for (Transfer &t : transfers)
                        if (p->state == XCB_PROPERTY_DELETE && t.requestor == p->window && t.property == p->atom)
                            t.due = now() + m_pauseMs;
                }
                std::free(e);
            }
            // Runs backwards, since a finished transfer is removed on the way and the indices
            // still to come must not shift.
            for (qsizetype i = transfers.size(); i-- > 0;) {
                Transfer &t = transfers[i];
                if (t.due < 0 || now() < t.due)
                    continue;
                // A piece of no bytes is what tells the requestor that an INCR transfer is
                // complete.
                const QByteArray junk = t.left > 0 ? QByteArray(61, char(0x5A + t.left)) : QByteArray();
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.type, 8,
                                    uint32_t(junk.size()), junk.constData());
                t.due = -1;
                // Compares before counting down. With 16 pieces, left goes from 16 to 1 for the
                // junk and is 0 for the empty piece: 17 writes, and at a pause of 500 ms each
                // about 8.5 s in all.
                if (t.left-- == 0) {
                    transfers.removeAt(i);
                    ++m_finished;
                }
            }
            // xcb keeps requests in a buffer. Without the flush the answers could lie there while
            // the thread sleeps and the requestor waits for them.
            xcb_flush(c);
            pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
            ::poll(&p, 1, 20);
        }
    }
    // Answers one conversion: the list of targets at once, a picture target by announcing INCR and
    // queueing a transfer, and others with a refusal. Every branch ends in a notification, so the
    // requestor is not left without an answer.
    void request(const xcb_selection_request_event_t &e, QList<Transfer> &transfers)
    {
        ++m_requests;
        xcb_selection_notify_event_t n{};
        n.response_type = XCB_SELECTION_NOTIFY;
        n.time = e.time;
        n.requestor = e.requestor;
        n.selection = e.selection;
        n.target = e.target;
        n.property = e.property;
        xcb_connection_t *c = m_x.c;
        if (e.target == m_targetsAtom) {
            // A copy, as TARGETS itself belongs in the answer but not among the picture targets
            // tested below.
            QList<xcb_atom_t> all = m_targets;
            all.prepend(m_targetsAtom);
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, e.requestor, e.property, XCB_ATOM_ATOM, 32,
                                uint32_t(all.size()), all.constData());
        } else if (m_targets.contains(e.target)) {
            // Events of the requestor's window reach us only if we select them. This has to come
            // before the announcement, or the requestor could delete the property unnoticed and
            // the transfer would stand still.
            const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_change_window_attributes(c, e.requestor, XCB_CW_EVENT_MASK, &mask);
            // The value of an INCR property is a lower bound of the size to come: 61 bytes times
            // 16 pieces announces 976.
            const uint32_t announced = uint32_t(61 * m_pieces);
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, e.requestor, e.property, m_incr, 32, 1, &announced);
            transfers.append({e.requestor, e.property, e.target, m_pieces, -1});
        } else {
            // No property in the notification is how a refusal is told.
            n.property = XCB_NONE;
        }
        // Sent after the property has been written, because the requestor reads it as soon as this
        // arrives. With an empty event mask the event goes to the client that created the window.
        xcb_send_event(c, 0, e.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&n));
    }

    XClient m_x;
    QList<xcb_atom_t> m_targets;
    xcb_atom_t m_targetsAtom, m_incr;
    const int m_pieces, m_pauseMs;
    // The flag and the two counters are shared between the test's thread and run(), hence atomic.
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::atomic<int> m_finished{0};
    std::thread m_thread;
};

// A plain green window that counts the clicks on its button.
class GreenWindow : public QWidget {
public:
    GreenWindow()
    {
        QPalette p = palette();
        p.setColor(QPalette::Window, Qt::green);
        setPalette(p);
        setAutoFillBackground(true);
        // The button is a member and a child at once. It is destroyed before the QWidget base and
        // takes itself off the parent's list then, so the parent does not delete it again.
        button.setParent(this);
        button.setGeometry(10, 10, 60, 30);
        QObject::connect(&button, &QPushButton::clicked, [this] { ++clicks; });
        setGeometry(300, 200, 240, 160);
    }
    QPushButton button;
    int clicks = 0;
};

// The colour the X server shows at a point of the screen.
QRgb screenPixel(xcb_connection_t *c, QPoint at)
{
    // Takes the first screen of the display. An image of the root window includes the windows on
    // top of it, so this is what a user would see, whoever painted it.
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, int16_t(at.x()), int16_t(at.y()), 1, 1, ~0u), nullptr));
    // The 0 has no alpha, whereas qRgb() gives opaque values, so a failed read does not compare
    // equal to any colour.
    if (!r)
        return 0;
    const uchar *d = xcb_get_image_data(r.get());
    if (r->depth == 16) {
        // Five and six bits are widened to eight by repeating their upper bits below: a red of 31
        // gives 248 | 7 = 255, a green of 63 gives 252 | 3 = 255. Full green therefore compares
        // equal at this depth too.
        const uint v = d[0] | d[1] << 8, r = v >> 11, g = (v >> 5) & 63, b = v & 31;
        return qRgb(int(r << 3 | r >> 2), int(g << 2 | g >> 4), int(b << 3 | b >> 2));
    }
    if (r->depth == 30) {
        const quint32 v = qFromLittleEndian<quint32>(d);
        // Keeps the upper eight of the ten bits of each channel.
        return qRgb(int(v >> 22 & 255), int(v >> 12 & 255), int(v >> 2 & 255));
    }
    return qRgb(d[2], d[1], d[0]);
}

// Sorted, as offeredTargets() gives them.
const QStringList ourTargets{"MULTIPLE", "TARGETS", "TIMESTAMP", "application/x-kachelfang-bitmap", "image/bmp",
                             "image/png"};

// The programs are taken from the folder of the test's executable, not from the PATH.
QString binary(const char *name)
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromLatin1(name));
}

// Flat colours with some structure; noisy pictures do not compress, so that
// every format of them needs INCR pieces. 10-bit pictures differ from pixel to
// pixel in their lowest bits, which 8 bits a channel cannot keep.
QImage pattern(QImage::Format format, int width, int height, bool noisy = false)
{
    // Each branch computes the pixels from x, y and a fixed seed, so two calls with the same
    // arguments give the same picture, and a test can build its expectation anew.
    if (format == QImage::Format_RGB30) {
        QImage image(width, height, format);
        quint32 seed = 12345;
        for (int y = 0; y < height; ++y) {
            auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
            for (int x = 0; x < width; ++x) {
                // The multiplication wraps modulo 2 to the 32, which is defined for unsigned
                // numbers.
                seed = seed * 1664525u + 1013904223u;
                // Each channel runs over all ten bits. The pixel at 1,0 has 37, 7 and 1, values
                // that are not multiples of four and so would not survive a trip through 8 bits.
                const quint32 flat = quint32((x * 37 + y * 11) & 1023) << 20 | quint32((x * 7 ^ y * 13) & 1023) << 10
                                     | quint32((x + 3 * y) & 1023);
                line[x] = noisy ? seed >> 2 : flat; // the top bits clear, as the X server gives them
            }
        }
        return image;
    }
    // Five colours, and indices that are remainders modulo 5, so each index lies within the
    // palette. The noisy flag has no effect here.
    if (format == QImage::Format_Indexed8) {
        QImage image(width, height, format);
        image.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255), qRgb(200, 30, 30), qRgb(30, 200, 30),
                             qRgb(30, 30, 200)});
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                image.scanLine(y)[x] = uchar((x + 2 * y) % 5);
        return image;
    }
    QImage image(width, height, QImage::Format_RGB32);
    quint32 seed = 12345;
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            // The shift leaves 24 random bits for the three channels, below an alpha that is set
            // to opaque.
            line[x] = noisy ? 0xFF000000u | seed >> 8 : qRgb((x * 37 + y * 11) & 255, (x * 7 ^ y * 13) & 255, (x + 3 * y) & 255);
        }
    }
    // The remaining formats are painted at 32 bits and then reduced, so that their pixels follow
    // the rounding Qt applies.
    return image.convertToFormat(format);
}

// The bits of a 32-bit pixel that carry no colour do not count.
bool samePixels(const QImage &a, const QImage &b)
{
    // Pictures of different formats count as different even if they look alike, so callers convert
    // both sides first where just the colours matter.
    if (a.size() != b.size() || a.format() != b.format())
        return false;
    // Equal indices mean the same colours only with equal palettes.
    if (a.format() == QImage::Format_Indexed8 && a.colorTable() != b.colorTable())
        return false;
    const bool rgb32 = a.format() == QImage::Format_RGB32, rgb30 = a.format() == QImage::Format_RGB30;
    const quint32 colour = rgb30 ? 0x3FFFFFFF : 0xFFFFFF;
    // The bytes of a row that hold pixels, without the padding: a row of 3 pixels at 24 bits has 9
    // of them in 12. The contents of the padding must not decide the comparison.
    const size_t bytes = size_t(a.width()) * size_t(a.depth()) / 8;
    for (int y = 0; y < a.height(); ++y) {
        if (rgb32 || rgb30) {
            const auto *p = reinterpret_cast<const quint32 *>(a.constScanLine(y));
            const auto *q = reinterpret_cast<const quint32 *>(b.constScanLine(y));
            for (int x = 0; x < a.width(); ++x)
                if ((p[x] ^ q[x]) & colour)
                    return false;
        } else if (std::memcmp(a.constScanLine(y), b.constScanLine(y), bytes) != 0) {
            return false;
        }
    }
    return true;
}

// Whether another program decodes what we served under the target as the
// picture: exactly, but in colours for a palette picture, and at 8 bits a
// channel for the BMP of a 10-bit picture.
bool servedAs(const QByteArray &data, const QByteArray &target, const QImage &picture)
{
    // Chooses the format in which both sides are compared: the picture's own, or 32 bits where the
    // served form cannot keep more than the colours at 8 bits a channel.
    QImage::Format f = picture.format();
    if (f == QImage::Format_Indexed8 || (f == QImage::Format_RGB30 && target == "image/bmp"))
        f = QImage::Format_RGB32;
    // Qt finds the file format from the data themselves. Empty or broken data give a null image,
    // whose size differs from the picture's, so the result is false.
    const QImage decoded = QImage::fromData(data);
    return decoded.size() == picture.size() && samePixels(decoded.convertToFormat(f), picture.convertToFormat(f));
}

// The greatest distance in any channel of any pixel, for lossy formats. The size is taken from a
// alone, so the caller must have checked that both are equally large.
int largestDifference(const QImage &a, const QImage &b)
{
    const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
    int d = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
            d = std::max({d, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
        }
    return d;
}

// A colour of alpha a laid over white, each channel rounded to the nearest.
QRgb overWhite(const int c[3], int a)
{
    // For example 200 at alpha 128: (200 * 128 + 255 * 127) / 255 is 227.4, so 227. Alpha 0 gives
    // 255 whatever the colour was.
    auto blend = [&](int v) { return int(std::lround((double(v) * a + 255.0 * (255 - a)) / 255)); };
    return qRgb(blend(c[0]), blend(c[1]), blend(c[2]));
}

QRgba64 overWhite64(const int c[3], int a)
{
    // The same with 16 bits a channel. The products are formed as double because 65535 * 65535
    // does not fit into an int.
    auto blend = [&](int v) { return quint16(std::lround((double(v) * a + 65535.0 * (65535 - a)) / 65535)); };
    return qRgba64(blend(c[0]), blend(c[1]), blend(c[2]), 65535);
}

// The form in which our programs pass pictures among themselves: the header with the palette, then
// the rows as they lie in memory, padding included. The same bytes feed clipboard_assign and stand
// for a foreign offer in the error tests.
QByteArray exactForm(const QImage &image)
{
    return wire::Header(image) + QByteArray(reinterpret_cast<const char *>(image.constBits()), image.sizeInBytes());
}

// Replaces one 32-bit field of the header, word n being at byte 4 * n. The form comes by value, so
// the caller's original stays whole and each test row can spoil a single field.
QByteArray withWord(QByteArray form, int word, quint32 value)
{
    qToLittleEndian(value, form.data() + 4 * word);
    return form;
}

// An 8-bit picture whose indices count up from 0, with the palette as given.
QImage indexed(int width, int height, int firstIndex, const QList<QRgb> &palette)
{
    // The palette may be shorter than the indices reach, which is how the refused pictures are
    // made: 6 x 4 pixels from index 1 on hold the indices 1 to 24.
    QImage image(width, height, QImage::Format_Indexed8);
    image.setColorTable(palette);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.scanLine(y)[x] = uchar((firstIndex + x + y * width) % 256);
    return image;
}

// A quality of -1 leaves the choice to Qt. The JPEG row passes 100 to keep the losses small.
QByteArray encoded(const QImage &image, const char *format, int quality = -1)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return bytes;
}

// The checksum PNG puts behind each chunk, computed bit by bit: it starts with all bits set and is
// inverted at the end.
quint32 crc32(const QByteArray &bytes)
{
    quint32 crc = 0xFFFFFFFF;
    for (char ch : bytes) {
        crc ^= uchar(ch);
        for (int k = 0; k < 8; ++k)
            crc = crc & 1 ? 0xEDB88320 ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

// A small, valid PNG whose header claims another size.
QByteArray pngClaiming(quint32 width, quint32 height)
{
    QByteArray png = encoded(pattern(QImage::Format_RGB32, 4, 4), "PNG");
    const qsizetype ihdr = png.indexOf("IHDR");
    // The chunk's name takes 4 bytes, then come width and height, big-endian as all numbers in a
    // PNG.
    qToBigEndian(width, png.data() + ihdr + 4);
    qToBigEndian(height, png.data() + ihdr + 8);
    // The checksum covers the name and the 13 bytes of data. It is made anew so that a reader does
    // not stop at a bad checksum but gets as far as the claimed size.
    qToBigEndian(crc32(png.mid(ihdr, 4 + 13)), png.data() + ihdr + 4 + 13);
    return png;
}

// Reads through a separate process. This blocks without running our event loop, which works
// because the helper, not the test, serves the picture. A refused target gives empty output.
QByteArray xclipOut(const QByteArray &target)
{
    QProcess p;
    p.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-t", QString::fromLatin1(target), "-o"});
    if (!p.waitForFinished(kt::WaitTimeoutMs)) {
        p.kill();
        p.waitForFinished(kt::WaitTimeoutMs);
    }
    return p.readAllStandardOutput();
}

// xclip prints one name a line. They are sorted because the order of the targets carries no
// meaning.
QStringList offeredTargets()
{
    QStringList t = QString::fromLatin1(xclipOut("TARGETS")).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    t.sort();
    return t;
}

// Another program puts data on the clipboard (xclip stays behind as its owner).
bool xclipIn(const QByteArray &target, const QByteArray &data)
{
    XClient x;
    // Kept for the wait at the end: an owner alone proves nothing when somebody had the clipboard
    // before.
    const xcb_window_t before = x.owner();
    QStringList args{"-selection", "clipboard", "-i"};
    if (!target.isEmpty())
        args << "-t" << QString::fromLatin1(target);
    QProcess p;
    // The xclip process that stays behind inherits these streams. With pipes to the test it would
    // hold them open for as long as it owns the clipboard.
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start(QStringLiteral("xclip"), args);
    p.write(data);
    p.closeWriteChannel();
    p.waitForFinished(kt::WaitTimeoutMs);
    // The process we started may end before the one left behind has taken the selection, so the
    // change of owner is what counts.
    return QTest::qWaitFor([&] { return x.owner() != XCB_NONE && x.owner() != before; }, kt::WaitTimeoutMs);
}

// The clipboard helpers running on our display.
QList<int> helpers()
{
    // The links under /proc name the real file, so the path has to be free of symbolic links to
    // compare equal.
    const QString helper = QFileInfo(binary("kachelfang-clipboard")).canonicalFilePath();
    // Helpers that serve another display, such as that of a second test run, must not be counted.
    const QByteArray display = "DISPLAY=" + qgetenv("DISPLAY");
    QList<int> pids;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const int pid = entry.toInt(&number);
        // Compares the program that is running, not the name it was started by. A script standing
        // in for the helper is therefore not counted until it has become the helper by exec.
        if (!number || QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() != helper)
            continue;
        QFile environment(QStringLiteral("/proc/%1/environ").arg(pid));
        // The environment is split at its null bytes and compared entry by entry, so that display
        // :1 does not match :10.
        if (environment.open(QIODevice::ReadOnly) && environment.readAll().split('\0').contains(display))
            pids << pid;
    }
    return pids;
}

// Returns the text of the link as it stands, since a descriptor's link such as "socket:[...]" is
// not a path. readlink() adds no terminating null, hence the length from its result. Empty on
// failure.
QByteArray link(const QString &path)
{
    char target[256];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
    return n > 0 ? QByteArray(target, int(n)) : QByteArray();
}

TBitmap bitmapOf(const QImage &image)
{
    TBitmap b;
    b.setImage(image);
    return b;
}

// The message of the exception the read throws, or an empty string if it succeeds. Exceptions of
// other types pass through and fail the test.
QString readError(TBitmap &target)
{
    try {
        Clipboard()->GetBitmap(target);
    } catch (const Exception &e) {
        return e.Message();
    }
    return QString();
}

} // namespace

// Qt Test runs the slots in this order, each once for every row of its _data function, and
// cleanup() after each run. The tests share the one clipboard of the display, so they rely on
// cleanup() to leave it without an owner and without a helper.
class TestClipboard : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void roundTrip_data();
    void roundTrip();
    void otherProgramsRead_data();
    void otherProgramsRead();
    void replacesWholeClipboard();
    void helperRunsDetached();
    void exitNotHeldUp();
    void slowHelperStart_data();
    void slowHelperStart();
    void readsOtherPrograms_data();
    void readsOtherPrograms();
    void readErrors_data();
    void readErrors();
    void exactFormChecked_data();
    void exactFormChecked();
    void tricklingOwnerGivenUp();
    void emptyBitmapEmptiesClipboard_data();
    void emptyBitmapEmptiesClipboard();
    void manyAndVanishingReaders();
    void timestampMultipleAndRefusal();
    void compositorTakeoverTakenBack_data();
    void compositorTakeoverTakenBack();

private:
    // Read when the test object is made, so Screen must work by then. Pictures read from other
    // programs are expected in this format.
    const QImage::Format screen = Screen->PixelFormat();
};

// A failure here keeps the tests from running at all, so a missing program shows up once and not
// as a series of odd failures.
void TestClipboard::initTestCase()
{
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty(), "xclip is installed");
    QVERIFY(QFileInfo(binary("kachelfang-clipboard")).isExecutable());
    QVERIFY(QFileInfo(binary("clipboard_assign")).isExecutable());
}

void TestClipboard::cleanup()
{
    // A connection for this statement alone. clear() ends with a round trip, so the request has
    // been handled before the connection closes.
    XClient().clear();
    QVERIFY2(QTest::qWaitFor([] { return helpers().isEmpty(); }, kt::WaitTimeoutMs), "no helper stays behind");
}

// The narrow pictures have rows whose pixels do not fill a multiple of four bytes, for instance 3
// x 2 = 6 of 8 bytes at 16 bits, to show that row lengths are respected both ways.
void TestClipboard::roundTrip_data()
{
    QTest::addColumn<QImage>("picture");
    QTest::newRow("32 bits") << pattern(QImage::Format_RGB32, 3, 4);
    QTest::newRow("10 bits a channel") << pattern(QImage::Format_RGB30, 3, 4);
    QTest::newRow("16 bits, rows padded") << pattern(QImage::Format_RGB16, 3, 4);
    QTest::newRow("15 bits") << pattern(QImage::Format_RGB555, 5, 2);
    QTest::newRow("24 bits, rows padded") << pattern(QImage::Format_BGR888, 3, 4);
    QTest::newRow("palette") << pattern(QImage::Format_Indexed8, 7, 5);
    QTest::newRow("large, in INCR pieces both ways") << pattern(Screen->PixelFormat(), 3000, 2000, true);
    // More than the 256 MB that another program's picture may bring.
    const bool deep = Screen->PixelFormat() == QImage::Format_RGB32 || Screen->PixelFormat() == QImage::Format_RGB30;
    // 256 MB are 268,435,456 bytes. 8300 x 8200 pixels of 4 bytes make 272,240,000, and 11800 x
    // 11600 of 2 bytes make 273,760,000, so both lie just above.
    QTest::newRow("larger than 256 MB") << pattern(Screen->PixelFormat(), deep ? 8300 : 11800, deep ? 8200 : 11600);
}

// Our own form must bring back format and palette as they were, unlike the pictures of other
// programs, which arrive in the screen's format.
void TestClipboard::roundTrip()
{
    QFETCH(QImage, picture);
    Clipboard()->Assign(bitmapOf(picture));
    TBitmap back;
    Clipboard()->GetBitmap(back);
    QCOMPARE(back.Format(), picture.format());
    QCOMPARE(back.Palette(), picture.colorTable());
    QVERIFY(samePixels(back.Image(), picture));
}

void TestClipboard::otherProgramsRead_data()
{
    QTest::addColumn<QImage>("picture");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<bool>("assignerEnded");
    const QImage small = pattern(screen, 61, 37);
    const QImage large = pattern(screen, 3000, 2000, true);
    QTest::newRow("PNG") << small << QByteArray("image/png") << false;
    QTest::newRow("BMP") << small << QByteArray("image/bmp") << false;
    QTest::newRow("PNG of a palette") << pattern(QImage::Format_Indexed8, 9, 7) << QByteArray("image/png") << false;
    QTest::newRow("PNG of 15 bits") << pattern(QImage::Format_RGB555, 9, 7) << QByteArray("image/png") << false;
    QTest::newRow("PNG of 24 bits") << pattern(QImage::Format_BGR888, 9, 7) << QByteArray("image/png") << false;
    QTest::newRow("PNG of 10 bits") << pattern(QImage::Format_RGB30, 9, 7) << QByteArray("image/png") << false;
    QTest::newRow("BMP of 10 bits") << pattern(QImage::Format_RGB30, 9, 7) << QByteArray("image/bmp") << false;
    QTest::newRow("PNG, assigning process ended") << small << QByteArray("image/png") << true;
    QTest::newRow("BMP, assigning process ended") << small << QByteArray("image/bmp") << true;
    QTest::newRow("large PNG in INCR pieces") << large << QByteArray("image/png") << false;
    QTest::newRow("large BMP in INCR pieces, assigning process ended") << large << QByteArray("image/bmp") << true;
}

void TestClipboard::otherProgramsRead()
{
    QFETCH(QImage, picture);
    QFETCH(QByteArray, target);
    QFETCH(bool, assignerEnded);
    // clipboard_assign reads the picture in our own form from its standard input. It has exited
    // before anything is asked for, so the data below can come just from the helper it left.
    if (assignerEnded) {
        QProcess assigner;
        assigner.start(binary("clipboard_assign"), {});
        assigner.write(exactForm(picture));
        assigner.closeWriteChannel();
        QVERIFY(assigner.waitForFinished(kt::WaitTimeoutMs));
        QCOMPARE(assigner.exitCode(), 0);
    } else {
        Clipboard()->Assign(bitmapOf(picture));
    }
    // Counted without waiting: when the assignment returns, its helper must already be running.
    QCOMPARE(helpers().size(), 1);
    QCOMPARE(offeredTargets(), ourTargets);
    const QByteArray data = xclipOut(target);
    QVERIFY(servedAs(data, target, picture));
    // Behind the name IHDR come 4 bytes each for width and height, so offset 12 from the name is
    // the bit depth.
    if (picture.format() == QImage::Format_RGB30 && target == "image/png") {
        // 16 bits a channel, of which 10 count.
        QCOMPARE(int(data[data.indexOf("IHDR") + 12]), 16);
        QVERIFY(data.contains(QByteArray("sBIT\x0A\x0A\x0A", 7)));
    }
}

void TestClipboard::replacesWholeClipboard()
{
    QVERIFY(xclipIn({}, "Hallo Welt"));
    const TBitmap picture = bitmapOf(pattern(screen, 8, 8));
    Clipboard()->Assign(picture);
    QCOMPARE(offeredTargets(), ourTargets);
    // The text target of the former owner must be gone, not merely joined by ours.
    QVERIFY(xclipOut("UTF8_STRING").isEmpty());

    const QList<int> first = helpers();
    QCOMPARE(first.size(), 1);
    Clipboard()->Assign(picture);
    // Two assignments of the same picture cannot be told apart by content, so the process ids are
    // compared. The wait allows for the old helper ending a little after the new one has started.
    QVERIFY2(QTest::qWaitFor([&] {
        const QList<int> now = helpers();
        return now.size() == 1 && now != first;
    }, kt::WaitTimeoutMs),
             "the new picture's helper replaces the old one");
    QVERIFY(xclipIn({}, "Hallo Welt"));
    QVERIFY2(QTest::qWaitFor([] { return helpers().isEmpty(); }, kt::WaitTimeoutMs),
             "another program's text ends our helper");
}

void TestClipboard::helperRunsDetached()
{
    Clipboard()->Assign(bitmapOf(pattern(screen, 8, 8)));
    const QList<int> pids = helpers();
    QCOMPARE(pids.size(), 1);
    // The directory of the helper's process, from which its parent, its session and its open files
    // are read.
    const QString proc = QStringLiteral("/proc/%1/").arg(pids[0]);
    QFile stat(proc + QStringLiteral("stat"));
    QVERIFY(stat.open(QIODevice::ReadOnly));
    // after "pid (name) state": parent, process group, session
    const QList<QByteArray> fields = stat.readAll().split(')').last().trimmed().split(' ');
    // The line is cut at the last closing bracket because the program's name may itself contain
    // brackets and blanks. What follows starts with the state, so the parent is field 1 and the
    // session field 3.
    QVERIFY(fields[1].toInt() != int(getpid()));
    QVERIFY(fields[3].toInt() != int(getsid(0)));
    QStringList fds = QDir(proc + QStringLiteral("fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    // Sorted as numbers, since as text 10 would come before 2. The descriptor above the standard
    // streams is then the last of the four.
    std::sort(fds.begin(), fds.end(), [](const QString &a, const QString &b) { return a.toInt() < b.toInt(); });
    QCOMPARE(fds.size(), 4); // standard streams and the X connection
    for (int fd = 0; fd < 3; ++fd)
        QCOMPARE(link(proc + QStringLiteral("fd/%1").arg(fd)), QByteArray("/dev/null"));
    // The one descriptor beyond the standard streams must be a socket. An inherited pipe or file
    // would mean that the helper holds something of its caller's open.
    QVERIFY(link(proc + QStringLiteral("fd/") + fds[3]).startsWith("socket:"));
}

void TestClipboard::exitNotHeldUp()
{
    // A clipboard manager that would hold up a program asking it to take the
    // clipboard over, and that sees whether anybody asks.
    XClient manager;
    // XClient never answers a request, so a program that waited for this manager would run into
    // its timeout. The request itself stays in the queue for asked() to find.
    manager.own("CLIPBOARD_MANAGER");
    const QImage picture = pattern(screen, 40, 30);
    QProcess shell;
    // The pipe to cat ends only when every process holding it has ended.
    shell.start(QStringLiteral("sh"), {"-c", "{ \"$0\"; echo \"exit $?\"; } | cat", binary("clipboard_assign")});
    // The shell hands its standard input on to clipboard_assign, its $0, which reads the picture
    // from there.
    shell.write(exactForm(picture));
    shell.closeWriteChannel();
    // A helper that had kept the pipe would leave cat without an end of input, and this wait would
    // time out although the assigning program itself was done.
    QVERIFY2(shell.waitForFinished(kt::WaitTimeoutMs), "the caller's pipe closes when the assigning process ends");
    QCOMPARE(shell.readAllStandardOutput().trimmed(), QByteArray("exit 0"));
    QVERIFY2(!manager.asked("CLIPBOARD_MANAGER"), "no clipboard manager is waited for");
    TBitmap back;
    Clipboard()->GetBitmap(back);
    QVERIFY(samePixels(back.Image(), picture));
}

// A helper that is slow to start, as on a loaded machine (here three seconds
// late on purpose), still takes the picture and the clipboard. Its first
// process ends while the assigning program waits for it to take a large
// picture; that program catches SIGCHLD (as one does that runs others through
// Qt), and the signal must not cut its wait short.
void TestClipboard::slowHelperStart_data()
{
    QTest::addColumn<QImage>("picture");
    QTest::newRow("a small picture: waiting for the helper to own the clipboard") << pattern(screen, 61, 37);
    QTest::newRow("a large picture: waiting for the helper to take it")
        << pattern(screen, 3000, 2000, true);
}

// Runs a copy of clipboard_assign from a temporary folder where the helper's name belongs to a
// script. It must still exit with 0, and by then the helper must be there with the whole picture.
void TestClipboard::slowHelperStart()
{
    QFETCH(QImage, picture);
    // The assigning program in a folder of its own, beside a helper that starts late.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString assigner = dir.filePath(QStringLiteral("clipboard_assign"));
    QVERIFY(QFile::copy(binary("clipboard_assign"), assigner));
    QFile late(dir.filePath(QStringLiteral("kachelfang-clipboard")));
    QVERIFY(late.open(QIODevice::WriteOnly));
    // The exec turns the script's process into the real helper, started from its usual place, so
    // helpers() recognises it afterwards.
    late.write("#!/bin/sh\nsleep 3\nexec '" + QFile::encodeName(binary("kachelfang-clipboard")) + "'\n");
    // Closed before use: the script has to be complete on disk, and Linux refuses to execute a
    // file that is still open for writing.
    late.close();
    QVERIFY(late.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    QProcess assigning;
    // What the assigning program writes to its error stream shows up in the test's output, which
    // helps when it fails.
    assigning.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    assigning.start(assigner, {});
    assigning.write(exactForm(picture));
    assigning.closeWriteChannel();
    QVERIFY(assigning.waitForFinished(kt::WaitTimeoutMs));
    QCOMPARE(assigning.exitCode(), 0);
    QCOMPARE(helpers().size(), 1);
    TBitmap back;
    Clipboard()->GetBitmap(back);
    QVERIFY(samePixels(back.Image(), picture));
}

// Each row gives the bytes another program offers and the picture they must become. A tolerance of
// 0 demands equality, and just JPEG, which loses detail, is allowed a deviation.
void TestClipboard::readsOtherPrograms_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QImage>("expected");
    QTest::addColumn<int>("tolerance");
    const QImage rgb = pattern(QImage::Format_RGB32, 50, 30);
    const QImage palette = pattern(QImage::Format_Indexed8, 50, 30);
    // A smooth gradient, as JPEG keeps it far better than the hard steps of pattern(). The factors
    // 4 and 5 bring the channels up to 252 and 235, within 8 bits.
    QImage smooth(64, 48, QImage::Format_RGB32);
    for (int y = 0; y < smooth.height(); ++y)
        for (int x = 0; x < smooth.width(); ++x)
            smooth.setPixel(x, y, qRgb(x * 4, y * 5, 128));
    QTest::newRow("PNG") << QByteArray("image/png") << encoded(rgb, "PNG") << rgb << 0;
    QTest::newRow("PNG with a palette") << QByteArray("image/png") << encoded(palette, "PNG")
                                        << palette.convertToFormat(QImage::Format_RGB32) << 0;
    QTest::newRow("BMP") << QByteArray("image/bmp") << encoded(rgb, "BMP") << rgb << 0;
    QTest::newRow("BMP as image/x-bmp") << QByteArray("image/x-bmp") << encoded(rgb, "BMP") << rgb << 0;
    QTest::newRow("JPEG") << QByteArray("image/jpeg") << encoded(smooth, "JPEG", 100) << smooth << 12;
    const QImage noisy = pattern(QImage::Format_RGB32, 1200, 900, true);
    QTest::newRow("large PNG in INCR pieces") << QByteArray("image/png") << encoded(noisy, "PNG") << noisy << 0;
    // Transparency, as browsers copy pictures: laid over white. The colours
    // under the transparent end are dark, as sources often leave them.
    QImage fading(64, 6, QImage::Format_ARGB32), fadingDeep(64, 6, QImage::Format_RGBA64);
    QImage fadingOverWhite(fading.size(), QImage::Format_RGB32), fadingDeepOverWhite(fading.size(), QImage::Format_RGBX64);
    for (int y = 0; y < fading.height(); ++y)
        for (int x = 0; x < fading.width(); ++x) {
            // Falls from 255 at x = 0 to 0 at x = 63, by way of 126 at x = 32, so the opaque, the
            // mixed and the transparent case are all in one row of pixels.
            const int alpha = 255 - x * 255 / 63; // opaque on the left, fully transparent on the right
            const int c[3] = {x * 3, y * 40, 20};
            fading.setPixel(x, y, qRgba(c[0], c[1], c[2], alpha));
            fadingOverWhite.setPixel(x, y, overWhite(c, alpha));
            const int alphaDeep = 65535 - x * 65535 / 63;
            // The greatest values are 44100 and 50000, within 16 bits. Most are no multiple of
            // what 8 bits could express, so a detour through 8 bits would show on a deep screen.
            const int cDeep[3] = {x * 700, y * 10000, 5000};
            fadingDeep.setPixelColor(x, y, QColor::fromRgba64(cDeep[0], cDeep[1], cDeep[2], alphaDeep));
            const QRgba64 white = overWhite64(cDeep, alphaDeep);
            fadingDeepOverWhite.setPixelColor(x, y, QColor::fromRgba64(white));
        }
    QTest::newRow("PNG, alpha from opaque to transparent") << QByteArray("image/png") << encoded(fading, "PNG")
                                                            << fadingOverWhite << 0;
    QTest::newRow("PNG of 16 bits a channel, alpha from opaque to transparent")
        << QByteArray("image/png") << encoded(fadingDeep, "PNG") << fadingDeepOverWhite << 0;
    QImage clear(8, 4, QImage::Format_Indexed8);
    // One transparent, one half transparent and one opaque colour. Over white the first becomes
    // white, and the second, with alpha 128, becomes 227, 142, 142.
    clear.setColorTable({qRgba(0, 0, 0, 0), qRgba(200, 30, 30, 128), qRgb(30, 200, 30)});
    QImage clearOverWhite(clear.size(), QImage::Format_RGB32);
    for (int y = 0; y < clear.height(); ++y)
        for (int x = 0; x < clear.width(); ++x) {
            clear.scanLine(y)[x] = uchar((x + y) % 3);
            const QRgb p = clear.color((x + y) % 3);
            const int c[3] = {qRed(p), qGreen(p), qBlue(p)};
            clearOverWhite.setPixel(x, y, overWhite(c, qAlpha(p)));
        }
    QTest::newRow("PNG of a palette with transparent colours") << QByteArray("image/png") << encoded(clear, "PNG")
                                                               << clearOverWhite << 0;
}

void TestClipboard::readsOtherPrograms()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, data);
    QFETCH(QImage, expected);
    QFETCH(int, tolerance);
    QVERIFY(xclipIn(target, data));
    XClient x;
    // Remembered to show at the end that the read has not taken the selection from its owner.
    const xcb_window_t owner = x.owner();
    TBitmap got;
    Clipboard()->GetBitmap(got);
    QCOMPARE(got.Format(), screen);
    QCOMPARE(QSize(got.Width(), got.Height()), expected.size());
    // The expectation goes through the same reduction to the screen's format as the picture read,
    // or a 16-bit screen would fail on rounding alone.
    const QImage want = expected.convertToFormat(screen);
    if (tolerance == 0)
        QVERIFY(samePixels(got.Image(), want));
    else
        QVERIFY(largestDifference(got.Image(), want) <= tolerance);
    // Reading takes nothing away.
    QCOMPARE(x.owner(), owner);
    QCOMPARE(xclipOut(target), data);
}

// Each row names a state of the clipboard, which readErrors() sets up, and the message the user
// must then see. "nothing" has no branch there, as cleanup() after the test before has emptied the
// clipboard.
void TestClipboard::readErrors_data()
{
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<QString>("message");
    QTest::newRow("text only") << "text" << msg::ClipboardFormat;
    QTest::newRow("nothing") << "nothing" << msg::ClipboardFormat;
    QTest::newRow("an owner that never answers") << "silent" << msg::ClipboardOpen;
    QTest::newRow("a corrupt PNG") << "corrupt" << "Das Bild in der Zwischenablage ist ungültig";
    QTest::newRow("a PNG claiming 60000 x 60000 pixels") << "bomb" << msg::OutOfResources;
    QTest::newRow("our own form, cut short") << "short" << "Das Bild in der Zwischenablage ist ungültig";
    QTest::newRow("our own form, 8 bits without a palette")
        << "no palette" << "Das Bild in der Zwischenablage ist ungültig";
    QTest::newRow("our own form, an index past its palette")
        << "index past palette" << "Das Bild in der Zwischenablage ist ungültig";
    QTest::newRow("our own form, larger than a bitmap may be") << "beyond bitmap" << msg::OutOfResources;
}

void TestClipboard::readErrors()
{
    QFETCH(QString, clipboard);
    QFETCH(QString, message);
    // Declared outside the branches because it has to live through the read: when its connection
    // closes, the server takes the selection away from it.
    XClient silent;
    if (clipboard == QLatin1String("text")) {
        QVERIFY(xclipIn({}, "Hallo Welt"));
    } else if (clipboard == QLatin1String("silent")) {
        silent.own("CLIPBOARD");
    } else if (clipboard == QLatin1String("corrupt")) {
        QByteArray png = encoded(pattern(QImage::Format_RGB32, 64, 64, true), "PNG");
        // Flips some bits inside the compressed data, well behind the chunk's name. The header
        // stays intact, so the damage is met during decoding and not before.
        png[png.indexOf("IDAT") + 100] = char(png[png.indexOf("IDAT") + 100] ^ 0x55);
        QVERIFY(xclipIn("image/png", png));
    } else if (clipboard == QLatin1String("bomb")) {
        QVERIFY(xclipIn("image/png", pngClaiming(60000, 60000)));
    } else if (clipboard == QLatin1String("short")) {
        QVERIFY(xclipIn(wire::MimeType, exactForm(pattern(screen, 20, 10)).chopped(7)));
    } else if (clipboard == QLatin1String("no palette")) {
        QVERIFY(xclipIn(wire::MimeType, exactForm(indexed(6, 4, 0, {}))));
    } else if (clipboard == QLatin1String("index past palette")) {
        // The indices run from 1 to 24, but the palette of five ends at 4.
        QVERIFY(xclipIn(wire::MimeType, exactForm(indexed(6, 4, 1, {qRgb(0, 0, 0), qRgb(9, 9, 9), qRgb(99, 9, 9),
                                                                     qRgb(9, 99, 9), qRgb(9, 9, 99)}))));
    } else if (clipboard == QLatin1String("beyond bitmap")) {
        QVERIFY(xclipIn(wire::MimeType, exactForm(pattern(screen, 1024, 768))));
        // Set after the offer has been made. 1024 x 768 pixels take 1,572,864 bytes even at 16
        // bits, more than the 1,048,576 allowed here.
        TBitmap::SetMaxBytes(1 << 20);
    }
    XClient x;
    const xcb_window_t owner = x.owner();
    const QImage before = pattern(screen, 2, 2);
    // The target starts with a picture of its own, so that a failed read that had already emptied
    // or half filled it would be noticed.
    TBitmap target = bitmapOf(before);
    const QString error = readError(target);
    // Put back before the first comparison, since a failing one leaves the function at once and
    // the later tests would inherit the limit.
    TBitmap::SetMaxBytes(0);
    QCOMPARE(error, message);
    QVERIFY2(samePixels(target.Image(), before), "the target keeps its picture");
    QCOMPARE(x.owner(), owner);
}

void TestClipboard::exactFormChecked_data()
{
    // What another program offers in our form is taken only when it is whole
    // and every field agrees; a null expected picture means refused.
    QTest::addColumn<QByteArray>("form");
    QTest::addColumn<QImage>("expected");
    QTest::addColumn<bool>("oddAddress");
    const QImage rgb = pattern(QImage::Format_RGB32, 20, 10);
    const QByteArray form = exactForm(rgb);
    QTest::newRow("as made") << form << rgb << false;
    QTest::newRow("another magic") << withWord(form, 0, 0x3242464B) << QImage() << false;
    // The form holds 20 x 10 pixels of 4 bytes: rows of 80 bytes, 800 in all. A width of 21 would
    // need rows of 84.
    QTest::newRow("wider than the data") << withWord(form, 1, 21) << QImage() << false;
    QTest::newRow("taller than the data") << withWord(form, 2, 11) << QImage() << false;
    // 80 bytes times this many rows is far beyond 32 bits, so a size computed in an int would
    // overflow and might seem to fit.
    QTest::newRow("huge") << withWord(form, 2, 0x7FFFFFFF) << QImage() << false;
    QTest::newRow("not a bitmap format") << withWord(form, 3, QImage::Format_ARGB32) << QImage() << false;
    QTest::newRow("another row length") << withWord(form, 4, 84) << QImage() << false;
    QTest::newRow("a palette without palette format") << withWord(form, 5, 1) << QImage() << false;
    const QImage ten = pattern(QImage::Format_RGB30, 20, 10);
    QTest::newRow("10 bits a channel") << exactForm(ten) << ten << false;
    QByteArray tenWithPalette = withWord(exactForm(ten), 5, 1);
    // The entry is added along with the count so that the total length agrees. What remains wrong
    // is just that this format has no palette.
    tenWithPalette.insert(wire::HeaderSize, QByteArray(4, 0));
    QTest::newRow("10 bits with a palette") << tenWithPalette << QImage() << false;
    QTest::newRow("at an odd address") << form << rgb << true;

    const QList<QRgb> five{qRgb(0, 0, 0), qRgb(255, 255, 255), qRgb(200, 30, 30), qRgb(30, 200, 30),
                           qRgb(30, 30, 200)};
    QList<QRgb> full;
    for (int i = 0; i < 256; ++i)
        full << qRgb(i, 255 - i, i / 2);
    const QImage shortPalette = indexed(5, 1, 0, five);
    QTest::newRow("8 bits, every index inside a short palette") << exactForm(shortPalette) << shortPalette << false;
    QTest::newRow("8 bits, every index of a full palette") << exactForm(indexed(16, 16, 0, full))
                                                           << indexed(16, 16, 0, full) << false;
    QTest::newRow("8 bits without a palette") << exactForm(indexed(5, 1, 0, {})) << QImage() << false;
    // Six pixels count from 0 to 5, one past the last of five colours. With five pixels the same
    // palette is accepted above.
    QTest::newRow("8 bits, an index past the palette") << exactForm(indexed(6, 1, 0, five)) << QImage() << false;
    QByteArray longPalette = withWord(exactForm(indexed(5, 1, 0, full)), 5, 257);
    // The extra entry goes behind the 256 real ones and before the pixels, so that the count of
    // 257 is true and is itself the reason for refusing.
    longPalette.insert(wire::HeaderSize + 4 * 256, QByteArray(4, 0));
    QTest::newRow("8 bits, a palette of 257") << longPalette << QImage() << false;
    QList<QRgb> clear;
    // Clears the byte that holds the alpha. The expected picture is the opaque one, so Decode()
    // has to set it.
    for (QRgb c : five)
        clear << (c & 0xFFFFFF);
    QTest::newRow("8 bits, the palette's fourth byte reads as opaque") << exactForm(indexed(5, 1, 0, clear))
                                                                       << shortPalette << false;
}

void TestClipboard::exactFormChecked()
{
    QFETCH(QByteArray, form);
    QFETCH(QImage, expected);
    QFETCH(bool, oddAddress);
    QByteArray odd;
    if (oddAddress) {
        // One byte in front moves the form to an odd address, where its 32-bit words are not
        // aligned. fromRawData() points into odd without copying, so odd is declared outside the
        // block and outlives the use of form.
        odd = QByteArray(1, 0) + form;
        form = QByteArray::fromRawData(odd.constData() + 1, form.size());
    }
    QImage decoded;
    // A refusal may show as a false result or as a null picture, and both count the same here.
    QCOMPARE(wire::Decode(form, decoded) && !decoded.isNull(), !expected.isNull());
    if (!expected.isNull()) {
        QCOMPARE(decoded.colorTable(), expected.colorTable());
        QVERIFY(samePixels(decoded, expected));
    }
}

// Lets a timer play the other window and the user while GetBitmap() waits. The steps can advance
// only if that wait handles events, and the checks after it tell how far they got.
void TestClipboard::tricklingOwnerGivenUp()
{
    // Twelve picture targets, each trickled for 8 s: the read gives up on the
    // whole clipboard within a few seconds, rather than wait each one out.
    QList<QByteArray> targets{wire::MimeType, "image/x-bmp"};
    // Filled up with types Qt can read, so that each target is one the reader might want to try.
    for (const QByteArray &mime : QImageReader::supportedMimeTypes())
        if (targets.size() < 12 && !targets.contains(mime))
            targets << mime;
    QCOMPARE(targets.size(), 12);
    GreenWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, kt::WaitTimeoutMs));
    // The window is 240 x 160, so this is the point 159,99 in it, well away from the button, where
    // the plain background shows.
    const QPoint centre = window.mapToGlobal(window.rect().center() + QPoint(40, 20));
    XClient other;
    // Waits for the green on the server's side. A black seen there later then surely comes from
    // the covering window.
    QVERIFY(QTest::qWaitFor([&] { return screenPixel(other.c, centre) == qRgb(0, 255, 0); }, kt::WaitTimeoutMs));
    TricklingOwner owner(targets, 16, 500);

    // While the read waits: another window covers ours and goes again, and
    // the user clicks our button.
    const xcb_window_t cover = xcb_generate_id(other.c);
    // The steps follow one another, at most one for each tick of the timer, and each waits for the
    // effect of the one before to be visible on the screen.
    enum { Waiting, Covered, Uncovered, Repainted } step = Waiting;
    int clicksWhileWaiting = -1;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        switch (step) {
        case Waiting: {
            // The first request is for the list of targets. The second means that the read is now
            // waiting for a picture.
            if (owner.requests() < 2)
                return;
            const QPoint at = window.mapToGlobal(QPoint());
            // The values stand in the order of the mask's bits. Override-redirect keeps the window
            // manager out, so the window appears exactly over ours and without a frame.
            const uint32_t values[] = {0, 1}; // black, override-redirect
            xcb_create_window(other.c, XCB_COPY_FROM_PARENT, cover,
                              xcb_setup_roots_iterator(xcb_get_setup(other.c)).data->root, int16_t(at.x()),
                              int16_t(at.y()), uint16_t(window.width()), uint16_t(window.height()), 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                              XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
            xcb_map_window(other.c, cover);
            other.sync();
            step = Covered;
            break;
        }
        case Covered:
            if (screenPixel(other.c, centre) != qRgb(0, 0, 0))
                return;
            // Where the cover was, the green returns when our process paints it again, which is
            // what the step Repainted proves.
            xcb_destroy_window(other.c, cover);
            other.sync();
            // The point 30,20 lies inside the button, which spans 10 to 69 across and 10 to 39
            // down.
            kt::xClick(xcb_window_t(window.winId()), 30, 20);
            clicksWhileWaiting = window.clicks;
            step = Uncovered;
            break;
        case Uncovered:
            if (screenPixel(other.c, centre) == qRgb(0, 255, 0))
                step = Repainted;
            break;
        case Repainted:
            break;
        }
    });
    watch.start(50);

    TBitmap target = bitmapOf(pattern(screen, 2, 2));
    const QString error = readError(target);
    // Taken straight after the read, as the owner's thread goes on counting.
    const int asked = owner.requests(), finished = owner.finished();
    // No events have been handled since the read returned, so a click counted here would have come
    // through during the wait.
    const int clicksWhenDone = window.clicks;
    watch.stop();
    QCOMPARE(error, msg::ClipboardOpen);
    // given up: no transfer waited out, and not every target tried in turn
    QCOMPARE(finished, 0);
    // A reader that tried them all would have made 13 requests, one for the list and twelve for
    // the targets.
    QVERIFY2(asked < 1 + targets.size(), qPrintable(QStringLiteral("%1 requests").arg(asked)));
    QVERIFY2(step != Waiting, "events were handled while the read waited");
    QVERIFY2(step == Repainted, "our window was repainted while the read waited");
    QCOMPARE(clicksWhileWaiting, 0);
    QCOMPARE(clicksWhenDone, 0);
    // The click must have been put off, not lost. qWaitFor() runs the event loop, in which it is
    // now delivered, exactly once.
    QVERIFY2(QTest::qWaitFor([&] { return window.clicks == 1; }, kt::WaitTimeoutMs),
             "the user's click comes once the read has ended");
}

void TestClipboard::emptyBitmapEmptiesClipboard_data()
{
    QTest::addColumn<bool>("ours");
    QTest::newRow("our picture before") << true;
    QTest::newRow("another program's text before") << false;
}

// Assigning an empty bitmap must leave the clipboard without an owner, whoever had it before, and
// a read must then report a missing format.
void TestClipboard::emptyBitmapEmptiesClipboard()
{
    QFETCH(bool, ours);
    if (ours)
        Clipboard()->Assign(bitmapOf(pattern(screen, 8, 8)));
    else
        QVERIFY(xclipIn({}, "Hallo Welt"));
    Clipboard()->Assign(TBitmap());
    // Checked without waiting, so the selection has to be free by the time Assign() returns.
    QCOMPARE(XClient().owner(), xcb_window_t(XCB_NONE));
    QVERIFY(offeredTargets().isEmpty());
    TBitmap target;
    QCOMPARE(readError(target), msg::ClipboardFormat);
    QVERIFY(QTest::qWaitFor([] { return helpers().isEmpty(); }, kt::WaitTimeoutMs));
}

void TestClipboard::manyAndVanishingReaders()
{
    const QImage picture = pattern(screen, 3000, 2000, true);
    Clipboard()->Assign(bitmapOf(picture));
    // Two readers that start an INCR transfer and then drop out: one goes
    // away, one stays but never takes a piece.
    auto gone = std::make_unique<XClient>();
    XClient stalled;
    // The answer names the property, which means the transfer has begun. From here on the helper
    // waits for this window to take its pieces.
    QCOMPARE(gone->convert("image/bmp", "DATA"), gone->atom("DATA"));
    QCOMPARE(stalled.convert("image/png", "DATA"), stalled.atom("DATA"));
    // get() leaves the property in place, so the helper sees no deletion and the transfer stands
    // still until the end of the test.
    QCOMPARE(stalled.get(stalled.atom("DATA")).type, stalled.atom("INCR"));
    // Closing the connection destroys its window, so the helper is left with a transfer to a
    // window that no longer exists.
    gone.reset();

    // Others are served meanwhile, two at once.
    QList<QProcess *> readers;
    for (const char *target : {"image/png", "image/bmp"}) {
        auto *p = new QProcess(this);
        // Both readers are started before either is waited for, so that their transfers overlap.
        p->start(QStringLiteral("xclip"), {"-selection", "clipboard", "-t", target, "-o"});
        readers << p;
    }
    for (QProcess *p : readers) {
        QVERIFY(p->waitForFinished(kt::WaitTimeoutMs));
        // Argument 3 is the name behind "-t", the target this reader asked for.
        QVERIFY(servedAs(p->readAllStandardOutput(), p->arguments().value(3).toLatin1(), picture));
        delete p;
    }
    // Once another program has the clipboard, the stale transfer does not keep the helper.
    QVERIFY(xclipIn({}, "Hallo Welt"));
    QVERIFY2(QTest::qWaitFor([] { return helpers().isEmpty(); }, kt::WaitTimeoutMs), "the helper ends");
}

void TestClipboard::timestampMultipleAndRefusal()
{
    const QImage picture = pattern(screen, 16, 9);
    Clipboard()->Assign(bitmapOf(picture));
    XClient x;
    QCOMPARE(x.convert("TIMESTAMP", "TIME"), x.atom("TIME"));
    const XClient::Property time = x.get(x.atom("TIME"));
    QCOMPARE(time.type, xcb_atom_t(XCB_ATOM_INTEGER));
    QCOMPARE(time.data.size(), 4);
    // 0 would be CurrentTime, which says nothing about when the selection was taken.
    QVERIFY(qFromLittleEndian<quint32>(time.data.constData()) != 0);

    QCOMPARE(x.convert("text/plain", "TEXT"), xcb_atom_t(XCB_NONE));

    const xcb_atom_t pairs = x.atom("PAIRS");
    // MULTIPLE takes pairs of a target and the property for its data. The second pair asks for
    // text, which a picture's owner cannot give.
    x.setAtoms(pairs, "ATOM_PAIR", {x.atom("image/png"), x.atom("ONE"), x.atom("text/plain"), x.atom("TWO")});
    QCOMPARE(x.convert("MULTIPLE", "PAIRS"), pairs);
    const QByteArray answered = x.get(pairs).data;
    // Four atoms of 4 bytes. The properties are the second and the fourth, at offsets 4 and 12,
    // and the owner puts None in place of one whose target it refuses.
    QCOMPARE(answered.size(), 16);
    QCOMPARE(qFromLittleEndian<quint32>(answered.constData() + 4), x.atom("ONE"));
    QCOMPARE(qFromLittleEndian<quint32>(answered.constData() + 12), quint32(XCB_NONE)); // refused
    QVERIFY(servedAs(x.get(x.atom("ONE")).data, "image/png", picture));
}

void TestClipboard::compositorTakeoverTakenBack_data()
{
    QTest::addColumn<bool>("targetsTaken");
    QTest::addColumn<bool>("takenBack");
    // An XWayland compositor that has asked for our targets and, one of its
    // windows focused meanwhile, takes the selection with the Wayland
    // clipboard of before.
    QTest::newRow("taken before our targets") << false << true;
    // A program that looked at what we offer and then copied something of its own.
    QTest::newRow("taken after our targets") << true << false;
}

// Plays another program that asks for our targets and then takes the clipboard. Whether it has
// picked up the list by then decides if the helper takes the selection back or gives way and ends.
void TestClipboard::compositorTakeoverTakenBack()
{
    QFETCH(bool, targetsTaken);
    QFETCH(bool, takenBack);
    const QImage picture = pattern(screen, 16, 9);
    Clipboard()->Assign(bitmapOf(picture));
    XClient bridge;
    const xcb_atom_t property = bridge.atom("WL_SELECTION");
    // The list now lies in the property. convert() does not delete it, so to the helper it has not
    // been picked up yet.
    QCOMPARE(bridge.convert("TARGETS", "WL_SELECTION"), property);
    if (targetsTaken) {
        QVERIFY(!bridge.get(property).data.isEmpty());
        // The deletion is the sign that the list was taken. It is sent before the takeover on the
        // same connection, so the server handles it first.
        xcb_delete_property(bridge.c, bridge.window, property);
    }
    bridge.own("CLIPBOARD");
    if (takenBack) {
        // Both conditions are needed: the bridge must have lost the selection, and to a new owner,
        // not to nobody.
        QTRY_VERIFY_WITH_TIMEOUT(bridge.owner() != bridge.window && bridge.owner() != XCB_NONE, kt::WaitTimeoutMs);
        QCOMPARE(helpers().size(), 1);
        TBitmap back;
        Clipboard()->GetBitmap(back);
        QVERIFY(samePixels(back.Image(), picture));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(helpers().isEmpty(), kt::WaitTimeoutMs);
        // The helper has ended, and the other program still owns what it copied.
        QCOMPARE(bridge.owner(), bridge.window);
    }
}

KF_TEST_MAIN(TestClipboard)
#include "tst_clipboard.moc"
