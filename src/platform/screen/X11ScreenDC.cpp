// The screen of an X server: its root window, read with MIT-SHM where the
// server offers it and with plain GetImage otherwise.
#include "screen/Backends.h"
#include "screen/Picture.h"
#include "screen/Screen.h"
#include "base/PixelFormats.h"
#include "base/X11.h"
#include "base/Xcb.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QtEndian>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>

namespace {

using xcb::Reply;

// ---- Shared-memory segments ----
// The X server writes a grab straight into a segment, and the segment's memory
// becomes the bitmap's pixels. When the last image on it goes away the segment
// goes back to a small pool: a fresh one costs more than the grab itself (page
// faults on first touch), a warm one about a memcpy of the picture.

struct Segment {
    xcb_connection_t *connection; // null once the server has let go of it
    xcb_shm_seg_t id;
    uchar *data;
    size_t capacity;
};

constexpr size_t IdleSegmentsKept = 2;

struct Pool {
    // The last image on a segment may die on any thread.
    std::mutex lock;
    xcb_connection_t *connection = nullptr; // what `usable` and `idle` are about
    bool usable = false;
    bool watching = false; // told when Qt's connection closes
    std::vector<Segment *> idle;
    std::vector<Segment *> all; // idle and in use
};
// Never destroyed: images may let go of their segments during exit.
Pool &pool = *new Pool;

// With pool.lock held.
void destroy(Segment *s)
{
    if (s->connection) // an error here is of no interest to anyone
        xcb_discard_reply(s->connection, xcb_shm_detach_checked(s->connection, s->id).sequence);
    shmdt(s->data);
    pool.all.erase(std::find(pool.all.begin(), pool.all.end(), s));
    delete s;
}

// Qt closes its connection right after its post routines; the server lets go
// of our segments then, so none of them may be detached on it afterwards.
void connectionClosing()
{
    std::lock_guard<std::mutex> guard(pool.lock);
    if (!pool.connection)
        return;
    for (Segment *s : pool.idle)
        destroy(s);
    pool.idle.clear();
    for (Segment *s : pool.all) {
        if (s->connection == pool.connection) {
            xcb_discard_reply(s->connection, xcb_shm_detach_checked(s->connection, s->id).sequence);
            s->connection = nullptr;
        }
    }
    xcb_flush(pool.connection);
    pool.connection = nullptr;
    pool.usable = false;
    pool.watching = false;
}

bool isQtConnection(xcb_connection_t *c)
{
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    auto *native = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return native && native->connection() == c;
}

// The cleanup function of an image on a segment.
void releaseSegment(void *info)
{
    auto *s = static_cast<Segment *>(info);
    std::lock_guard<std::mutex> guard(pool.lock);
    if (!s->connection || s->connection != pool.connection || !pool.usable) {
        destroy(s);
        return;
    }
    pool.idle.push_back(s);
    if (pool.idle.size() > IdleSegmentsKept) { // keep the larger ones: they fit more grabs
        auto smallest = std::min_element(pool.idle.begin(), pool.idle.end(),
                                         [](Segment *a, Segment *b) { return a->capacity < b->capacity; });
        Segment *evicted = *smallest;
        pool.idle.erase(smallest);
        destroy(evicted);
    }
}

// With pool.lock held: a segment of at least `bytes` on c, idle or new; null when
// shared memory cannot be had.
Segment *takeSegment(xcb_connection_t *c, size_t bytes)
{
    if (pool.connection != c) {
        // Only our own connection is ever replaced while open, and it stays open.
        for (Segment *s : pool.idle)
            destroy(s);
        pool.idle.clear();
        const xcb_query_extension_reply_t *shm = xcb_get_extension_data(c, &xcb_shm_id);
        pool.connection = c;
        pool.usable = shm && shm->present;
        if (!pool.watching && isQtConnection(c)) {
            qAddPostRoutine(connectionClosing);
            pool.watching = true;
        }
    }
    if (!pool.usable)
        return nullptr;

    // The smallest that fits; of equal ones the last returned, still warm in the caches.
    auto best = pool.idle.end();
    for (auto it = pool.idle.begin(); it != pool.idle.end(); ++it)
        if ((*it)->capacity >= bytes && (best == pool.idle.end() || (*it)->capacity <= (*best)->capacity))
            best = it;
    if (best != pool.idle.end()) {
        Segment *s = *best;
        pool.idle.erase(best);
        return s;
    }

    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t capacity = (bytes + page - 1) / page * page;
    const int shmid = shmget(IPC_PRIVATE, capacity, IPC_CREAT | 0600);
    if (shmid < 0)
        return nullptr;
    void *data = shmat(shmid, nullptr, 0);
    const xcb_shm_seg_t id = xcb_generate_id(c);
    Reply<xcb_generic_error_t> error;
    if (data != reinterpret_cast<void *>(-1))
        error.reset(xcb_request_check(c, xcb_shm_attach_checked(c, id, uint32_t(shmid), 0)));
    // From now on the segment vanishes as soon as both sides let go, even if we crash.
    shmctl(shmid, IPC_RMID, nullptr);
    if (data == reinterpret_cast<void *>(-1))
        return nullptr;
    if (error) { // e.g. a server on another machine: plain GetImage from now on
        shmdt(data);
        pool.usable = false;
        return nullptr;
    }
    auto *s = new Segment{c, id, static_cast<uchar *>(data), capacity};
    pool.all.push_back(s);
    return s;
}

// ---- Pixels as the server sends them ----

struct Layout {
    int bitsPerPixel = 0;
    int scanlinePad = 32;
    QImage::Format format = QImage::Format_Invalid;
    bool swapBytes = false; // the server's byte order is not ours

    qsizetype stride(int width) const
    {
        return qsizetype((qint64(width) * bitsPerPixel + scanlinePad - 1) / scanlinePad * scanlinePad / 8);
    }
    // QImage wants every row on a 4-byte boundary.
    bool fitsQImage(int width) const { return stride(width) % 4 == 0 && !swapBytes; }
};

Layout layoutOf(xcb_connection_t *c, const xcb_screen_t *s)
{
    Layout l;
    const xcb_setup_t *setup = xcb_get_setup(c);
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == s->root_depth) {
            l.bitsPerPixel = f.data->bits_per_pixel;
            l.scanlinePad = qMax<int>(8, f.data->scanline_pad);
        }
    const bool msbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    l.format = pixels::ForDisplay(s->root_depth, l.bitsPerPixel);
    if (l.format == QImage::Format_BGR888 && msbFirst) // packed bytes, in the order the server writes them
        l.format = QImage::Format_RGB888;
    l.swapBytes = (l.bitsPerPixel == 16 || l.bitsPerPixel == 32) && msbFirst != (Q_BYTE_ORDER == Q_BIG_ENDIAN);
    return l;
}

// Rows from the server's layout into an image of our own.
QImage copyRows(const uchar *data, int width, int height, const Layout &l)
{
    QImage image = AllocateImage(width, height, l.format);
    const qsizetype from = l.stride(width);
    const size_t bytes = size_t(qint64(width) * l.bitsPerPixel / 8);
    for (int row = 0; row < height; ++row) {
        const uchar *src = data + row * from;
        uchar *dst = image.scanLine(row);
        if (!l.swapBytes)
            std::memcpy(dst, src, bytes);
        else if (l.bitsPerPixel == 16)
            qbswap<2>(src, width, dst);
        else
            qbswap<4>(src, width, dst);
    }
    return image;
}

// The root window's pixels in a rectangle that lies inside it; null on failure.
QImage grabShm(xcb_connection_t *c, xcb_window_t root, const QRect &r, const Layout &l)
{
    const qsizetype stride = l.stride(r.width());
    const size_t bytes = size_t(stride) * size_t(r.height());
    Segment *s;
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        s = takeSegment(c, bytes);
    }
    if (!s)
        return {};
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        c, xcb_shm_get_image(c, root, int16_t(r.x()), int16_t(r.y()), uint16_t(r.width()), uint16_t(r.height()),
                             ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, s->id, 0), nullptr));
    if (!reply || reply->size != bytes) {
        releaseSegment(s);
        return {};
    }
    // A segment far larger than the picture would stay tied up with it: copy instead.
    if (l.fitsQImage(r.width()) && s->capacity <= 2 * bytes) {
        QImage image(s->data, r.width(), r.height(), stride, l.format, releaseSegment, s);
        if (image.isNull())
            releaseSegment(s);
        return image;
    }
    QImage image = copyRows(s->data, r.width(), r.height(), l);
    releaseSegment(s);
    return image;
}

QImage grabPlain(xcb_connection_t *c, xcb_window_t root, const QRect &r, const Layout &l)
{
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, int16_t(r.x()), int16_t(r.y()), uint16_t(r.width()),
                         uint16_t(r.height()), ~0u), nullptr));
    if (!reply || xcb_get_image_data_length(reply.get()) < l.stride(r.width()) * r.height())
        return {};
    uchar *data = xcb_get_image_data(reply.get());
    if (!l.fitsQImage(r.width()))
        return copyRows(data, r.width(), r.height(), l);
    // The reply's own buffer becomes the image's memory.
    QImage image(data, r.width(), r.height(), l.stride(r.width()), l.format,
                 [](void *p) { std::free(p); }, reply.get());
    if (!image.isNull())
        reply.release();
    return image;
}

class X11ScreenDC : public TScreenDC {
public:
    X11ScreenDC(xcb_connection_t *c, xcb_screen_t *s) : m_c(c), m_s(s) {}

    bool PaletteBased() const override { return Screen->PixelFormat() == QImage::Format_Indexed8; }

    QList<QRgb> SystemPaletteEntries(int maxEntries) const override
    {
        if (!PaletteBased())
            return {};
        const int count = qMin(maxEntries, m_s->root_depth <= 8 ? 1 << m_s->root_depth : 256);
        return x11::colormapColors(m_c, m_s->default_colormap, count);
    }

    void CopyTo(TBitmap &bitmap, int x, int y, int width, int height) const override
    {
        if (width <= 0 || height <= 0)
            return;
        const QSize size(width, height);
        const auto colors = [this] { return SystemPaletteEntries(256); };
        const Layout l = layoutOf(m_c, m_s);
        if (l.format == QImage::Format_Invalid) // a pixel layout we cannot read
            return screen::Put(bitmap, screen::OnBlack(size, Screen->PixelFormat(), QImage(), {}), size, colors);

        // The root's size now, which the connection's set-up data does not follow.
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, m_s->root), nullptr));
        const qint64 rootWidth = geometry ? geometry->width : m_s->width_in_pixels;
        const qint64 rootHeight = geometry ? geometry->height : m_s->height_in_pixels;
        // Only the part inside the root window can be read; the rest stays black.
        const qint64 x0 = qMax<qint64>(x, 0), y0 = qMax<qint64>(y, 0);
        const qint64 x1 = qMin(qint64(x) + width, rootWidth), y1 = qMin(qint64(y) + height, rootHeight);
        if (x1 <= x0 || y1 <= y0)
            return screen::Put(bitmap, screen::OnBlack(size, l.format, QImage(), {}), size, colors);
        const QRect inside(int(x0), int(y0), int(x1 - x0), int(y1 - y0));

        QImage pixels = grabShm(m_c, m_s->root, inside, l);
        if (pixels.isNull())
            pixels = grabPlain(m_c, m_s->root, inside, l);
        if (inside.size() != size || pixels.isNull())
            pixels = screen::OnBlack(size, l.format, pixels, QPoint(int(x0 - x), int(y0 - y)));
        screen::Put(bitmap, std::move(pixels), size, colors);
    }

private:
    xcb_connection_t *m_c;
    xcb_screen_t *m_s;
};

} // namespace

std::unique_ptr<TScreenDC> screen::X11Backend()
{
    xcb_connection_t *c = x11::connection();
    xcb_screen_t *s = x11::screen();
    if (!c || !s)
        return nullptr;
    return std::make_unique<X11ScreenDC>(c, s);
}
