// Reading the screen's pixels on an 8-bit palette display: colormap indices and
// the colormap as the bitmap's palette. A Qt GUI cannot paint at depth 8, so
// this runs without one and draws on the root window with xcb alone; that also
// lets it run without any X connection at all.
#include "screen/Screen.h"
#include "screen/TScreenDC.h"
#include "Unit1.h"

#include <QFile>
#include <QRect>
#include <QTest>
#include <vector>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace {

// The pattern's colormap index at (x, y); never 0, so that black stands out.
uint8_t pattern(int x, int y)
{
    uint32_t h = uint32_t(x) * 0x9E3779B1u + uint32_t(y) * 0x85EBCA77u;
    h ^= h >> 15;
    return uint8_t(h | 1u);
}

bool onSharedMemory(const uchar *p)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : maps.readAll().split('\n'))
        if (line.contains("/SYSV")) {
            const QList<QByteArray> bounds = line.left(line.indexOf(' ')).split('-');
            if (quintptr(p) >= bounds[0].toULongLong(nullptr, 16) && quintptr(p) < bounds[1].toULongLong(nullptr, 16))
                return true;
        }
    return false;
}

} // namespace

class TestGrab8 : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void withoutDisplay(); // first: before anything opens a connection of the program's own
    void pixels_data();
    void pixels();
    void palette();

private:
    void sync() { free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }

    // Drawing happens on a connection of the test's own, as another program would draw.
    xcb_connection_t *m_c = nullptr;
    xcb_screen_t *m_s = nullptr;
    int m_width = 0, m_height = 0;
};

void TestGrab8::initTestCase()
{
    m_c = xcb_connect(nullptr, nullptr);
    QVERIFY(!xcb_connection_has_error(m_c));
    m_s = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
    QCOMPARE(int(m_s->root_depth), 8);
    m_width = m_s->width_in_pixels;
    m_height = m_s->height_in_pixels;
    int pad = 0;
    for (auto f = xcb_setup_pixmap_formats_iterator(xcb_get_setup(m_c)); f.rem; xcb_format_next(&f))
        if (f.data->depth == 8) {
            QCOMPARE(int(f.data->bits_per_pixel), 8);
            pad = f.data->scanline_pad;
        }
    QVERIFY(pad >= 8);
    // What the application object tells the bitmaps (the palette comes with
    // each capture), known here without a connection of the program's own.
    TBitmap::SetNewFormat(QImage::Format_Indexed8);

    // The pattern as the root's background, which the server paints at once.
    const size_t stride = size_t((m_width * 8 + pad - 1) / pad * pad / 8);
    const xcb_pixmap_t pixmap = xcb_generate_id(m_c);
    xcb_create_pixmap(m_c, 8, pixmap, m_s->root, uint16_t(m_width), uint16_t(m_height));
    const xcb_gcontext_t gc = xcb_generate_id(m_c);
    xcb_create_gc(m_c, gc, pixmap, 0, nullptr);
    const int rowsPerRequest = 64;
    std::vector<uint8_t> rows(stride * rowsPerRequest);
    for (int y0 = 0; y0 < m_height; y0 += rowsPerRequest) {
        const int n = qMin(rowsPerRequest, m_height - y0);
        for (int j = 0; j < n; ++j)
            for (int x = 0; x < m_width; ++x)
                rows[size_t(j) * stride + size_t(x)] = pattern(x, y0 + j);
        xcb_put_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, uint16_t(m_width), uint16_t(n), 0, int16_t(y0), 0,
                      8, uint32_t(stride * size_t(n)), rows.data());
    }
    xcb_change_window_attributes(m_c, m_s->root, XCB_CW_BACK_PIXMAP, &pixmap);
    xcb_clear_area(m_c, 0, m_s->root, 0, 0, 0, 0);
    xcb_free_pixmap(m_c, pixmap);
    xcb_free_gc(m_c, gc);
    sync();
}

void TestGrab8::cleanupTestCase()
{
    if (m_c)
        xcb_disconnect(m_c);
}

void TestGrab8::withoutDisplay()
{
    const QByteArray display = qgetenv("DISPLAY");
    qunsetenv("DISPLAY");
    QVERIFY(!TScreenDC::Get());
    TBitmap bitmap;
    QVERIFY(CaptureScreenRect(0, 0, 4, 3, bitmap));
    qputenv("DISPLAY", display);
    QVERIFY(TScreenDC::Get());
}

void TestGrab8::pixels_data()
{
    QTest::addColumn<QRect>("rect");
    QTest::newRow("inside, odd width") << QRect(100, 50, 37, 21);
    QTest::newRow("whole screen") << QRect(0, 0, m_width, m_height);
    QTest::newRow("over the bottom-right edge") << QRect(m_width - 7, m_height - 4, 21, 10);
}

void TestGrab8::pixels()
{
    QFETCH(QRect, rect);
    TBitmap bitmap;
    QVERIFY(!CaptureScreenRect(rect.x(), rect.y(), rect.width(), rect.height(), bitmap));
    QCOMPARE(bitmap.Format(), QImage::Format_Indexed8);
    QCOMPARE(bitmap.Width(), rect.width());
    QCOMPARE(bitmap.Height(), rect.height());
    const QImage &image = bitmap.Image();
    for (int j = 0; j < rect.height(); ++j)
        for (int i = 0; i < rect.width(); ++i) {
            const int x = rect.x() + i, y = rect.y() + j;
            const uint expected = x < m_width && y < m_height ? pattern(x, y) : 0;
            if (image.constScanLine(j)[i] != expected)
                QFAIL(qPrintable(QStringLiteral("pixel (%1, %2): %3, expected %4")
                                     .arg(i).arg(j).arg(image.constScanLine(j)[i]).arg(expected)));
        }
    QCOMPARE(bitmap.Palette().size(), 256);
    QCOMPARE(bitmap.Palette(), TScreenDC::Get()->SystemPaletteEntries(256));
    // Handing over the palette must not cost a copy of the pixels.
    const xcb_query_extension_reply_t *shm = xcb_get_extension_data(m_c, &xcb_shm_id);
    if (rect == QRect(0, 0, m_width, m_height))
        QCOMPARE(onSharedMemory(image.constBits()), shm && shm->present);
}

void TestGrab8::palette()
{
    // Colours the test allocates show up in the palette at their pixel, and
    // rectangles drawn with them read back as those indices and colours.
    struct Wanted { uint16_t r, g, b; };
    const Wanted wanted[] = {{0xFFFF, 0x8000, 0x0000}, {0x1234, 0xABCD, 0xFEDC}, {0x0101, 0x0202, 0xFFFF}};
    const xcb_gcontext_t gc = xcb_generate_id(m_c);
    xcb_create_gc(m_c, gc, m_s->root, 0, nullptr);
    QList<QPair<uint8_t, QRgb>> allocated;
    for (int k = 0; k < 3; ++k) {
        auto *r = xcb_alloc_color_reply(
            m_c, xcb_alloc_color(m_c, m_s->default_colormap, wanted[k].r, wanted[k].g, wanted[k].b), nullptr);
        QVERIFY(r);
        allocated.append({uint8_t(r->pixel), qRgb(r->red >> 8, r->green >> 8, r->blue >> 8)});
        free(r);
        const uint32_t foreground = allocated.last().first;
        xcb_change_gc(m_c, gc, XCB_GC_FOREGROUND, &foreground);
        const xcb_rectangle_t band{int16_t(200 + 10 * k), 300, 10, 5};
        xcb_poly_fill_rectangle(m_c, m_s->root, gc, 1, &band);
    }
    xcb_free_gc(m_c, gc);
    sync();
    QCOMPARE(allocated[0].second, qRgb(0xFF, 0x80, 0x00));
    QCOMPARE(allocated[1].second, qRgb(0x12, 0xAB, 0xFE));

    TBitmap bitmap;
    QVERIFY(!CaptureScreenRect(200, 300, 30, 5, bitmap));
    const QImage &image = bitmap.Image();
    for (int k = 0; k < 3; ++k) {
        QCOMPARE(bitmap.Palette().value(allocated[k].first), allocated[k].second);
        QCOMPARE(int(image.constScanLine(4)[10 * k + 9]), int(allocated[k].first));
        QCOMPARE(image.pixel(10 * k, 0), allocated[k].second);
    }

    const std::unique_ptr<TScreenDC> screen = TScreenDC::Get();
    QVERIFY(screen->PaletteBased());
    const QList<QRgb> all = screen->SystemPaletteEntries(256);
    QCOMPARE(all.size(), 256);
    QCOMPARE(screen->SystemPaletteEntries(16), all.mid(0, 16));
    QVERIFY(screen->SystemPaletteEntries(0).isEmpty());
    QCOMPARE(Screen->SystemPalette(), all);
}

QTEST_GUILESS_MAIN(TestGrab8)
#include "tst_grab8.moc"
