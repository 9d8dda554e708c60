/*
 * Captures a rectangle of the desktop from a Wayland compositor through the wlr-screencopy
 * protocol. Connect binds the globals into State, whose listeners keep each Output up to date.
 * Grab splits the rectangle among the outputs, asks for one Frame each and dispatches events until
 * each is ready or failed; the frame listener meanwhile provides shared memory and starts the
 * copy. The parts are then turned upright, cut and, where needed, joined. Listeners hold raw
 * pointers to State, Output and FrameContext, so these live on the heap and keep their address.
 */
#include "screen/WlrScreencopy.h"
#include "screen/Picture.h"
#include "base/Fd.h"

#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

#include <QDeadlineTimer>
#include <QPainter>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <vector>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

namespace {

// Long enough for a compositor busy rendering; a frame normally comes within one refresh.
constexpr int FrameTimeoutMs = 5000;

// One monitor as the compositor describes it. The listeners fill it in whenever events are
// dispatched, so its values may change between two captures.
struct Output {
    WlrScreencopy *owner = nullptr;
    wl_output *output = nullptr;
    zxdg_output_v1 *xdg = nullptr;
    // The registry's number for this output, by which registryGlobalRemove finds it.
    uint32_t name = 0;
    // From wl_output, the fallback where xdg-output is missing.
    QPoint position;
    // Physical pixels of the current mode, before any turning.
    QSize mode;
    int32_t scale = 1;
    // Values 0 to 3 count quarter turns and 4 to 7 are the same ones mirrored, so an odd value
    // swaps width and height.
    int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
    // From xdg-output: where the output lies in the layout, in logical pixels.
    QPoint logicalPosition;
    QSize logicalSize;
    bool logicalKnown = false;

    // The mode as the user sees it, turned where the output is.
    QSize shown() const { return transform & 1 ? mode.transposed() : mode; }

    QRect logical() const
    {
        if (logicalKnown)
            return {logicalPosition, logicalSize};
        // A 3840x2160 mode at scale 2 gives 1920x1080, and 1080x1920 where the output is turned by
        // 90 degrees.
        return {position, shown() / qMax(1, scale)};
    }

    // Physical pixels per logical one, where that is a whole number.
    int wholeScale() const
    {
        const QRect l = logical();
        const QSize m = shown();
        // The empty sizes are ruled out first, as the remainders divide by them. 3840x2160 shown
        // as 1920x1080 gives 2; shown as 2560x1440 it leaves a remainder, and the 0 makes Grab
        // capture the whole output.
        if (l.isEmpty() || m.isEmpty() || m.width() % l.width() || m.height() % l.height()
            || m.width() / l.width() != m.height() / l.height())
            return 0;
        return m.width() / l.width();
    }
};

// Owns one mmap region; MAP_FAILED stands for none. Hand it on by swapping, as upright does: two
// owners would unmap it twice.
struct Mapping {
    void *data = MAP_FAILED;
    size_t size = 0;
    ~Mapping()
    {
        if (data != MAP_FAILED)
            munmap(data, size);
    }
};

// One rectangle of one output, on its way from the compositor.
struct Frame {
    zwlr_screencopy_frame_v1 *frame = nullptr;
    const Output *output = nullptr;
    QRect region; // in the layout, logical pixels
    bool whole = false; // the whole output, to be cut to the region here
    uint32_t version = 1;
    bool offered = false; // a buffer format we can read
    uint32_t format = 0, width = 0, height = 0, stride = 0;
    uint32_t flags = 0;
    // copying is set at the first attempt, even one that fails. Grab waits until each frame has
    // ready or failed.
    bool copying = false, ready = false, failed = false;
    wl_buffer *buffer = nullptr;
    Mapping pixels;

    // The pixels are a member and so are unmapped after this body, once the buffer is destroyed.
    ~Frame()
    {
        if (buffer)
            wl_buffer_destroy(buffer);
        if (frame)
            zwlr_screencopy_frame_v1_destroy(frame);
    }
};

// wl_shm names the channels from the high bits of a little-endian word: XBGR8888 lies in memory as
// R, G, B, X, which is Qt's RGBX8888. Format_Invalid makes the buffer listener pass over an offer.
QImage::Format imageFormat(uint32_t shm)
{
    switch (shm) {
    case WL_SHM_FORMAT_XRGB8888:
    case WL_SHM_FORMAT_ARGB8888: // a screen has no transparency
        return QImage::Format_RGB32;
    case WL_SHM_FORMAT_XBGR8888:
    case WL_SHM_FORMAT_ABGR8888:
        return QImage::Format_RGBX8888;
    case WL_SHM_FORMAT_XRGB2101010:
    case WL_SHM_FORMAT_ARGB2101010:
        return QImage::Format_RGB30;
    case WL_SHM_FORMAT_XBGR2101010:
    case WL_SHM_FORMAT_ABGR2101010:
        return QImage::Format_BGR30;
    case WL_SHM_FORMAT_RGB565:
        return QImage::Format_RGB16;
    default:
        return QImage::Format_Invalid;
    }
}

} // namespace

// Owns the connection and what is bound on it. Connect may give up at any stage, so the destructor
// checks each global for null.
struct WlrScreencopy::State {
    wl_display *display = nullptr;
    wl_registry *registry = nullptr;
    wl_shm *shm = nullptr;
    zwlr_screencopy_manager_v1 *manager = nullptr;
    uint32_t managerVersion = 0;
    zxdg_output_manager_v1 *xdgOutputs = nullptr;
    std::vector<std::unique_ptr<Output>> outputs;

    ~State()
    {
        // The objects go before the display, because destroying them still uses the connection.
        for (auto &o : outputs) {
            if (o->xdg)
                zxdg_output_v1_destroy(o->xdg);
            wl_output_release_or_destroy(o->output);
        }
        if (xdgOutputs)
            zxdg_output_manager_v1_destroy(xdgOutputs);
        if (manager)
            zwlr_screencopy_manager_v1_destroy(manager);
        if (shm)
            wl_shm_destroy(shm);
        if (registry)
            wl_registry_destroy(registry);
        if (display)
            wl_display_disconnect(display);
    }

    static void wl_output_release_or_destroy(wl_output *o)
    {
        // The release request exists from version 3 on; an older output can only be dropped on our
        // side.
        if (wl_output_get_version(o) >= WL_OUTPUT_RELEASE_SINCE_VERSION)
            wl_output_release(o);
        else
            wl_output_destroy(o);
    }

    void watchLogical(Output *o)
    {
        // Globals come in any order, so this is called both when an output appears and when the
        // xdg-output manager does. Whichever comes second creates the object, and the check on xdg
        // prevents another.
        if (!xdgOutputs || o->xdg)
            return;
        o->xdg = zxdg_output_manager_v1_get_xdg_output(xdgOutputs, o->output);
        // Static because libwayland keeps the pointer to the listener instead of copying it. The
        // entries must stand in the protocol's order; the three empty ones are done, name and
        // description.
        static const zxdg_output_v1_listener listener = {
            [](void *data, zxdg_output_v1 *, int32_t x, int32_t y) {
                auto *out = static_cast<Output *>(data);
                out->logicalPosition = {x, y};
            },
            [](void *data, zxdg_output_v1 *, int32_t w, int32_t h) {
                auto *out = static_cast<Output *>(data);
                out->logicalSize = {w, h};
                out->logicalKnown = true;
            },
            [](void *, zxdg_output_v1 *) {},
            [](void *, zxdg_output_v1 *, const char *) {},
            [](void *, zxdg_output_v1 *, const char *) {},
        };
        zxdg_output_v1_add_listener(o->xdg, &listener, o);
    }

    void addOutput(uint32_t name, uint32_t version)
    {
        auto o = std::make_unique<Output>();
        o->name = name;
        // Bound at version 3 at most, the first with release. The listener's name and description
        // entries belong to version 4 and stay empty.
        o->output = static_cast<wl_output *>(
            wl_registry_bind(registry, name, &wl_output_interface, std::min<uint32_t>(version, 3)));
        static const wl_output_listener listener = {
            [](void *data, wl_output *, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char *, const char *,
               int32_t transform) {
                auto *out = static_cast<Output *>(data);
                out->position = {x, y};
                out->transform = transform;
            },
            [](void *data, wl_output *, uint32_t flags, int32_t w, int32_t h, int32_t) {
                // An output may list several modes; only the current one counts.
                if (flags & WL_OUTPUT_MODE_CURRENT)
                    static_cast<Output *>(data)->mode = {w, h};
            },
            [](void *, wl_output *) {},
            [](void *data, wl_output *, int32_t factor) { static_cast<Output *>(data)->scale = factor; },
            [](void *, wl_output *, const char *) {},
            [](void *, wl_output *, const char *) {},
        };
        // Moving the unique_ptr into the vector below leaves the Output where it is, so the
        // listener's pointer stays good.
        wl_output_add_listener(o->output, &listener, o.get());
        watchLogical(o.get());
        outputs.push_back(std::move(o));
    }

    // Dispatches the compositor's events until done() holds; false on timeout
    // or when the connection breaks.
    bool dispatchUntil(const std::function<bool()> &done, const QDeadlineTimer &deadline)
    {
        // Checked before any waiting: a condition that already holds, such as an empty list of
        // frames, returns without a poll.
        while (!done()) {
            // Reading cannot be prepared while events are still queued, so these are dispatched
            // first. Once prepared, the read must be either carried out or cancelled, which the
            // two branches below do.
            while (wl_display_prepare_read(display) != 0)
                wl_display_dispatch_pending(display);
            // Sends the queued requests; otherwise we might wait for an answer to something still
            // in our own buffer.
            wl_display_flush(display);
            const qint64 left = deadline.remainingTime();
            pollfd p{wl_display_get_fd(display), POLLIN, 0};
            const int ready = left > 0 ? poll(&p, 1, int(std::min<qint64>(left, INT_MAX))) : 0;
            if (ready > 0) {
                if (wl_display_read_events(display) != 0)
                    return false;
            } else {
                wl_display_cancel_read(display);
                // A signal that interrupts poll is no failure: the loop goes on with the time that
                // is left. A result of 0 means that the time is up.
                if (ready == 0 || errno != EINTR)
                    return false;
            }
            if (wl_display_dispatch_pending(display) < 0)
                return false;
        }
        return wl_display_get_error(display) == 0;
    }

    // Returns once the compositor has handled the requests sent so far and their events are
    // dispatched.
    bool roundtrip() { return wl_display_roundtrip(display) >= 0; }
};

namespace {

// Runs for each global during Connect, and again when one appears later, such as a monitor plugged
// in. Each is bound at the lower of the offered version and the highest one used here.
void registryGlobal(void *data, wl_registry *registry, uint32_t name, const char *interface, uint32_t version)
{
    auto *s = static_cast<WlrScreencopy::State *>(data);
    if (std::strcmp(interface, wl_shm_interface.name) == 0) {
        s->shm = static_cast<wl_shm *>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (std::strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0) {
        // Kept because Grab passes it to each Frame: from version 3 on, buffer_done ends the list
        // of offers.
        s->managerVersion = std::min<uint32_t>(version, 3);
        s->manager = static_cast<zwlr_screencopy_manager_v1 *>(
            wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, s->managerVersion));
    } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
        s->xdgOutputs = static_cast<zxdg_output_manager_v1 *>(
            wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min<uint32_t>(version, 2)));
        // Outputs announced before this manager get their logical geometry now.
        for (auto &o : s->outputs)
            s->watchLogical(o.get());
    } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
        s->addOutput(name, version);
    }
}

void registryGlobalRemove(void *data, wl_registry *, uint32_t name)
{
    auto *s = static_cast<WlrScreencopy::State *>(data);
    auto &outputs = s->outputs;
    for (auto it = outputs.begin(); it != outputs.end(); ++it) {
        if ((*it)->name == name) {
            if ((*it)->xdg)
                zxdg_output_v1_destroy((*it)->xdg);
            WlrScreencopy::State::wl_output_release_or_destroy((*it)->output);
            outputs.erase(it);
            // The erase invalidates the iterator, and a registry name belongs to one global, so
            // the search ends here.
            return;
        }
    }
}

// Shared memory the compositor copies the frame into.
bool makeBuffer(wl_shm *shm, Frame &f)
{
    Mapping &m = f.pixels;
    // Stride times height, as rows may be padded: 7680 bytes by 1080 rows make 8294400. A size of
    // 0 cannot be mapped.
    m.size = size_t(f.stride) * f.height;
    if (m.size == 0)
        return false;
    // The compositor gets its own copy of the descriptor; ours goes at the end.
    const Fd fd(memfd_create("kachelfang-screencopy", MFD_CLOEXEC));
    if (!fd.valid())
        return false;
    // The protocol takes the pool's size as a signed 32-bit number. The new file is empty until
    // ftruncate gives it its length, and touching pages past its end would raise SIGBUS.
    bool ok = m.size <= size_t(INT32_MAX) && ftruncate(fd.get(), off_t(m.size)) == 0;
    if (ok) {
        m.data = mmap(nullptr, m.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        ok = m.data != MAP_FAILED;
    }
    if (ok) {
        wl_shm_pool *pool = wl_shm_create_pool(shm, fd.get(), int32_t(m.size));
        f.buffer = wl_shm_pool_create_buffer(pool, 0, int32_t(f.width), int32_t(f.height), int32_t(f.stride), f.format);
        // The buffer keeps the pool's memory alive, so the pool itself can go at once.
        wl_shm_pool_destroy(pool);
    }
    return ok;
}

// What the frame listener needs besides the frame. It owns neither pointer and must last as long
// as events for the frame are dispatched.
struct FrameContext {
    wl_shm *shm;
    Frame *frame;
};

void startCopy(FrameContext &c)
{
    Frame &f = *c.frame;
    // A frame may be copied only once, while before version 3 each buffer event leads here.
    if (f.copying)
        return;
    f.copying = true;
    if (!f.offered || !makeBuffer(c.shm, f)) {
        // No copy is requested, so no event would ever end the wait for this frame; the flag does.
        f.failed = true;
        return;
    }
    zwlr_screencopy_frame_v1_copy(f.frame, f.buffer);
}

// Entries in the protocol's order: buffer, flags, ready, failed, damage, linux_dmabuf,
// buffer_done. Damage and dmabuf offers are ignored, as only shared memory is used.
const zwlr_screencopy_frame_v1_listener frameListener = {
    // buffer: one wl_shm format on offer; the first we can read is taken
    [](void *data, zwlr_screencopy_frame_v1 *, uint32_t format, uint32_t width, uint32_t height, uint32_t stride) {
        auto &c = *static_cast<FrameContext *>(data);
        Frame &f = *c.frame;
        if (!f.offered && imageFormat(format) != QImage::Format_Invalid) {
            f.offered = true;
            f.format = format;
            f.width = width;
            f.height = height;
            f.stride = stride;
        }
        if (f.version < 3) // no buffer_done: this was the only offer
            startCopy(c);
    },
    [](void *data, zwlr_screencopy_frame_v1 *, uint32_t flags) { static_cast<FrameContext *>(data)->frame->flags = flags; },
    [](void *data, zwlr_screencopy_frame_v1 *, uint32_t, uint32_t, uint32_t) {
        static_cast<FrameContext *>(data)->frame->ready = true;
    },
    [](void *data, zwlr_screencopy_frame_v1 *) { static_cast<FrameContext *>(data)->frame->failed = true; },
    [](void *, zwlr_screencopy_frame_v1 *, uint32_t, uint32_t, uint32_t, uint32_t) {},
    [](void *, zwlr_screencopy_frame_v1 *, uint32_t, uint32_t, uint32_t) {},
    [](void *data, zwlr_screencopy_frame_v1 *) { startCopy(*static_cast<FrameContext *>(data)); },
};

// The frame's pixels as the user sees them: the compositor hands over the
// output's buffer, which it may show turned, mirrored or upside down.
QImage upright(Frame &f)
{
    // The picture keeps the shared memory; nothing is copied.
    auto *keep = new Mapping;
    // The swap leaves the frame with no mapping, so its destructor unmaps nothing. The image's
    // cleanup function deletes keep when the last QImage sharing the pixels goes, which may be
    // after the frame.
    std::swap(keep->data, f.pixels.data);
    std::swap(keep->size, f.pixels.size);
    QImage image(static_cast<const uchar *>(keep->data), int(f.width), int(f.height), qsizetype(f.stride),
                 imageFormat(f.format), [](void *p) { delete static_cast<Mapping *>(p); }, keep);
    if (image.isNull()) {
        // A null image does not call the cleanup function, so the mapping is freed here.
        delete keep;
        return image;
    }
    if (f.flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT)
        image = image.mirrored(false, true);
    const int transform = f.output->transform;
    if (transform != WL_OUTPUT_TRANSFORM_NORMAL) {
        QTransform t;
        // The low two bits count the quarter turns: 3 gives -270 degrees, and 5 mirrors first and
        // then turns by -90. A 1920x1080 buffer turned once comes out as 1080x1920, in line with
        // Output::shown.
        t.rotate(-90.0 * (transform & 3));
        if (transform & 4) // WL_OUTPUT_TRANSFORM_FLIPPED*: mirrored about the vertical axis first
            image = image.mirrored(true, false);
        image = image.transformed(t);
    }
    return image;
}

} // namespace

WlrScreencopy::WlrScreencopy(std::unique_ptr<State> state) : d(std::move(state)) {}

// Defaulted here and not in the class, because deleting State needs its full definition.
WlrScreencopy::~WlrScreencopy() = default;

std::unique_ptr<WlrScreencopy> WlrScreencopy::Connect()
{
    auto s = std::make_unique<State>();
    // With a null name libwayland takes the display from the environment.
    s->display = wl_display_connect(nullptr);
    if (!s->display)
        return nullptr;
    s->registry = wl_display_get_registry(s->display);
    static const wl_registry_listener listener = {registryGlobal, registryGlobalRemove};
    wl_registry_add_listener(s->registry, &listener, s.get());
    // The globals, then what the outputs say of themselves.
    if (!s->roundtrip() || !s->roundtrip())
        return nullptr;
    // The xdg-output manager may be missing, as Output::logical then falls back on wl_output. On
    // each early return State's destructor releases what was bound.
    if (!s->manager || !s->shm)
        return nullptr;
    return std::unique_ptr<WlrScreencopy>(new WlrScreencopy(std::move(s)));
}

// Takes rect in logical layout coordinates and returns physical pixels as RGB32. On failure the
// image is null and the reason goes to error, which may be null.
QImage WlrScreencopy::Grab(const QRect &rect, QString *error)
{
    const auto fail = [error](const char *why) {
        if (error)
            *error = QString::fromUtf8(why);
        return QImage();
    };
    if (rect.isEmpty())
        return fail("empty rectangle");
    // Outputs may have come, gone or moved since the last picture; a new one
    // tells where it lies only in answer to the requests of the first round.
    const size_t known = d->outputs.size();
    if (!d->roundtrip() || (d->outputs.size() != known && !d->roundtrip()))
        return fail("the compositor closed the connection");

    std::vector<std::unique_ptr<Frame>> frames;
    std::vector<std::unique_ptr<FrameContext>> contexts;
    for (const auto &o : d->outputs) {
        const QRect logical = o->logical();
        const QRect part = rect & logical;
        // Outputs outside the rectangle get no frame. If none is touched, the wait ends at once
        // and the result is all black.
        if (part.isEmpty())
            continue;
        auto f = std::make_unique<Frame>();
        f->output = o.get();
        f->region = part;
        f->version = d->managerVersion;
        // At a fractional scale a logical edge falls inside a physical pixel,
        // and compositors round a region's edges each their own way: take the
        // whole output and cut it here, the same way for every output.
        f->whole = o->wholeScale() == 0;
        // The protocol wants coordinates relative to the output: for a 100 wide rectangle at x
        // 1900 and an output starting at 1920, the part is 80 wide and begins at local x 0.
        const QRect local = part.translated(-logical.topLeft());
        // The 0 leaves the mouse pointer out of the picture.
        f->frame = f->whole ? zwlr_screencopy_manager_v1_capture_output(d->manager, 0, o->output)
                            : zwlr_screencopy_manager_v1_capture_output_region(
                                  d->manager, 0, o->output, local.x(), local.y(), local.width(), local.height());
        auto c = std::make_unique<FrameContext>(FrameContext{d->shm, f.get()});
        zwlr_screencopy_frame_v1_add_listener(f->frame, &frameListener, c.get());
        frames.push_back(std::move(f));
        contexts.push_back(std::move(c));
    }
    const bool done = d->dispatchUntil([&] {
        return std::all_of(frames.begin(), frames.end(), [](const auto &f) { return f->ready || f->failed; });
    }, QDeadlineTimer(FrameTimeoutMs));
    if (!done)
        return fail("the compositor did not deliver the picture in time");
    // One failed part fails the whole capture, so no picture comes back with a silent gap.
    for (const auto &f : frames)
        if (f->failed)
            return fail("the compositor refused to copy the screen");

    // Each part upright and cut to its region.
    std::vector<QImage> parts;
    qreal scale = 1;
    for (const auto &f : frames) {
        QImage part = upright(*f);
        if (part.isNull())
            return fail("no memory for the picture");
        const QRect logical = f->output->logical();
        // Physical pixels per logical one, measured on the picture received: 3840 pixels for a
        // 2560 wide output give 1.5, and 200 for a region of 100 give 2.
        const qreal s = qreal(part.width()) / (f->whole ? logical.width() : f->region.width());
        if (f->whole)
            part = part.copy(screen::Physical(f->region.translated(-logical.topLeft()), s));
        parts.push_back(part);
        scale = std::max(scale, s);
    }

    // One output holds the whole rectangle: its picture is the result.
    if (frames.size() == 1 && frames[0]->region == rect) {
        QImage &image = parts[0];
        // When the part is RGB32 already it is returned as it is, possibly still on the shared
        // memory, which lives as long as the image does.
        if (image.format() != QImage::Format_RGB32)
            image = image.convertToFormat(QImage::Format_RGB32);
        return image.isNull() ? fail("no memory for the picture") : image;
    }

    // Several outputs, or the rectangle reaches past them: put the parts
    // together at the finest scale among them; the rest stays black.
    const QRect size = screen::Physical(QRect(QPoint(0, 0), rect.size()), scale);
    QImage image(size.size(), QImage::Format_RGB32);
    if (image.isNull())
        return fail("no memory for the picture");
    // A new QImage holds arbitrary memory, so what no part covers must be made black.
    image.fill(0);
    QPainter painter(&image);
    // Source replaces the pixels instead of blending them. drawImage stretches each part to its
    // target, so a part from a scale 1 output is enlarged beside one of scale 2.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    for (size_t i = 0; i < frames.size(); ++i)
        painter.drawImage(screen::Physical(frames[i]->region.translated(-rect.topLeft()), scale), parts[i]);
    painter.end();
    return image;
}
