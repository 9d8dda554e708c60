// The built program under one real window manager after another
// (scripts/with-xserver.sh -w WM, one test run each): its windows framed as
// that window manager frames them, the control window's buttons where the
// user can see and reach them, and captures of exactly what the markers'
// frames enclose on the screen at that moment.
#include "TestSupport.h"

#include <QTemporaryDir>
#include <algorithm>
#include <memory>

namespace {

// The screen's background: a pattern with no two neighbours alike, so that a
// capture shifted by a pixel shows.
QImage pattern(QSize size)
{
    QImage img(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            img.setPixel(x, y, qRgb((x * 7) & 0xF8, (y * 5) & 0xF8, ((x + 2 * y) / 3) & 0xF8));
    return img;
}

QString differs(const QImage &picture, const QImage &expected)
{
    if (picture.size() != expected.size())
        return QStringLiteral("size %1x%2, not %3x%4")
            .arg(picture.width()).arg(picture.height()).arg(expected.width()).arg(expected.height());
    for (int y = 0; y < expected.height(); ++y)
        for (int x = 0; x < expected.width(); ++x)
            if ((picture.pixel(x, y) ^ expected.pixel(x, y)) & 0xFFFFFF)
                return QStringLiteral("pixel %1,%2 is %3, not %4")
                    .arg(x).arg(y).arg(picture.pixel(x, y) & 0xFFFFFF, 6, 16, QLatin1Char('0'))
                    .arg(expected.pixel(x, y) & 0xFFFFFF, 6, 16, QLatin1Char('0'));
    return QString();
}

// Where on the screen a wrong picture came from, when it is a piece of it:
// tells a shifted rectangle from a picture of something else.
QString whereFrom(const QImage &picture, const QImage &screen, const QRect &expected)
{
    if (picture.isNull())
        return QStringLiteral("no picture");
    for (int dy = -80; dy <= 80; ++dy)
        for (int dx = -80; dx <= 80; ++dx) {
            const QRect r(expected.topLeft() + QPoint(dx, dy), picture.size());
            if ((dx || dy || r.size() != expected.size()) && QRect(QPoint(0, 0), screen.size()).contains(r)
                && differs(picture, screen.copy(r)).isEmpty())
                return QStringLiteral("the picture shows %1,%2 %3x%4 of the screen")
                    .arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
        }
    return QStringLiteral("the picture is no rectangle of the background");
}

// The preview as maximized as the window manager makes it, and the program
// through with every event about that.
bool previewSettled(xcb_window_t preview)
{
    const QList<uint32_t> supported = kt::xCardinals(kt::xRootWindow(), "_NET_SUPPORTED", "ATOM");
    const QList<uint32_t> maximized{kt::xAtom("_NET_WM_STATE_MAXIMIZED_VERT"), kt::xAtom("_NET_WM_STATE_MAXIMIZED_HORZ")};
    if (supported.contains(maximized[0]) && !QTest::qWaitFor([&] {
            const QList<uint32_t> state = kt::xCardinals(preview, "_NET_WM_STATE", "ATOM");
            return state.contains(maximized[0]) && state.contains(maximized[1]);
        }, kt::WaitTimeoutMs))
        return false;
    return kt::xPing(preview);
}

using kt::rectText;

} // namespace

class TestBlackboxWms : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void windowsAndButtons();
    void markerHints();
    void capturesFollowTheFrames();
    void captionsWhole();
    void markersComeBackWhereTheyWere();
    void cleanup();

private:
    bool startProgram();
    bool startAndCaptureAtOnce(QStringList &faults);
    QString capture(const QString &step, const std::function<void()> &press, bool atOnce = false);
    QString back(const QString &step);
    QString wm() const { return m_wm; }
    QString stackingFault() const;

    QString m_wm;
    QString m_title = QStringLiteral("kachelfang"); // every box's, the program's file name
    std::unique_ptr<kt::Background> m_background;
    QImage m_screen; // the screen with no window of ours on it
    kt::Program m_program;
    xcb_window_t m_control = 0, m_topLeft = 0, m_bottomRight = 0;
    QList<QRect> m_hidden; // the markers' outer bounds as the last capture hid them
};

void TestBlackboxWms::initTestCase()
{
    m_wm = kt::windowManagerName();
    qInfo("window manager: %s (asked for %s)", qPrintable(m_wm), qPrintable(qEnvironmentVariable("KF_WM")));
    QVERIFY2(!m_wm.isEmpty(), "no window manager announces itself: run under scripts/with-xserver.sh -w WM");
    const QSize size = kt::xScreenSize();
    kt::setRootPicture(pattern(size));
    const QRect middle(100, 100, size.width() - 200, size.height() - 200);
    const auto showsPattern = [&] {
        const QImage screen = kt::xGrabRoot(middle);
        return !screen.isNull() && differs(screen, pattern(size).copy(middle)).isEmpty();
    };
    // A compositing manager paints a background of its own over the root's:
    // there a desktop window of ours shows the pattern. (An override-redirect
    // window ends up in front of new windows under some.)
    if (kt::compositing()) {
        qInfo("a compositing manager draws the screen");
        m_background = std::make_unique<kt::Background>(pattern(size));
        m_background->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_background.get()));
    }
    QTRY_VERIFY_WITH_TIMEOUT(showsPattern(), kt::WaitTimeoutMs);
    // What the screen shows now is what the captures must show: the pattern,
    // and whatever the window manager keeps on the screen (panels).
    m_screen = kt::xGrabRoot(QRect(QPoint(0, 0), size));
    if (!qEnvironmentVariableIsEmpty("KF_KEEP"))
        m_screen.save(QStringLiteral("/tmp/kf-wms-%1-screen.png").arg(m_wm));
}

void TestBlackboxWms::cleanup()
{
    m_program.kill();
}

bool TestBlackboxWms::startProgram()
{
    if (!m_program.start())
        return false;
    m_control = kt::xWaitWindow(QStringLiteral("Screenshot"));
    m_topLeft = kt::xWaitWindow(QStringLiteral("Links oben"));
    m_bottomRight = kt::xWaitWindow(QStringLiteral("rechts unten"));
    return m_control && m_topLeft && m_bottomRight && kt::xWaitKeyboard(m_control);
}

// The program's three windows as the window manager shows them once it
// rests, and the control window's buttons wholly in its visible client area,
// covered by no marker.
void TestBlackboxWms::windowsAndButtons()
{
    QVERIFY(startProgram());
    const QList<std::pair<const char *, xcb_window_t>> windows{
        {"Screenshot", m_control}, {"Links oben", m_topLeft}, {"rechts unten", m_bottomRight}};
    const auto bounds = [&] {
        QList<QRect> all;
        for (const auto &w : windows)
            all << kt::xOuter(w.second) << kt::xClient(w.second);
        return all;
    };
    // At rest: the program and the window manager through with each of them,
    // and none moved meanwhile.
    QList<QRect> before;
    for (int round = 0; round < 10 && before != bounds(); ++round) {
        before = bounds();
        for (const auto &w : windows)
            QVERIFY2(kt::xAtRest(w.second), w.first);
    }
    QCOMPARE(bounds(), before);
    for (const auto &[title, window] : windows) {
        const QList<uint32_t> e = kt::xFrameExtents(window);
        qInfo("%-12s outer %s, client %s, frame extents %s", title, qPrintable(rectText(kt::xOuter(window))),
              qPrintable(rectText(kt::xClient(window))),
              e.size() == 4 ? qPrintable(QStringLiteral("%1,%2,%3,%4").arg(e[0]).arg(e[1]).arg(e[2]).arg(e[3]))
                            : "none");
    }
    const QRect client = kt::xClient(m_control);
    qInfo("control window client height %d", client.height());
    // Where the forms put them, whatever frame the window manager draws and
    // however late it tells of it: a frame learnt late moves no window by its
    // size (the control window may grow upwards to make room for its buttons).
    QCOMPARE(kt::xOuter(m_topLeft).topLeft(), QPoint(217, 252));
    QCOMPARE(kt::xOuter(m_bottomRight).topLeft(), QPoint(379, 334));
    QCOMPARE(kt::xOuter(m_control).left(), 314);

    // What of the client area shows: on the screen, and not under a marker in front of it.
    const QStringList faults = kt::controlButtonFaults(m_control, {m_topLeft, m_bottomRight});
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1String("; "))));

    // Not stretched over a tile: a tiling window manager floats them. (A
    // marker is wider than designed where its title needs it, never wider than
    // the control window.)
    for (xcb_window_t marker : {m_topLeft, m_bottomRight})
        QVERIFY2(kt::xClient(marker).width() <= 211 && kt::xClient(marker).height() <= 56,
                 qPrintable(rectText(kt::xClient(marker))));
    QVERIFY2(kt::xClient(m_control).width() <= 211, qPrintable(rectText(kt::xClient(m_control))));
}

namespace {
enum Motif : uint32_t {
    FunctionsGiven = 1, DecorationsGiven = 2,
    Resize = 2, Move = 4, Minimize = 8, Maximize = 16, Close = 32,                           // functions
    Border = 2, ResizeHandles = 4, Title = 8, Menu = 16, MinimizeButton = 32, MaximizeButton = 64, // decorations
};
} // namespace

// What the markers ask of the window manager: a title bar to drag by and a
// frame to resize by, and nothing to minimize, maximize or close them with.
// Which window managers follow that shows in what each allows (its own
// _NET_WM_ALLOWED_ACTIONS); some draw buttons whatever the hints say.
void TestBlackboxWms::markerHints()
{
    // taken on: the control window, shown last, has the keyboard
    QVERIFY(startProgram());
    QVERIFY(kt::xPing(m_control));
    for (xcb_window_t marker : {m_topLeft, m_bottomRight}) {
        const QList<uint32_t> hints = kt::xCardinals(marker, "_MOTIF_WM_HINTS", "_MOTIF_WM_HINTS");
        QCOMPARE(hints.size(), 5);
        QCOMPARE(hints[0] & (FunctionsGiven | DecorationsGiven), uint32_t(FunctionsGiven | DecorationsGiven));
        QCOMPARE(hints[1], uint32_t(Move | Resize));
        QCOMPARE(hints[2] & (Border | Title | Menu | MinimizeButton | MaximizeButton), uint32_t(Border | Title));
    }
    // The control window keeps every button.
    const QList<uint32_t> control = kt::xCardinals(m_control, "_MOTIF_WM_HINTS", "_MOTIF_WM_HINTS");
    QVERIFY(control.isEmpty() || !(control[0] & FunctionsGiven)
            || (control[1] & (Minimize | Maximize | Close)) == (Minimize | Maximize | Close));

    const QStringList actions{QStringLiteral("MINIMIZE"), QStringLiteral("MAXIMIZE_HORZ"), QStringLiteral("MAXIMIZE_VERT"),
                              QStringLiteral("CLOSE"), QStringLiteral("SHADE"), QStringLiteral("MOVE"), QStringLiteral("RESIZE")};
    const auto allowed = [&](xcb_window_t w) {
        QStringList names;
        const QList<uint32_t> atoms = kt::xCardinals(w, "_NET_WM_ALLOWED_ACTIONS", "ATOM");
        for (const QString &a : actions)
            if (atoms.contains(kt::xAtom(qPrintable(QStringLiteral("_NET_WM_ACTION_") + a))))
                names << a;
        return atoms.isEmpty() ? QStringLiteral("(none announced)") : names.join(QLatin1Char(' '));
    };
    // the window manager has taken all three on
    qInfo("allowed actions: markers %s / %s; control window %s", qPrintable(allowed(m_topLeft)),
          qPrintable(allowed(m_bottomRight)), qPrintable(allowed(m_control)));
    // Those that go by the hints' functions offer neither minimizing nor
    // maximizing. openbox and i3 ignore them; kwin_x11 takes only
    // closing from them (it offers minimizing to every window that takes
    // input, maximizing to every resizable one).
    static const QStringList following{QStringLiteral("xfwm4"), QStringLiteral("marco"), QStringLiteral("metacity"),
                                       QStringLiteral("mutter"), QStringLiteral("muffin"), QStringLiteral("fluxbox"),
                                       QStringLiteral("icewm")};
    if (following.contains(qEnvironmentVariable("KF_WM")))
        for (xcb_window_t marker : {m_topLeft, m_bottomRight})
            for (const char *action : {"MINIMIZE", "MAXIMIZE_HORZ", "MAXIMIZE_VERT"})
                QVERIFY2(!allowed(marker).split(QLatin1Char(' ')).contains(QLatin1String(action)), action);
}

// The bottom-right marker in front of the top-left one, both in front of
// every window not ours. Empty when so, or when the window manager tells no
// stacking order.
QString TestBlackboxWms::stackingFault() const
{
    const QList<xcb_window_t> stacking = kt::xStacking();
    if (stacking.isEmpty())
        return QString();
    const qsizetype topLeft = stacking.indexOf(m_topLeft), bottomRight = stacking.indexOf(m_bottomRight);
    QStringList order;
    for (xcb_window_t w : stacking)
        order << (w == m_control ? QStringLiteral("Screenshot") : w == m_topLeft ? QStringLiteral("Links oben")
                  : w == m_bottomRight ? QStringLiteral("rechts unten") : QString::number(w, 16));
    const QString text = QStringLiteral(" (bottom to top: %1)").arg(order.join(QLatin1String(", ")));
    if (topLeft < 0 || bottomRight < 0)
        return QStringLiteral("a marker is not in the stacking order") + text;
    if (bottomRight < topLeft)
        return QStringLiteral("\"Links oben\" lies in front of \"rechts unten\"") + text;
    for (qsizetype i = std::min(topLeft, bottomRight) + 1; i < stacking.size(); ++i)
        if (stacking[i] != m_control && stacking[i] != m_topLeft && stacking[i] != m_bottomRight)
            return QStringLiteral("another window lies in front of a marker") + text;
    return QString();
}

// Runs one capture and compares its picture with what the screen showed
// under the markers' frames as they were when the program hid them, the last
// the user saw of them. At once: pressed without waiting for the program,
// the clipboard already cleared. Empty when it was right.
QString TestBlackboxWms::capture(const QString &step, const std::function<void()> &press, bool atOnce)
{
    if (!atOnce) {
        if (!kt::clearPicture())
            return step + QStringLiteral(": the clipboard still holds a picture");
        // the program through with showing its windows
        if (!kt::xPing(m_control))
            return step + QStringLiteral(": the program does not answer");
    }
    const QRect looked(kt::xOuter(m_topLeft).topLeft(), kt::xOuter(m_bottomRight).bottomRight());
    kt::FramesWatch watch({m_topLeft, m_bottomRight});
    press();
    const xcb_window_t preview = kt::xWaitWindow(QStringLiteral("Vorschau"));
    if (!preview) {
        if (!qEnvironmentVariableIsEmpty("KF_KEEP"))
            kt::xGrabRoot(QRect(QPoint(0, 0), kt::xScreenSize())).save(QStringLiteral("/tmp/kf-wms-nopreview.png"));
        return step + QStringLiteral(": no preview%1; %2")
                          .arg(kt::xPointerGrabbed() ? " (another client holds the pointer grabbed)" : "",
                               kt::controlButtonFaults(m_control, {m_topLeft, m_bottomRight}).join(QLatin1String("; ")));
    }
    QImage picture;
    (void)QTest::qWaitFor([&] {
        return picture.loadFromData(kt::clipboard(QStringLiteral("image/png")), "PNG");
    }, kt::WaitTimeoutMs);
    if (!watch.waitHidden())
        return step + QStringLiteral(": the markers were not hidden");
    m_hidden = {watch.whenHidden(m_topLeft), watch.whenHidden(m_bottomRight)};
    const QRect rect(m_hidden[0].topLeft(), m_hidden[1].bottomRight());
    if (rect != looked)
        qInfo("%s: the frames moved after they were looked at, from %s to %s", qPrintable(step),
              qPrintable(rectText(looked)), qPrintable(rectText(rect)));
    const QImage expected = m_screen.copy(rect);
    const QString fault = picture.isNull() ? QStringLiteral("no picture on the clipboard") : differs(picture, expected);
    qInfo("%s: capture of %s %s", qPrintable(step), qPrintable(rectText(rect)),
          fault.isEmpty() ? "right" : qPrintable(QStringLiteral("wrong: ") + fault));
    if (fault.isEmpty())
        return QString();
    if (!qEnvironmentVariableIsEmpty("KF_KEEP")) {
        picture.save(QStringLiteral("/tmp/kf-wms-%1-%2.png").arg(m_wm, step.left(1)));
        expected.save(QStringLiteral("/tmp/kf-wms-%1-%2-expected.png").arg(m_wm, step.left(1)));
    }
    return QStringLiteral("%1: the capture of the frames' %2 is wrong: %3; %4")
        .arg(step, rectText(rect), fault, whereFrom(picture, m_screen, rect));
}

// "Zurück zur Aufnahme" from the preview of the last capture: the three
// windows back, the markers where the capture hid them, in front, and every
// button that shows taking its click. Empty when so.
QString TestBlackboxWms::back(const QString &step)
{
    const xcb_window_t preview = kt::xWaitWindow(QStringLiteral("Vorschau"));
    // Clicked once the window manager has maximized it and the program has
    // seen all of that: a click on the way lands elsewhere.
    if (preview && !previewSettled(preview))
        return step + QStringLiteral(": the preview does not come to rest maximized");
    if (preview)
        qInfo("%s: the preview %s", qPrintable(step),
              kt::xActiveWindow() == preview ? "is the active window" : "is not the active window");
    // "Zurück zur Aufnahme", the first item of "Datei"
    if (!preview || !kt::xClickMenuItem(preview, 18, 10, 1))
        return step + QStringLiteral(": \"Zurück zur Aufnahme\" could not be picked");
    // the bottom-right marker comes back last, in front
    if (!QTest::qWaitFor([&] {
            return kt::xViewable(m_control) && kt::xViewable(m_topLeft) && kt::xViewable(m_bottomRight);
        }, kt::WaitTimeoutMs))
        return step + QStringLiteral(": the three windows are not back");
    // the window manager through with them: the last shown, the
    // bottom-right marker, in front and active
    if (!QTest::qWaitFor([&] { return kt::xActiveWindow() == m_bottomRight; }, 5000))
        qInfo("%s: the bottom-right marker is not the active window", qPrintable(step));
    if (!QTest::qWaitFor([&] { return stackingFault().isEmpty(); }, kt::WaitTimeoutMs))
        return step + QStringLiteral(": ") + stackingFault();
    // every part of every button that shows takes a click: no invisible
    // border of a marker's frame over it. The markers themselves lie in
    // front, and cover a button where the window manager made them larger
    // (kwin_x11, i3); whether the buttons fit the client area
    // windowsAndButtons checks.
    QStringList covered;
    if (!QTest::qWaitFor([&] {
            covered = kt::buttonsUnderInvisibleBorders(m_control, {m_topLeft, m_bottomRight});
            return covered.isEmpty();
        }, kt::WaitTimeoutMs))
        return step + QStringLiteral(": ") + covered.join(QLatin1String("; "));
    // back where the capture hid them, to the pixel, whatever size the window manager allows them
    const auto bounds = [&] { return QList<QRect>{kt::xOuter(m_topLeft), kt::xOuter(m_bottomRight)}; };
    if (!QTest::qWaitFor([&] { return bounds() == m_hidden; }, kt::WaitTimeoutMs))
        return step + QStringLiteral(": the markers came back at %1 and %2, not at %3 and %4")
                          .arg(rectText(bounds()[0]), rectText(bounds()[1]), rectText(m_hidden[0]), rectText(m_hidden[1]));
    return QString();
}

// The program started, and Enter pressed as soon as its three windows show
// and "Vorschau" has the keyboard, as a user may: the first capture frames
// what the markers enclose, however the window manager is still settling
// them.
bool TestBlackboxWms::startAndCaptureAtOnce(QStringList &faults)
{
    if (!kt::clearPicture())
        return false;
    if (!startProgram())
        return false;
    faults << capture(QStringLiteral("1 right after start"), [] { kt::xKey(QStringLiteral("Return")); }, true);
    return true;
}

// Three captures in a row, the first right after start, then one after a
// marker was dragged: each the screen under the frames as they are then.
void TestBlackboxWms::capturesFollowTheFrames()
{
    QStringList faults;
    QVERIFY(startAndCaptureAtOnce(faults));
    const auto pressVorschau = [&] { kt::xPointAndClick(m_control, 100, 12); };
    for (const QString &step : {QStringLiteral("2 after \"Zurück zur Aufnahme\""),
                                QStringLiteral("3 after \"Zurück zur Aufnahme\" again")}) {
        faults << back(step);
        QVERIFY2(faults.last().isEmpty(), qPrintable(faults.join(QLatin1String("\n"))));
        faults << capture(step, pressVorschau);
    }
    // 4: the user drags the top-left marker up and left before the capture.
    const QString step = QStringLiteral("4 after \"Zurück zur Aufnahme\" and a marker dragged");
    faults << back(step);
    QVERIFY2(faults.last().isEmpty(), qPrintable(faults.join(QLatin1String("\n"))));
    const QRect before = kt::xOuter(m_topLeft);
    const QRect client = kt::xClient(m_topLeft);
    kt::xMove(m_topLeft, client.x() - 60, client.y() - 40);
    // a tiling window manager keeps it where it is
    (void)QTest::qWaitFor([&] { return kt::xOuter(m_topLeft) != before; }, 3000);
    qInfo("the marker dragged from %s to %s", qPrintable(rectText(before)), qPrintable(rectText(kt::xOuter(m_topLeft))));
    faults << capture(step, pressVorschau);
    faults.removeAll(QString());
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1String("\n"))));
    QVERIFY(m_program.running());
}

// Every caption of ours readable whole: the markers' titles as the window
// manager shows them on their title bars, read back from the screen; the
// texts on the controls within the room their widgets draw them in, by the
// widgets' own font metrics; and the boxes' titles, which the window manager
// shows beside its buttons.
void TestBlackboxWms::captionsWhole()
{
    QTemporaryDir dir;
    const QString labels = dir.filePath(QStringLiteral("labels"));
    QVERIFY(m_program.start({QStringLiteral("KACHELFANG_TEST_LABELS=") + labels}));
    m_control = kt::xWaitWindow(QStringLiteral("Screenshot"));
    m_topLeft = kt::xWaitWindow(QStringLiteral("Links oben"));
    m_bottomRight = kt::xWaitWindow(QStringLiteral("rechts unten"));
    QVERIFY(m_control && m_topLeft && m_bottomRight);
    // The control window, in front, out of the way of the markers' title bars
    // (under kwin_x11 it covers a corner of them where it was designed), as
    // a user moves it: once the program has placed it, or it would put it
    // back where it belongs.
    const auto framed = [](xcb_window_t w) { return kt::xFrameExtents(w).size() == 4 || kt::xFrameWindow(w) != kt::xClient(w); };
    QVERIFY(QTest::qWaitFor([&] {
        return framed(m_topLeft) && framed(m_bottomRight) && framed(m_control);
    }, kt::WaitTimeoutMs));
    QVERIFY(kt::xAtRest(m_control));
    const QRect control = kt::xClient(m_control);
    kt::xMove(m_control, control.x(), kt::xScreenSize().height() - 150);
    QVERIFY(QTest::qWaitFor([&] {
        return kt::xOuter(m_control).top() > kt::xOuter(m_bottomRight).bottom();
    }, kt::WaitTimeoutMs));
    QVERIFY(kt::xAtRest(m_control));

    QStringList faults;
    for (const auto &[title, window] : {std::pair{QStringLiteral("Links oben"), m_topLeft},
                                        std::pair{QStringLiteral("rechts unten"), m_bottomRight}}) {
        // drawn once the window manager has dealt with all of it
        QString shown;
        (void)QTest::qWaitFor([&] {
            return kt::readsWhole(shown = kt::xTitleShown(window), title);
        }, kt::WaitTimeoutMs);
        qInfo("%s: %s wide, its title bar %s reads \"%s\"", qPrintable(title), qPrintable(QString::number(kt::xOuter(window).width())),
              qPrintable(rectText(kt::xTitleBar(window))), qPrintable(shown));
        if (!kt::readsWhole(shown, title)) {
            faults << QStringLiteral("the title bar of \"%1\" reads \"%2\"").arg(title, shown);
            if (!qEnvironmentVariableIsEmpty("KF_KEEP"))
                kt::xGrabRoot(kt::xTitleBar(window)).save(QStringLiteral("/tmp/kf-wms-%1-title-%2.png").arg(m_wm, title.left(1)));
        }
    }

    // The boxes of the preview's commands: "Größe verändern" and, after the
    // save dialog is left with Escape, "Nicht gespeichert".
    QVERIFY(kt::xWaitKeyboard(m_control));
    kt::xKey(QStringLiteral("Return"));
    const xcb_window_t preview = kt::xWaitWindow(QStringLiteral("Vorschau"));
    QVERIFY(preview && previewSettled(preview));
    const auto box = [&](const QString &title, int menuX, int item, const QString &before) {
        if (!kt::xClickMenuItem(preview, menuX, 10, item))
            return QStringLiteral("the menu item for \"%1\" could not be picked").arg(title);
        if (!before.isEmpty()) {
            const xcb_window_t first = kt::xWaitWindow(before);
            if (!first || !kt::xWaitKeyboard(first))
                return QStringLiteral("no \"%1\"").arg(before);
            kt::xKey(QStringLiteral("Escape"));
        }
        const xcb_window_t w = kt::xWaitWindow(title);
        if (!w || !kt::xWaitKeyboard(w))
            return QStringLiteral("no box \"%1\"").arg(title);
        QString shown;
        (void)QTest::qWaitFor([&] { return kt::readsWhole(shown = kt::xTitleShown(w), title); }, kt::WaitTimeoutMs);
        qInfo("the box \"%s\": its title bar %s reads \"%s\"", qPrintable(title), qPrintable(rectText(kt::xTitleBar(w))),
              qPrintable(shown));
        if (!kt::readsWhole(shown, title) && !qEnvironmentVariableIsEmpty("KF_KEEP"))
            kt::xGrabRoot(kt::xTitleBar(w)).save(QStringLiteral("/tmp/kf-wms-%1-title-%2.png").arg(m_wm, title.left(1)));
        kt::xKey(QStringLiteral("Escape"));
        if (!QTest::qWaitFor([&] { return !kt::xViewable(w); }, kt::WaitTimeoutMs))
            return QStringLiteral("the box \"%1\" does not close").arg(title);
        return kt::readsWhole(shown, title) ? QString() : QStringLiteral("the title bar of the box \"%1\" reads \"%2\"").arg(title, shown);
    };
    faults << box(QStringLiteral("Vergrößern Verkleinern"), 70, 1, QString());
    QVERIFY(kt::xWaitKeyboard(preview));
    faults << box(m_title, 18, 3, QStringLiteral("Speichern unter"));
    faults.removeAll(QString());

    // Every text on our controls within its room, in every window shown.
    QVERIFY(kt::xPing(preview));
    const QList<kt::Label> reported = kt::labelsReported(labels);
    QStringList captions;
    for (const kt::Label &l : reported)
        if (l.window == QLatin1String("Screenshot") && l.kind == QLatin1String("button"))
            captions << l.text;
    captions.removeDuplicates();
    captions.sort();
    QCOMPARE(captions, (QStringList{QStringLiteral("?"), QStringLiteral("Markierungen"), QStringLiteral("Timer"),
                                    QStringLiteral("Vorschau")}));
    for (const QString &title : {QStringLiteral("Vorschau"), QStringLiteral("Vergrößern Verkleinern"), m_title})
        QVERIFY2(std::any_of(reported.begin(), reported.end(), [&](const kt::Label &l) { return l.window == title; }),
                 qPrintable(QStringLiteral("nothing reported of \"%1\"").arg(title)));
    faults << kt::labelsCut(reported);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
}

// Ten rounds of "Vorschau" and "Zurück zur Aufnahme": each time the markers
// come back where they were hidden, so after ten they are still where the
// first capture found them (i3, which announces no frames, once moved them
// by its frame each time).
void TestBlackboxWms::markersComeBackWhereTheyWere()
{
    QStringList faults;
    QVERIFY(startAndCaptureAtOnce(faults));
    QVERIFY2(faults.last().isEmpty(), qPrintable(faults.last()));
    const QList<QRect> first = m_hidden;
    for (int round = 2; round <= 10; ++round) {
        const QString step = QStringLiteral("%1 after \"Zurück zur Aufnahme\"").arg(round);
        const QString fault = back(step);
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
        faults << capture(step, [&] { kt::xPointAndClick(m_control, 100, 12); });
        QVERIFY2(faults.last().isEmpty(), qPrintable(faults.last()));
    }
    QCOMPARE(m_hidden, first);
    QVERIFY(m_program.running());
}

KF_TEST_MAIN(TestBlackboxWms)
#include "tst_blackbox_wms.moc"
