// Reading the screen's pixels at depth 24, 30 and 16, with MIT-SHM and without:
// exact pixels against a pattern on the root window, the edges of the screen,
// refused rectangles, and the reuse of shared-memory segments.
#include "base/Exceptions.h"
#include "screen/Screen.h"
#include "screen/TScreenDC.h"
#include "TestSupport.h"
#include "Unit1.h"
#include "base/X11.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <functional>
#include <vector>
#include <xcb/shm.h>

namespace {

// The pattern's pixel at (x, y) on the root; never 0, so that black stands out.
// Unique per pixel at depth 24; at 30 also, with green and blue of 10 bits
// that differ in their lowest bits from pixel to pixel; at 16 scrambled, so
// that any shift shows.
uint32_t pattern(int x, int y, int depth)
{
    if (depth == 30)
        return 0x20000000u | uint32_t(x) << 10 | uint32_t(y);
    if (depth >= 24)
        return 0x800000u | uint32_t(x) << 10 | uint32_t(y);
    uint32_t h = uint32_t(x) * 0x9E3779B1u + uint32_t(y) * 0x85EBCA77u;
    h ^= h >> 15;
    return (h & 0xFFFFu) | 1u;
}

// Paints the pattern as the root window's background, through a connection of
// its own as another program would, and waits until the server has done so.
void paintRoot(const std::function<uint32_t(int, int)> &pixel)
{
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    QVERIFY(!xcb_connection_has_error(c));
    const xcb_setup_t *setup = xcb_get_setup(c);
    xcb_screen_t *s = xcb_setup_roots_iterator(setup).data;
    int bpp = 0, pad = 32;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == s->root_depth) {
            bpp = f.data->bits_per_pixel;
            pad = f.data->scanline_pad;
        }
    QVERIFY(bpp == 8 || bpp == 16 || bpp == 32);
    const int w = s->width_in_pixels, h = s->height_in_pixels;
    const size_t stride = size_t((w * bpp + pad - 1) / pad * pad / 8);
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, s->root_depth, pixmap, s->root, uint16_t(w), uint16_t(h));
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, pixmap, 0, nullptr);
    const int rowsPerRequest = 32;
    std::vector<uint8_t> rows(stride * rowsPerRequest);
    for (int y0 = 0; y0 < h; y0 += rowsPerRequest) {
        const int n = qMin(rowsPerRequest, h - y0);
        for (int j = 0; j < n; ++j)
            for (int x = 0; x < w; ++x) {
                uint8_t *p = rows.data() + size_t(j) * stride;
                const uint32_t v = pixel(x, y0 + j);
                if (bpp == 32) reinterpret_cast<uint32_t *>(p)[x] = v;
                else if (bpp == 16) reinterpret_cast<uint16_t *>(p)[x] = uint16_t(v);
                else p[x] = uint8_t(v);
            }
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, uint16_t(w), uint16_t(n), 0, int16_t(y0), 0,
                      s->root_depth, uint32_t(stride * size_t(n)), rows.data());
    }
    xcb_change_window_attributes(c, s->root, XCB_CW_BACK_PIXMAP, &pixmap);
    xcb_clear_area(c, 0, s->root, 0, 0, 0, 0);
    xcb_free_pixmap(c, pixmap);
    xcb_free_gc(c, gc);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

// The pixel as the screen stores it, without the unused top bits at depth 24 and 30.
uint32_t raw(const QImage &image, int i, int j)
{
    if (image.depth() == 32)
        return reinterpret_cast<const uint32_t *>(image.constScanLine(j))[i]
               & (image.format() == QImage::Format_RGB30 ? 0x3FFFFFFFu : 0xFFFFFFu);
    return reinterpret_cast<const uint16_t *>(image.constScanLine(j))[i];
}

// The address ranges of the shared-memory segments mapped into this process.
QList<QPair<quintptr, quintptr>> sharedSegments()
{
    QList<QPair<quintptr, quintptr>> ranges;
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return ranges;
    for (const QByteArray &line : maps.readAll().split('\n'))
        if (line.contains("/SYSV")) {
            const QList<QByteArray> bounds = line.left(line.indexOf(' ')).split('-');
            ranges.append({bounds[0].toULongLong(nullptr, 16), bounds[1].toULongLong(nullptr, 16)});
        }
    return ranges;
}

bool onSharedMemory(const uchar *p)
{
    for (const auto &r : sharedSegments())
        if (quintptr(p) >= r.first && quintptr(p) < r.second)
            return true;
    return false;
}

// Permissions of the segments this process created, as the kernel lists them.
QList<uint> ownSegmentModes()
{
    QList<uint> modes;
    QFile list(QStringLiteral("/proc/sysvipc/shm"));
    if (!list.open(QIODevice::ReadOnly))
        return modes;
    const QList<QByteArray> lines = list.readAll().split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> f = lines[i].simplified().split(' ');
        if (f.size() > 4 && f[4].toLongLong() == QCoreApplication::applicationPid())
            modes.append(f[2].toUInt(nullptr, 8));
    }
    return modes;
}

bool serverHasShm()
{
    const xcb_query_extension_reply_t *e = xcb_get_extension_data(x11::connection(), &xcb_shm_id);
    return e && e->present;
}

// Pumps Qt's X connection, so that an X error would now show as a warning.
void drainXErrors()
{
    xcb_connection_t *c = x11::connection();
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    QCoreApplication::processEvents();
}

} // namespace

class TestGrab : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void pixels_data();
    void pixels();
    void refusedRectangles_data();
    void refusedRectangles();
    void copyOutlivesItsBitmap();
    void segmentsReused();
    void noPalette();
    void bitmapOfAnotherSize_data();
    void bitmapOfAnotherSize();
    void wayNamed_data();
    void wayNamed();

private:
    // The bits of a pixel that the screen shows.
    uint32_t mask() const { return m_depth == 16 ? 0xFFFFu : m_depth == 30 ? 0x3FFFFFFFu : 0xFFFFFFu; }

    int m_depth = 0;
    int m_width = 0, m_height = 0;
};

void TestGrab::initTestCase()
{
    xcb_screen_t *s = x11::screen();
    QVERIFY(s);
    m_depth = s->root_depth;
    m_width = s->width_in_pixels;
    m_height = s->height_in_pixels;
    QVERIFY(m_depth == 24 || m_depth == 30 || m_depth == 16);
    QVERIFY(m_width <= 1024 && m_height <= 1024); // the patterns have 10 bits for each
    const int depth = m_depth;
    paintRoot([depth](int x, int y) { return pattern(x, y, depth); });
    qInfo("depth %d, MIT-SHM %s", m_depth, serverHasShm() ? "on" : "off");
}

void TestGrab::init()
{
    // An X error must not turn into a warning, grab after grab.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
}

void TestGrab::pixels_data()
{
    const int w = x11::screen()->width_in_pixels, h = x11::screen()->height_in_pixels;
    QTest::addColumn<QRect>("rect");
    QTest::newRow("inside, odd width") << QRect(100, 50, 37, 21);
    QTest::newRow("one pixel") << QRect(5, 7, 1, 1);
    QTest::newRow("whole screen") << QRect(0, 0, w, h);
    QTest::newRow("up to the bottom-right corner") << QRect(w - 61, h - 33, 61, 33);
    QTest::newRow("over the top-left edge") << QRect(-10, -3, 25, 9);
    QTest::newRow("over the bottom-right edge") << QRect(w - 7, h - 4, 20, 10);
    QTest::newRow("wholly outside") << QRect(w, 0, 5, 5);
    QTest::newRow("beyond 16-bit coordinates") << QRect(-70000, 10, 70013, 2);
}

void TestGrab::pixels()
{
    QFETCH(QRect, rect);
    TBitmap bitmap;
    QVERIFY(!CaptureScreenRect(rect.x(), rect.y(), rect.width(), rect.height(), bitmap));
    QCOMPARE(bitmap.Width(), rect.width());
    QCOMPARE(bitmap.Height(), rect.height());
    QCOMPARE(bitmap.Format(), Screen->PixelFormat());
    QCOMPARE(bitmap.Format(), m_depth == 16   ? QImage::Format_RGB16
                              : m_depth == 30 ? QImage::Format_RGB30
                                              : QImage::Format_RGB32);
    QVERIFY(!bitmap.HasPalette());
    const QImage &image = bitmap.Image();
    const uint32_t mask = m_depth == 16 ? 0xFFFFu : m_depth == 30 ? 0x3FFFFFFFu : 0xFFFFFFu;
    for (int j = 0; j < rect.height(); ++j)
        for (int i = 0; i < rect.width(); ++i) {
            const qint64 x = qint64(rect.x()) + i, y = qint64(rect.y()) + j;
            const bool inside = x >= 0 && y >= 0 && x < m_width && y < m_height;
            const uint32_t expected = inside ? pattern(int(x), int(y), m_depth) & mask : 0;
            if (raw(image, i, j) != expected)
                QFAIL(qPrintable(QStringLiteral("pixel (%1, %2): %3, expected %4")
                                     .arg(i).arg(j).arg(raw(image, i, j), 0, 16).arg(expected, 0, 16)));
        }
    // The whole screen is the segment itself; a grab that needs black around it
    // is a copy.
    if (rect == QRect(0, 0, m_width, m_height))
        QCOMPARE(onSharedMemory(image.constBits()), serverHasShm());
    else if (!QRect(0, 0, m_width, m_height).contains(rect))
        QVERIFY(!onSharedMemory(image.constBits()));
    drainXErrors();
}

void TestGrab::refusedRectangles_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::newRow("width 0") << 0 << 10;
    QTest::newRow("height -5") << 10 << -5;
}

void TestGrab::refusedRectangles()
{
    QFETCH(int, width);
    QFETCH(int, height);
    TBitmap bitmap;
    bitmap.setSize(3, 2);
    bitmap.Image().fill(0x1234);
    const QImage before = bitmap.Image().copy();
    QVERIFY(CaptureScreenRect(10, 10, width, height, bitmap));
    QCOMPARE(bitmap.Width(), 3);
    QCOMPARE(bitmap.Height(), 2);
    QCOMPARE(bitmap.Image(), before);
}

void TestGrab::copyOutlivesItsBitmap()
{
    // A copy of the pixels must keep them after its bitmap is gone, even when
    // the next grab of the same size could take over their memory.
    const uint32_t mask = m_depth == 16 ? 0xFFFFu : m_depth == 30 ? 0x3FFFFFFFu : 0xFFFFFFu;
    const int w = m_width, h = m_height - 1;
    QImage kept;
    {
        TBitmap bitmap;
        QVERIFY(!CaptureScreenRect(0, 0, w, h, bitmap));
        kept = bitmap.Image();
    }
    TBitmap next;
    QVERIFY(!CaptureScreenRect(0, 1, w, h, next));
    QVERIFY(next.Image().constBits() != kept.constBits());
    QCOMPARE(raw(next.Image(), 0, 0), pattern(0, 1, m_depth) & mask);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i)
            if (raw(kept, i, j) != (pattern(i, j, m_depth) & mask))
                QFAIL(qPrintable(QStringLiteral("kept pixel (%1, %2) changed").arg(i).arg(j)));
}

void TestGrab::segmentsReused()
{
    if (!serverHasShm()) {
        TBitmap bitmap;
        QVERIFY(!CaptureScreenRect(0, 0, m_width, m_height, bitmap));
        QVERIFY(sharedSegments().isEmpty());
        QVERIFY(ownSegmentModes().isEmpty());
        return;
    }
    const auto grab = [this](TBitmap &bitmap) {
        return !CaptureScreenRect(0, 0, m_width, m_height, bitmap) ? bitmap.Image().constBits() : nullptr;
    };
    const uchar *first;
    {
        TBitmap bitmap;
        first = grab(bitmap);
    }
    const qsizetype segments = sharedSegments().size();
    // Grab after grab, the same warm segment.
    for (int run = 0; run < 10; ++run) {
        TBitmap bitmap;
        QCOMPARE(grab(bitmap), first);
    }
    QCOMPARE(sharedSegments().size(), segments);
    // Bitmaps held at once never share pixels; once they are gone, at most two
    // segments stay.
    {
        std::vector<TBitmap> held(5);
        QSet<const uchar *> distinct;
        for (TBitmap &bitmap : held)
            distinct.insert(grab(bitmap));
        QCOMPARE(distinct.size(), 5);
        QVERIFY(!distinct.contains(nullptr));
    }
    QVERIFY2(sharedSegments().size() <= 2, qPrintable(QString::number(sharedSegments().size())));
    // Private to us, and gone once we let go, even if we crash (marked for removal).
    const QList<uint> modes = ownSegmentModes();
    QVERIFY(!modes.isEmpty());
    for (uint mode : modes)
        QCOMPARE(mode, 01600u);
}

void TestGrab::noPalette()
{
    // (Without an X connection TScreenDC::Get() is null; with a QGuiApplication
    // on xcb there always is one, so tst_grab8 tests that case.)
    const std::unique_ptr<TScreenDC> screen = TScreenDC::Get();
    QVERIFY(screen);
    QVERIFY(!screen->PaletteBased());
    QVERIFY(screen->SystemPaletteEntries(256).isEmpty());
}

// A bitmap handed over at another size than the rectangle's keeps its size:
// the picture goes to its top-left corner, the rest stays as it was. A new
// bitmap takes the picture as it is.
void TestGrab::bitmapOfAnotherSize_data()
{
    QTest::addColumn<QSize>("bitmap");
    QTest::addColumn<QRect>("rect");
    QTest::newRow("larger than the rectangle") << QSize(7, 5) << QRect(30, 40, 3, 2);
    QTest::newRow("smaller than the rectangle") << QSize(4, 3) << QRect(30, 40, 10, 9);
    QTest::newRow("new") << QSize(0, 0) << QRect(30, 40, 6, 4);
}

void TestGrab::bitmapOfAnotherSize()
{
    QFETCH(QSize, bitmap);
    QFETCH(QRect, rect);
    TBitmap target;
    const uint32_t mark = 0x1234;
    if (!bitmap.isEmpty()) {
        target.setSize(bitmap.width(), bitmap.height());
        target.Image().fill(mark);
    }
    TScreenDC::Get()->CopyTo(target, rect.x(), rect.y(), rect.width(), rect.height());
    const QSize size = bitmap.isEmpty() ? rect.size() : bitmap;
    QCOMPARE(QSize(target.Width(), target.Height()), size);
    QCOMPARE(target.Format(), Screen->PixelFormat());
    for (int j = 0; j < size.height(); ++j)
        for (int i = 0; i < size.width(); ++i) {
            const uint32_t expected = i < rect.width() && j < rect.height()
                                          ? pattern(rect.x() + i, rect.y() + j, m_depth) & mask()
                                          : mark;
            QCOMPARE(raw(target.Image(), i, j), expected);
        }
}

// KACHELFANG_SCREEN picks the way; one this session lacks, or does not know,
// is said at start-up and at every capture instead of a black picture.
void TestGrab::wayNamed_data()
{
    QTest::addColumn<QString>("named");
    QTest::addColumn<QString>("unavailable");
    QTest::newRow("by what the session offers") << QString() << QString();
    QTest::newRow("x11, in any case and spacing") << QStringLiteral(" X11 ") << QString();
    QTest::newRow("screencopy, without a compositor")
        << QStringLiteral("screencopy") << msg::ScreenWayMissing.arg(QStringLiteral("screencopy"));
    QTest::newRow("kwin, without KWin") << QStringLiteral("kwin") << msg::ScreenWayMissing.arg(QStringLiteral("kwin"));
    QTest::newRow("unknown") << QStringLiteral("wayland") << msg::ScreenWayUnknown.arg(QStringLiteral("wayland"));
}

void TestGrab::wayNamed()
{
    QFETCH(QString, named);
    QFETCH(QString, unavailable);
    qputenv("KACHELFANG_SCREEN", named.toUtf8());
    const std::unique_ptr<TScreenDC> screen = TScreenDC::Get();
    qunsetenv("KACHELFANG_SCREEN");
    QVERIFY(screen);
    QCOMPARE(screen->Unavailable(), unavailable);
    TBitmap bitmap;
    bitmap.setSize(2, 2);
    try {
        screen->CopyTo(bitmap, 10, 20, 2, 2);
        QVERIFY(unavailable.isEmpty());
        QCOMPARE(raw(bitmap.Image(), 1, 1), pattern(11, 21, m_depth) & mask());
    } catch (const Exception &e) {
        QCOMPARE(e.Message(), unavailable);
    }
}

KF_TEST_MAIN(TestGrab)
#include "tst_grab.moc"
