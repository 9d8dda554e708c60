// On a Wayland desktop (a headless sway, scripts/with-sway.sh): the program's
// windows live on XWayland, whose root window knows only X11 windows, so the
// screen comes from the compositor, through screencopy or the desktop
// portal, pixel for pixel what the compositor shows; grim, the compositor's
// own screenshot tool, is the yardstick. The desktop shows a pattern as its
// wallpaper, drawn by a Wayland client.
#include "clipboard/Clipboard.h"
#include "base/Exceptions.h"
#include "screen/Screen.h"
#include "screen/TScreenDC.h"
#include "TestSupport.h"

#include <QDir>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QFile>
#include <cmath>
#include <unistd.h>

namespace {

// grim's picture of the output, its physical pixels as the compositor shows them.
QImage grim()
{
    QProcess p;
    p.start(QStringLiteral("grim"), {"-t", "ppm", "-"});
    p.waitForFinished(kt::WaitTimeoutMs);
    QImage img;
    img.loadFromData(p.readAllStandardOutput(), "PPM");
    return img;
}

// The physical pixels of a rectangle of the layout (logical pixels): its edges
// scaled and rounded, as the compositor maps them. At scale 1 and 2 this is
// what grim -g gives; at a fractional scale grim resamples instead.
QImage crop(const QImage &full, const QRect &r, QSize logical = {})
{
    if (logical.isEmpty())
        logical = QSize(Screen->DesktopWidth(), Screen->DesktopHeight());
    const qreal sx = qreal(full.width()) / logical.width(), sy = qreal(full.height()) / logical.height();
    // (grim's picture starts at the outputs' top-left, here 0,0)
    const int left = int(std::lround(r.x() * sx)), top = int(std::lround(r.y() * sy));
    return full.copy(left, top, int(std::lround((r.x() + r.width()) * sx)) - left,
                     int(std::lround((r.y() + r.height()) * sy)) - top);
}

QImage grim(const QRect &r)
{
    return crop(grim(), r);
}

QString compare(const QImage &picture, const QImage &expected)
{
    if (expected.isNull())
        return QStringLiteral("no yardstick");
    if (picture.size() != expected.size())
        return QStringLiteral("size %1x%2, not %3x%4").arg(picture.width()).arg(picture.height()).arg(expected.width()).arg(expected.height());
    for (int y = 0; y < expected.height(); ++y)
        for (int x = 0; x < expected.width(); ++x)
            if ((picture.pixel(x, y) & 0xFFFFFF) != (expected.pixel(x, y) & 0xFFFFFF))
                return QStringLiteral("pixel %1,%2 is %3, not %4").arg(x).arg(y).arg(picture.pixel(x, y) & 0xFFFFFF, 0, 16).arg(expected.pixel(x, y) & 0xFFFFFF, 0, 16);
    return QString();
}

bool uniform(const QImage &picture)
{
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            if ((picture.pixel(x, y) ^ picture.pixel(0, 0)) & 0xFFFFFF)
                return false;
    return true;
}

// One way to the screen, as KACHELFANG_SCREEN picks it.
std::unique_ptr<TScreenDC> way(const char *name)
{
    qputenv("KACHELFANG_SCREEN", name);
    std::unique_ptr<TScreenDC> dc = TScreenDC::Get();
    qunsetenv("KACHELFANG_SCREEN");
    return dc;
}

TBitmap grab(TScreenDC &dc, const QRect &r)
{
    TBitmap bitmap;
    bitmap.setWidth(r.width());
    bitmap.setHeight(r.height());
    dc.CopyTo(bitmap, r.x(), r.y(), r.width(), r.height());
    return bitmap;
}

} // namespace

class TestWayland : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void compositorPicture_data();
    void compositorPicture();
    void twoOutputs();
    void xwaylandAloneSeesNoWaylandWindow();
    void portalLeavesNoFile();
    void waylandProgramsPasteThePicture();
    void theProgramOnSway_data();
    void theProgramOnSway();

private:
    QSize m_desktop, m_mode;
    QImage m_wallpaper; // the screen with no window on it
};

void TestWayland::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("SWAYSOCK") || qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        QFAIL("not in a sway session: run under scripts/with-sway.sh");
    m_desktop = QSize(Screen->DesktopWidth(), Screen->DesktopHeight());
    m_mode = grim().size();
    const QImage wallpaper = kt::pattern(m_desktop);
    const QString file = QDir::home().filePath(QStringLiteral("muster.png"));
    QVERIFY(wallpaper.save(file));
    kt::run(QStringLiteral("swaymsg"), {QStringLiteral("output * bg %1 stretch").arg(file)});
    // Drawn once the compositor shows it: until then the output is one grey.
    QVERIFY(QTest::qWaitFor([] { return !uniform(grim(QRect(100, 100, 8, 8))); }, kt::WaitTimeoutMs));
    m_wallpaper = grim();
}

void TestWayland::compositorPicture_data()
{
    QTest::addColumn<QString>("way");
    QTest::addColumn<QRect>("rect");
    for (const char *way : {"screencopy", "portal"}) {
        QTest::addRow("%s: between the markers", way) << QString::fromLatin1(way) << QRect(217, 252, 274, 109);
        QTest::addRow("%s: the whole screen", way) << QString::fromLatin1(way) << QRect(0, 0, 1024, 768);
        QTest::addRow("%s: one pixel in the corner", way) << QString::fromLatin1(way) << QRect(1023, 767, 1, 1);
    }
}

void TestWayland::compositorPicture()
{
    QFETCH(QString, way);
    QFETCH(QRect, rect);
    std::unique_ptr<TScreenDC> dc = ::way(qPrintable(way));
    QVERIFY(dc);
    TBitmap picture;
    try {
        picture = grab(*dc, rect);
    } catch (const Exception &e) {
        QFAIL(qPrintable(e.Message()));
    }
    const QImage expected = grim(rect);
    if (!qEnvironmentVariableIsEmpty("KF_KEEP")) {
        picture.Image().save(QStringLiteral("/tmp/kf-ours-%1.png").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_')).replace(QLatin1Char(':'), QLatin1Char('_')));
        expected.save(QStringLiteral("/tmp/kf-grim-%1.png").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_')).replace(QLatin1Char(':'), QLatin1Char('_')));
    }
    QCOMPARE(compare(picture.Image(), expected), QString());
    QVERIFY(picture.Width() == 1 || !uniform(picture.Image()));
}

// A second output right of the first, at the same scale: a region across the
// border comes from both.
void TestWayland::twoOutputs()
{
    const QString scale = kt::run(QStringLiteral("swaymsg"), {"-t", "get_outputs", "-r"})
                              .section(QLatin1String("\"scale\":"), 1, 1).section(QLatin1Char(','), 0, 0).trimmed();
    kt::run(QStringLiteral("swaymsg"), {"create_output"});
    const QString second = kt::run(QStringLiteral("swaymsg"), {"-t", "get_outputs", "-r"})
                               .section(QLatin1String("\"name\": \""), 2, 2).section(QLatin1Char('"'), 0, 0);
    QVERIFY(second.startsWith(QLatin1String("HEADLESS-")));
    const auto unplug = qScopeGuard([&] { kt::run(QStringLiteral("swaymsg"), {QStringLiteral("output %1 unplug").arg(second)}); });
    kt::run(QStringLiteral("swaymsg"), {QStringLiteral("output HEADLESS-1 position 0 0")});
    kt::run(QStringLiteral("swaymsg"), {QStringLiteral("output %1 resolution %2x%3 scale %4 position %5 0")
                                            .arg(second).arg(m_mode.width()).arg(m_mode.height()).arg(scale).arg(m_desktop.width())});
    QVERIFY(QTest::qWaitFor([&] { return Screen->DesktopWidth() == 2 * m_desktop.width(); }, kt::WaitTimeoutMs));
    QVERIFY(QTest::qWaitFor([&] { return QGuiApplication::screens().size() == 2; }, kt::WaitTimeoutMs));
    const QRect rect(m_desktop.width() - 100, 200, 300, 150);
    QVERIFY(QTest::qWaitFor([&] {
        return !uniform(grim(QRect(m_desktop.width() + 100, 200, 8, 8)));
    }, kt::WaitTimeoutMs));
    for (const auto &[way, dc] : {std::pair{"screencopy", ::way("screencopy")}, std::pair{"portal", ::way("portal")}}) {
        // The new output's background is drawn again for its scale and place a
        // little later: compare only a grab that the screen held still around.
        TBitmap picture;
        QImage before, after;
        QString error;
        QVERIFY(QTest::qWaitFor([&] {
            before = grim(rect);
            try {
                picture = grab(*dc, rect);
            } catch (const Exception &e) {
                error = e.Message();
                return true;
            }
            after = grim(rect);
            return before == after;
        }, kt::WaitTimeoutMs));
        QCOMPARE(error, QString());
        QCOMPARE(compare(picture.Image(), after) + QLatin1String(way), QString::fromLatin1(way));
    }
}

// What the program saw before it asked the compositor.
void TestWayland::xwaylandAloneSeesNoWaylandWindow()
{
    const QImage x11 = grab(*::way("x11"), QRect(217, 252, 274, 109)).Image();
    QVERIFY(uniform(x11));
    QCOMPARE(x11.pixel(0, 0) & 0xFFFFFF, 0u);
    QVERIFY(!uniform(grab(*TScreenDC::Get(), QRect(217, 252, 274, 109)).Image()));
}

void TestWayland::portalLeavesNoFile()
{
    // Ours, where portals put their pictures; other users' files come and go.
    const auto files = [] {
        QStringList all;
        for (const QString &folder : {QStringLiteral("/tmp"), QDir::homePath(), QDir::home().filePath(QStringLiteral("Pictures"))})
            for (const QFileInfo &file : QDir(folder).entryInfoList(QDir::Files))
                if (file.ownerId() == ::getuid())
                    all << file.filePath();
        return all;
    };
    const QStringList before = files();
    grab(*::way("portal"), QRect(0, 0, 10, 10));
    QCOMPARE(files(), before);
}

// The clipboard of XWayland is the compositor's: a Wayland program pastes the picture.
void TestWayland::waylandProgramsPasteThePicture()
{
    const TBitmap picture = grab(*TScreenDC::Get(), QRect(217, 252, 274, 109));
    // As in the program, a window of ours is in front when the picture goes on the clipboard.
    QWidget window;
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window, kt::WaitTimeoutMs));
    Clipboard()->Assign(picture);
    // The compositor takes the X clipboard over as it learns of the new owner.
    QVERIFY(QTest::qWaitFor([] {
        return kt::run(QStringLiteral("wl-paste"), {"--list-types"}).contains(QLatin1String("image/png"));
    }, kt::WaitTimeoutMs));
    QProcess paste;
    paste.start(QStringLiteral("wl-paste"), {"--type", "image/png"});
    QVERIFY(paste.waitForFinished(kt::WaitTimeoutMs));
    QImage pasted;
    QVERIFY(pasted.loadFromData(paste.readAllStandardOutput(), "PNG"));
    QCOMPARE(compare(pasted, picture.Image()), QString());
}

// XWayland's monitor under the name it has (XWAYLAND0 before Xwayland 23,
// the compositor's output's name after), and under the compositor's name
// whatever the version: either way the program must know it is on XWayland.
void TestWayland::theProgramOnSway_data()
{
    QTest::addColumn<QString>("monitor");
    QTest::newRow("XWayland's own monitor name") << QString();
    QTest::newRow("the compositor's output name") << QStringLiteral("HEADLESS-1");
}

// The built program as a user meets it on sway: its windows where they
// belong, the markers moved by "Markierungen", a capture of what they frame,
// and the picture pasted by a Wayland program after the program has ended.
void TestWayland::theProgramOnSway()
{
    QFETCH(QString, monitor);
    bool renamed = false;
    if (!monitor.isEmpty()) {
        // "<n>: <+*>NAME w/mmxh/mm+x+y  OUTPUT" for each monitor
        const auto listed = [] { return kt::run(QStringLiteral("xrandr"), {"--listmonitors"}); };
        const QRegularExpression named(QStringLiteral("^ *\\d+: [+*]*%1 ").arg(QRegularExpression::escape(monitor)),
                                       QRegularExpression::MultilineOption);
        const QString first = listed().section(QLatin1Char('\n'), 1, 1);
        const QString output = first.section(QLatin1Char(' '), -1).trimmed();
        QVERIFY2(!output.isEmpty(), qPrintable(first));
        if (!named.match(listed()).hasMatch()) {
            kt::run(QStringLiteral("xrandr"), {"--setmonitor", monitor, "auto", output});
            renamed = true;
            QTRY_VERIFY_WITH_TIMEOUT(named.match(listed()).hasMatch(), kt::WaitTimeoutMs);
        }
    }
    const auto ownName = qScopeGuard([&] {
        if (renamed)
            kt::run(QStringLiteral("xrandr"), {"--delmonitor", monitor});
    });
    kt::Program program;
    QVERIFY(program.start());
    const xcb_window_t control = kt::xWaitWindow(QStringLiteral("Screenshot"));
    QVERIFY(control);
    // sway draws title bar and border, and gives a floating window at least
    // its smallest height: the places are the design's, the heights may be more.
    QTRY_COMPARE_WITH_TIMEOUT(kt::swayOuter(QStringLiteral("Screenshot")).topLeft(), QPoint(314, 279),
                              kt::WaitTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(kt::swayOuter(QStringLiteral("Links oben")).topLeft(), QPoint(217, 252),
                              kt::WaitTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(kt::swayOuter(QStringLiteral("rechts unten")).topLeft(), QPoint(379, 334),
                              kt::WaitTimeoutMs);
    QCOMPARE(kt::swayOuter(QStringLiteral("Screenshot")).width(), 211);
    QCOMPARE(kt::swayOuter(QStringLiteral("Links oben")).width(), 112);
    QVERIFY(kt::swayOuter(QStringLiteral("rechts unten")).height() >= 27);
    QTRY_COMPARE_WITH_TIMEOUT(kt::xActiveWindow(), control, kt::WaitTimeoutMs);

    kt::xClick(control, 10, 10); // "Markierungen"
    const xcb_window_t box = kt::xWaitWindow(QStringLiteral("kachelfang"));
    QVERIFY(box);
    QTRY_COMPARE_WITH_TIMEOUT(kt::swayOuter(QStringLiteral("Links oben")).topLeft(), QPoint(167, 202),
                              kt::WaitTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(kt::swayOuter(QStringLiteral("rechts unten")).topLeft(), QPoint(429, 384),
                              kt::WaitTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(kt::xActiveWindow(), box, kt::WaitTimeoutMs);
    kt::xKey(QStringLiteral("Return"));
    QTRY_VERIFY_WITH_TIMEOUT(kt::xFindWindows(QStringLiteral("kachelfang")).isEmpty(), kt::WaitTimeoutMs);

    const QRect rect(kt::swayOuter(QStringLiteral("Links oben")).topLeft(), kt::swayOuter(QStringLiteral("rechts unten")).bottomRight());
    kt::run(QStringLiteral("wl-copy"), {"vorher"});
    QVERIFY(QTest::qWaitFor([] {
        return !kt::run(QStringLiteral("wl-paste"), {"--list-types"}).contains(QLatin1String("image/png"));
    }, kt::WaitTimeoutMs));
    kt::xClick(control, 100, 10); // "Vorschau"
    const xcb_window_t preview = kt::xWaitWindow(QStringLiteral("Vorschau"));
    QVERIFY(preview);
    QVERIFY(QTest::qWaitFor([&] {
        return kt::run(QStringLiteral("wl-paste"), {"--list-types"}).contains(QLatin1String("image/png"));
    }, kt::WaitTimeoutMs));
    const auto pasted = [] {
        QProcess paste;
        paste.start(QStringLiteral("wl-paste"), {"--type", "image/png"});
        paste.waitForFinished(kt::WaitTimeoutMs);
        QImage img;
        img.loadFromData(paste.readAllStandardOutput(), "PNG");
        return img;
    };
    // The markers hid for the capture: it shows what lies under them.
    // (The compositor copies our targets into the Wayland clipboard a moment after we took it.)
    QImage first;
    QVERIFY(QTest::qWaitFor([&] { return !(first = pasted()).isNull(); }, kt::WaitTimeoutMs));
    QCOMPARE(compare(first, crop(m_wallpaper, rect, m_desktop)), QString());

    // "Beenden", the fourth item of "Datei": the picture stays on the clipboard.
    QTRY_COMPARE_WITH_TIMEOUT(kt::xActiveWindow(), preview, kt::WaitTimeoutMs);
    const QList<xcb_window_t> popups = kt::xPopups();
    kt::xClick(preview, 18, 10);
    // the menu, not any untitled window that was there before
    QTRY_VERIFY_WITH_TIMEOUT(kt::xPopups() != popups, kt::WaitTimeoutMs);
    for (int i = 0; i < 4; ++i)
        kt::xKey(QStringLiteral("Down"));
    kt::xKey(QStringLiteral("Return"));
    QVERIFY(program.waitForExit());
    QCOMPARE(compare(pasted(), crop(m_wallpaper, rect, m_desktop)), QString());
}

KF_TEST_MAIN(TestWayland)
#include "tst_wayland.moc"
