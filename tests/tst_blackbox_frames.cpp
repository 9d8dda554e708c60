// The built program under a window manager that answers late, one that is
// slow, and one that leaves, comes or is replaced: the windows keep their
// outer bounds, the program knows them, and a capture holds what the screen
// shows under the markers and nothing of ours.
#include "TestSupport.h"

#include <csignal>
#include <functional>
#include <memory>

namespace {

// What the screen shows where no window is: a pattern of our own on the root.
QRgb patternColor(int x, int y)
{
    return qRgb((x * 5) & 0xF8, (y * 3) & 0xF8, ((x + y) / 3) & 0xF8);
}

// Empty when the picture on the clipboard is the pattern in that rectangle of the screen.
QString compareClipboard(QRect rect)
{
    QImage img;
    if (!img.loadFromData(kt::clipboard(QStringLiteral("image/png")), "PNG"))
        return QStringLiteral("no PNG on the clipboard");
    if (img.size() != rect.size())
        return QStringLiteral("size %1x%2, expected %3x%4").arg(img.width()).arg(img.height()).arg(rect.width())
            .arg(rect.height());
    int wrong = 0;
    QPoint first;
    for (int y = 0; y < rect.height(); ++y)
        for (int x = 0; x < rect.width(); ++x)
            if ((img.pixel(x, y) & 0xFFFFFF) != (patternColor(rect.x() + x, rect.y() + y) & 0xFFFFFF) && !wrong++)
                first = QPoint(x, y);
    if (wrong)
        return QStringLiteral("%1 pixels differ, the first at %2,%3").arg(wrong).arg(first.x()).arg(first.y());
    return QString();
}

// Captures by the press, a click or a key on "Vorschau"; true once the
// picture is on the clipboard.
bool capture(const std::function<void()> &press)
{
    const auto offered = [] { return kt::clipboard(QStringLiteral("TARGETS")).contains("image/png"); };
    kt::putText(QStringLiteral("vorher"));
    if (!QTest::qWaitFor([&] { return !offered(); }, kt::WaitTimeoutMs))
        return false;
    press();
    return QTest::qWaitFor(offered, kt::WaitTimeoutMs);
}

std::function<void()> click(xcb_window_t control)
{
    return [control] { kt::xClick(control, 100, 12); };
}

// The three windows of a program, and their outer bounds as the design has them at start.
struct Windows {
    xcb_window_t control = 0, topLeft = 0, bottomRight = 0;
    static Windows find()
    {
        return {kt::xWaitWindow(QStringLiteral("Screenshot")), kt::xWaitWindow(QStringLiteral("Links oben")),
                kt::xWaitWindow(QStringLiteral("rechts unten"))};
    }
    bool found() const { return control && topLeft && bottomRight; }
    // Their bounds as read by xFrame (what the window manager announces) or xOnScreen.
    QList<QRect> bounds(QRect (*read)(xcb_window_t)) const { return {read(control), read(topLeft), read(bottomRight)}; }
    bool viewable() const { return kt::xViewable(control) && kt::xViewable(topLeft) && kt::xViewable(bottomRight); }
};
// (a marker wider where the window manager needs it for the title,
// desktop/TitleBars.h; as the program found it at start, with the window
// manager that runs when the tests begin)
QList<QRect> designedBounds()
{
    static const QList<QRect> bounds{QRect(314, 279, 211, 57), QRect(217, 252, kt::markerWidth(), 27),
                                     QRect(379, 334, kt::markerWidth(), 27)};
    return bounds;
}
// What the markers frame at their designed places.
QRect designedRegion()
{
    return QRect(designedBounds()[1].topLeft(), designedBounds()[2].bottomRight());
}

} // namespace

class TestBlackboxFrames : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void boundsWhenWindowManagerAnswersLate();
    void captureUnderSlowWindowManager();
    void windowManagerReplaced_data();
    void windowManagerReplaced();
    void windowManagerArrivesDuringPreview();
    void cleanupTestCase();

private:
    // A window manager of the test's own, once the first one has been replaced.
    bool startWindowManager(const QStringList &args = {});
    std::unique_ptr<QProcess> m_windowManager;
};

void TestBlackboxFrames::initTestCase()
{
    QImage pattern(1024, 768, QImage::Format_RGB32);
    for (int y = 0; y < pattern.height(); ++y)
        for (int x = 0; x < pattern.width(); ++x)
            pattern.setPixel(x, y, patternColor(x, y));
    kt::setRootPicture(pattern);
    designedBounds();
}

void TestBlackboxFrames::init()
{
    if (!kt::windowManagerRunning())
        QVERIFY(startWindowManager());
}

void TestBlackboxFrames::cleanupTestCase()
{
    m_windowManager.reset(); // QProcess ends it
}

bool TestBlackboxFrames::startWindowManager(const QStringList &args)
{
    auto wm = std::make_unique<QProcess>();
    wm->setStandardOutputFile(QProcess::nullDevice());
    wm->setStandardErrorFile(QProcess::nullDevice());
    wm->start(QStringLiteral("openbox"), args);
    if (!wm->waitForStarted())
        return false;
    const qint64 pid = wm->processId();
    m_windowManager = std::move(wm); // the one before, if ours, has gone
    // It names itself before it takes the screen over: asked too early, it
    // never hears the question, so ask until it answers.
    return QTest::qWaitFor([pid] {
        return kt::windowManagerPid() == pid && kt::windowManagerRunning() && kt::windowManagerSynced(200);
    }, kt::WaitTimeoutMs);
}

void TestBlackboxFrames::boundsWhenWindowManagerAnswersLate()
{
    const qint64 wm = kt::windowManagerPid();
    QVERIFY2(wm > 0, "openbox announces its process");
    kt::Program program;
    {
        kt::StoppedWindowManager stopped(wm);
        QVERIFY(program.start());
        // The control window is created last, after the program has given up
        // waiting for the frame; nothing is mapped while the window manager sleeps.
        QVERIFY(kt::xWaitWindow(QStringLiteral("Screenshot"), kt::WaitTimeoutMs, false));
        QVERIFY(kt::xFindWindows(QStringLiteral("Links oben")).isEmpty());
    }
    const xcb_window_t control = kt::xWaitWindow(QStringLiteral("Screenshot"));
    const xcb_window_t topLeft = kt::xWaitWindow(QStringLiteral("Links oben"));
    const xcb_window_t bottomRight = kt::xWaitWindow(QStringLiteral("rechts unten"));
    QVERIFY(control && topLeft && bottomRight);
    QTRY_COMPARE_WITH_TIMEOUT(kt::xFrame(control), QRect(314, 279, 211, 57), kt::WaitTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(kt::xFrame(topLeft), QRect(217, 252, kt::markerWidth(), 27), kt::WaitTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(kt::xFrame(bottomRight), QRect(379, 334, kt::markerWidth(), 27), kt::WaitTimeoutMs);

    // "Markierungen" moves the markers from where the program knows them.
    QTRY_COMPARE_WITH_TIMEOUT(kt::xActiveWindow(), control, kt::WaitTimeoutMs);
    kt::xClick(control, 10, 10);
    const xcb_window_t box = kt::xWaitWindow(QStringLiteral("kachelfang"));
    QVERIFY2(box, "the placement message");
    // in front of the three stay-on-top windows
    const auto inFront = [&] {
        const QList<xcb_window_t> stack = kt::xStacking();
        return stack.indexOf(box) > stack.indexOf(control) && stack.indexOf(box) > stack.indexOf(topLeft)
               && stack.indexOf(box) > stack.indexOf(bottomRight);
    };
    QTRY_VERIFY_WITH_TIMEOUT(inFront(), kt::WaitTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(kt::xFrame(topLeft).topLeft(), QPoint(167, 202), kt::WaitTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(kt::xFrame(bottomRight).topLeft(), QPoint(429, 384), kt::WaitTimeoutMs);
    kt::xKey(QStringLiteral("Return"));
    QTRY_VERIFY_WITH_TIMEOUT(kt::xFindWindows(QStringLiteral("kachelfang")).isEmpty(), kt::WaitTimeoutMs);

    // The preview, hidden all along, learnt the frame too: restored from
    // maximized it takes its designed bounds.
    kt::xClick(control, 100, 12); // "Vorschau"
    const xcb_window_t preview = kt::xWaitWindow(QStringLiteral("Vorschau"));
    QVERIFY(preview);
    QTRY_VERIFY_WITH_TIMEOUT(kt::xFrame(preview).width() > 544, kt::WaitTimeoutMs);
    kt::xRestore(preview);
    QTRY_COMPARE_WITH_TIMEOUT(kt::xFrame(preview), QRect(148, 171, 544, 374), kt::WaitTimeoutMs);
    QVERIFY(program.running());
}

// Hidden for the capture, the windows leave the screen only when the window
// manager has taken their frames away: the capture waits for that.
void TestBlackboxFrames::captureUnderSlowWindowManager()
{
    kt::Program program;
    QVERIFY(program.start());
    const Windows w = Windows::find();
    QVERIFY(w.found());
    QTRY_COMPARE_WITH_TIMEOUT(w.bounds(kt::xFrame), designedBounds(), kt::WaitTimeoutMs);
    const qint64 wm = kt::windowManagerPid();
    QVERIFY(wm > 0);
    for (int i = 0; i < 3; ++i) {
        // A key, as the window manager holds a click on a window until it
        // has seen it. "Vorschau" has the focus in the control window, which
        // gets it by a click below the buttons.
        kt::xClick(w.control, 100, 29);
        QVERIFY(kt::xWaitKeyboard(w.control));
        {
            kt::SlowWindowManager slow(wm);
            QVERIFY(capture([] { kt::xKey(QStringLiteral("Return")); }));
            QCOMPARE(compareClipboard(designedRegion()), QString());
        }
        // "Zurück zur Aufnahme" by the preview's close button
        const xcb_window_t preview = kt::xWaitWindow(QStringLiteral("Vorschau"));
        QVERIFY(preview);
        kt::xRequestClose(preview);
        QTRY_VERIFY_WITH_TIMEOUT(w.viewable(), kt::WaitTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(w.bounds(kt::xFrame), designedBounds(), kt::WaitTimeoutMs);
    }
    QVERIFY(program.running());
}

void TestBlackboxFrames::windowManagerReplaced_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("openbox --replace") << "replace";
    QTest::newRow("ended, then started again") << "end";
    QTest::newRow("killed, then started again") << "kill";
}

// A window manager that comes, goes or is replaced while the markers are
// placed leaves every window at its outer bounds, and the capture frames them.
void TestBlackboxFrames::windowManagerReplaced()
{
    QFETCH(QString, how);
    kt::Program program;
    QVERIFY(program.start());
    const Windows w = Windows::find();
    QVERIFY(w.found());
    QTRY_COMPARE_WITH_TIMEOUT(w.bounds(kt::xOnScreen), designedBounds(), kt::WaitTimeoutMs);
    const qint64 before = kt::windowManagerPid();
    QVERIFY(before > 0);
    if (how == QLatin1String("replace")) {
        QVERIFY(startWindowManager({QStringLiteral("--replace")}));
    } else {
        kt::signalWindowManager(before, how == QLatin1String("kill") ? SIGKILL : SIGTERM);
        QVERIFY(QTest::qWaitFor([] { return !kt::windowManagerRunning(); }, kt::WaitTimeoutMs));
        // With none, nothing frames the windows: each fills its outer bounds itself.
        QTRY_COMPARE_WITH_TIMEOUT(w.bounds(kt::xOnScreen), designedBounds(), kt::WaitTimeoutMs);
        QVERIFY(capture(click(w.control)));
        QCOMPARE(compareClipboard(designedRegion()), QString());
        const xcb_window_t preview = kt::xWaitWindow(QStringLiteral("Vorschau"));
        QVERIFY(preview);
        // Nothing maximizes it but the program itself.
        QTRY_COMPARE_WITH_TIMEOUT(kt::xOnScreen(preview), QRect(0, 0, 1024, 768), kt::WaitTimeoutMs);
        kt::xClick(preview, 18, 10); // "Datei"
        QVERIFY(QTest::qWaitFor([] { return !kt::xPopups().isEmpty(); }, kt::WaitTimeoutMs));
        kt::xKey(QStringLiteral("Down"));
        kt::xKey(QStringLiteral("Return")); // "Zurück zur Aufnahme"
        QTRY_VERIFY_WITH_TIMEOUT(w.viewable(), kt::WaitTimeoutMs);
        QVERIFY(startWindowManager());
    }
    QVERIFY(kt::windowManagerPid() != before);
    QTRY_COMPARE_WITH_TIMEOUT(w.bounds(kt::xFrame), designedBounds(), kt::WaitTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(w.bounds(kt::xOnScreen), designedBounds(), kt::WaitTimeoutMs);
    QVERIFY(capture(click(w.control)));
    QCOMPARE(compareClipboard(designedRegion()), QString());
    QVERIFY(program.running());
}

// No window manager while the preview is up, then one comes: back from the
// preview, the windows come back at their outer bounds.
void TestBlackboxFrames::windowManagerArrivesDuringPreview()
{
    kt::Program program;
    QVERIFY(program.start());
    const Windows w = Windows::find();
    QVERIFY(w.found());
    QTRY_COMPARE_WITH_TIMEOUT(w.bounds(kt::xFrame), designedBounds(), kt::WaitTimeoutMs);
    const qint64 wm = kt::windowManagerPid();
    QVERIFY(wm > 0);
    kt::signalWindowManager(wm, SIGTERM);
    QVERIFY(QTest::qWaitFor([] { return !kt::windowManagerRunning(); }, kt::WaitTimeoutMs));
    QVERIFY(capture(click(w.control)));
    const xcb_window_t preview = kt::xWaitWindow(QStringLiteral("Vorschau"));
    QVERIFY(preview);
    QTRY_COMPARE_WITH_TIMEOUT(kt::xOnScreen(preview), QRect(0, 0, 1024, 768), kt::WaitTimeoutMs);
    QVERIFY(startWindowManager());
    // It maximizes the preview in its own way.
    QTRY_COMPARE_WITH_TIMEOUT(kt::xFrame(preview), QRect(0, 0, 1024, 768), kt::WaitTimeoutMs);
    kt::xRequestClose(preview); // "Zurück zur Aufnahme"
    QTRY_VERIFY_WITH_TIMEOUT(w.viewable(), kt::WaitTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(w.bounds(kt::xFrame), designedBounds(), kt::WaitTimeoutMs);
    QVERIFY(capture(click(w.control)));
    QCOMPARE(compareClipboard(designedRegion()), QString());
}

KF_TEST_MAIN(TestBlackboxFrames)
#include "tst_blackbox_frames.moc"
