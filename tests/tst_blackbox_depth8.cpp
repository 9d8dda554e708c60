// The built program on a palette display (8 bits per pixel), where Qt cannot
// paint a single window: it must say so and end, never show blank windows that
// crash on the first dialog. It says so on standard error and in a window that
// the X server draws, for a user who started it from a menu.
#include "startup/Desktop.h"
#include "TestSupport.h"

#include "base/Xcb.h"

namespace {

xcb_connection_t *connection()
{
    static xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    return c;
}

QSize clientSize(xcb_window_t w)
{
    xcb::Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(connection(), xcb_get_geometry(connection(), w), nullptr));
    return g ? QSize(g->width, g->height) : QSize();
}

// The window's pixels as the screen's black and white: how many of each.
QPair<int, int> blackAndWhite(xcb_window_t w)
{
    const QSize size = clientSize(w);
    xcb::Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
        connection(),
        xcb_get_image(connection(), XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, uint16_t(size.width()), uint16_t(size.height()), ~0u),
        nullptr));
    const xcb_screen_t *s = xcb_setup_roots_iterator(xcb_get_setup(connection())).data;
    int black = 0, white = 0;
    if (!image || image->depth != 8)
        return {-1, -1};
    const uint8_t *p = xcb_get_image_data(image.get());
    for (int i = 0; i < xcb_get_image_data_length(image.get()); ++i) {
        black += p[i] == s->black_pixel;
        white += p[i] == s->white_pixel;
    }
    return {black, white};
}

} // namespace

class TestBlackboxDepth8 : public QObject {
    Q_OBJECT
private slots:
    void refusesTheDisplayAndEnds_data();
    void refusesTheDisplayAndEnds();
};

void TestBlackboxDepth8::refusesTheDisplayAndEnds_data()
{
    QTest::addColumn<QString>("closing");
    QTest::newRow("Enter") << "Return";
    QTest::newRow("Escape") << "Escape";
    QTest::newRow("a click on OK") << "click";
    QTest::newRow("the window manager's close") << "close";
}

void TestBlackboxDepth8::refusesTheDisplayAndEnds()
{
    QFETCH(QString, closing);
    kt::Program program;
    QVERIFY(program.start({}, true));
    const QString refusal = startup::UnsupportedDepth.arg(8);
    QTRY_VERIFY_WITH_TIMEOUT(program.errors().contains(refusal), kt::WaitTimeoutMs);
    const xcb_window_t message = kt::xWaitWindow(QStringLiteral("kachelfang"));
    QVERIFY2(message, "no window with the refusal");
    QVERIFY(program.running()); // until the user has read it
    // Drawn: black text and a button on white, the white most of it.
    const QSize size = clientSize(message);
    QPair<int, int> pixels;
    QTRY_VERIFY_WITH_TIMEOUT((pixels = blackAndWhite(message)).first > 400, kt::WaitTimeoutMs);
    QVERIFY2(pixels.second > size.width() * size.height() / 2, qPrintable(QString::number(pixels.second)));
    if (closing == QLatin1String("click")) {
        kt::xClick(message, size.width() / 2, size.height() - 16 - 6);
    } else if (closing == QLatin1String("close")) {
        kt::xRequestClose(message);
    } else {
        QVERIFY(kt::xWaitKeyboard(message));
        kt::xKey(closing);
    }
    QVERIFY2(program.waitForExit(), "still running after the message was closed");
    QCOMPARE(program.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 1);
    QVERIFY(kt::xFindWindows(QStringLiteral("kachelfang"), false).isEmpty());
    QVERIFY(kt::xFindWindows(QStringLiteral("Screenshot"), false).isEmpty());
    QVERIFY(kt::xFindWindows(QStringLiteral("Links oben"), false).isEmpty());
}

KF_TEST_MAIN(TestBlackboxDepth8)
#include "tst_blackbox_depth8.moc"
