// The built program on the Wayland desktops as users have them: GNOME
// (scripts/with-gnome.sh) and KDE Plasma (scripts/with-kde.sh), at scale 1 and
// 2. The program lives on XWayland and reaches the screen through the desktop
// portal. The yardstick is the portal's own picture of the whole screen,
// taken by scripts/session-tool.py; the desktop shows a pattern: GNOME as its
// wallpaper, KDE (KWin alone draws none) in a desktop window of ours.
#include "TestSupport.h"
#include "base/Fd.h"

#include <QDateTime>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cmath>
#include <memory>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

bool gnome()
{
    return qEnvironmentVariable("XDG_CURRENT_DESKTOP").contains(QLatin1String("GNOME"));
}

// scripts/session-tool.py, in the session; its exit code in *code.
QString tool(const QStringList &args, int timeoutMs = 60000, int *code = nullptr)
{
    return kt::run(QStringLiteral("python3"), QStringList{qEnvironmentVariable("KF_SESSION_TOOL")} + args, timeoutMs,
                   code);
}

// The whole screen, in the compositor's physical pixels.
QImage screenshot()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("screen.png"));
    int code = -1;
    tool({QStringLiteral("screenshot"), file}, 60000, &code);
    return code == 0 ? QImage(file) : QImage();
}

// The physical pixels of a rectangle of the X screen: its edges scaled and
// rounded, as the compositor maps them.
QImage crop(const QImage &full, const QRect &r)
{
    const QSize logical = kt::xScreenSize();
    const qreal sx = qreal(full.width()) / logical.width(), sy = qreal(full.height()) / logical.height();
    const int left = int(std::lround(r.x() * sx)), top = int(std::lround(r.y() * sy));
    return full.copy(left, top, int(std::lround((r.x() + r.width()) * sx)) - left,
                     int(std::lround((r.y() + r.height()) * sy)) - top);
}

// Empty when the pictures are alike, the pixels in `ignored` left aside.
QString differs(const QImage &picture, const QImage &expected, const QRect &ignored = QRect())
{
    if (picture.isNull())
        return QStringLiteral("no picture");
    if (picture.size() != expected.size())
        return QStringLiteral("size %1x%2, not %3x%4")
            .arg(picture.width()).arg(picture.height()).arg(expected.width()).arg(expected.height());
    int wrong = 0;
    QPoint first;
    for (int y = 0; y < expected.height(); ++y)
        for (int x = 0; x < expected.width(); ++x)
            if (((picture.pixel(x, y) ^ expected.pixel(x, y)) & 0xFFFFFF) && !ignored.contains(x, y)) {
                if (!wrong++)
                    first = QPoint(x, y);
            }
    if (!wrong)
        return QString();
    return QStringLiteral("%1 pixels differ, the first at %2,%3: %4, not %5")
        .arg(wrong).arg(first.x()).arg(first.y())
        .arg(picture.pixel(first) & 0xFFFFFF, 6, 16, QLatin1Char('0'))
        .arg(expected.pixel(first) & 0xFFFFFF, 6, 16, QLatin1Char('0'));
}

bool uniform(const QImage &picture)
{
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            if ((picture.pixel(x, y) ^ picture.pixel(0, 0)) & 0xFFFFFF)
                return false;
    return true;
}

// Watches the session bus for the shell's question whether programs may take
// screenshots (the portal's access dialog).
class Questions {
public:
    Questions()
    {
        m_monitor.start(QStringLiteral("dbus-monitor"),
                        {"--session", "type='method_call',interface='org.freedesktop.impl.portal.Access',member='AccessDialog'"});
        m_monitor.waitForStarted();
        // listening once it has said hello to the bus
        (void)QTest::qWaitFor([&] {
            return m_monitor.bytesAvailable() > 0 || m_monitor.state() != QProcess::Running;
        }, kt::WaitTimeoutMs);
    }
    ~Questions()
    {
        m_monitor.kill();
        m_monitor.waitForFinished();
    }
    int asked()
    {
        m_seen += QString::fromUtf8(m_monitor.readAllStandardOutput());
        return int(m_seen.count(QLatin1String("member=AccessDialog")));
    }
    // Whether the desktop shows the question asked last and takes the keys for
    // it; asked, it may come a moment later, and keys before that go to the
    // program. GNOME 43's shell shows it itself and offers the question's
    // request on the bus while it is open; GNOME 48's portal shows it in a
    // window of its own, which takes the input focus from the program's.
    bool shown(kt::Program &program)
    {
        asked();
        const QString shell = QDBusConnection::sessionBus().interface()->serviceOwner(QStringLiteral("org.gnome.Shell"));
        const QRegularExpression call(QStringLiteral("destination=(\\S+) .*member=AccessDialog\\n\\s*object path \"([^\"]+)\""));
        QString to, handle;
        for (const QRegularExpressionMatch &m : call.globalMatch(m_seen)) {
            to = m.captured(1);
            handle = m.captured(2);
        }
        if (handle.isEmpty())
            return false;
        if (to != shell) {
            const xcb_window_t focus = kt::xFocus();
            return focus > XCB_INPUT_FOCUS_POINTER_ROOT
                   && kt::xCardinals(focus, "_NET_WM_PID").value(0) != uint32_t(program.process().processId());
        }
        const QDBusMessage reply = QDBusConnection::sessionBus().call(
            QDBusMessage::createMethodCall(shell, handle, QStringLiteral("org.freedesktop.DBus.Introspectable"),
                                           QStringLiteral("Introspect")));
        return reply.type() == QDBusMessage::ReplyMessage
               && reply.arguments().value(0).toString().contains(QLatin1String("org.freedesktop.impl.portal.Request"));
    }

private:
    QProcess m_monitor;
    QString m_seen;
};

QString storedPermission()
{
    return tool({QStringLiteral("permission"), QStringLiteral("get")}).trimmed();
}

void setPermission(const QString &answer)
{
    tool({QStringLiteral("permission"), answer});
}

// Keys pressed in the shell, where its own dialogs take them.
void shellKeys(const QStringList &keys)
{
    tool(QStringList{QStringLiteral("key")} + keys);
}

// KWin's real pointer, the one KWin draws (xdotool moves only XWayland's),
// moved through tests/support/kwin_pointer.c: KWin offers that tool its
// fake-input protocol once a launcher of the tool asks for it.
class KWinPointer {
public:
    ~KWinPointer()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(kt::WaitTimeoutMs))
            m_process.kill();
    }

    bool start()
    {
        const QString tool = QFileInfo(QDir(QCoreApplication::applicationDirPath())
                                           .filePath(QStringLiteral("kachelfang-test-pointer"))).canonicalFilePath();
        const QDir applications(QDir::home().filePath(QStringLiteral(".local/share/applications")));
        QFile launcher(applications.filePath(QStringLiteral("kachelfang-test-pointer.desktop")));
        if (tool.isEmpty() || !applications.mkpath(QStringLiteral(".")) || !launcher.open(QIODevice::WriteOnly))
            return false;
        launcher.write("[Desktop Entry]\nType=Application\nName=Kachelfang-Testzeiger\nExec=" + QFile::encodeName(tool)
                       + "\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n");
        launcher.close();
        // KWin reads new launchers at most every 1.5 s; until then it does not
        // offer the protocol, and the tool ends at once.
        return QTest::qWaitFor([&] {
            m_process.start(tool, QStringList());
            if (!m_process.waitForStarted(kt::WaitTimeoutMs))
                return false;
            (void)QTest::qWaitFor([&] {
                return m_process.canReadLine() || m_process.state() != QProcess::Running;
            }, kt::WaitTimeoutMs);
            if (m_process.readLine().trimmed() == "ready")
                return true;
            m_process.waitForFinished(kt::WaitTimeoutMs);
            m_errors = QString::fromLocal8Bit(m_process.readAllStandardError());
            return false;
        }, kt::WaitTimeoutMs);
    }
    QString errors() const { return m_errors; }

    // Moves it; false when the tool does not say that KWin has.
    bool moveTo(QPoint at)
    {
        m_process.write(QStringLiteral("%1 %2\n").arg(at.x()).arg(at.y()).toUtf8());
        return QTest::qWaitFor([&] {
            return m_process.canReadLine() || m_process.state() != QProcess::Running;
        }, kt::WaitTimeoutMs)
               && m_process.readLine().trimmed() == "ok";
    }
    // Moves it over an X window, and waits until KWin has shown XWayland the
    // pointer there: then it is there for every client. (By way of the pixel
    // beside: a pointer that does not move tells XWayland nothing.)
    bool moveOverX(QPoint at)
    {
        const QPoint beside = at + (at.x() > 0 ? QPoint(-1, 0) : QPoint(1, 0));
        return moveTo(beside) && moveTo(at) && QTest::qWaitFor([&] { return kt::xPointer() == at; }, kt::WaitTimeoutMs);
    }

private:
    QProcess m_process;
    QString m_errors;
};

// Every file and folder made below these folders while it watches.
class Creations {
public:
    explicit Creations(const QStringList &roots) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        for (const QString &root : roots) {
            watch(root);
            QDirIterator folders(root, QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                 QDirIterator::Subdirectories);
            while (folders.hasNext())
                watch(folders.next());
        }
    }
    bool watching() const { return m_fd.valid() && !m_folders.isEmpty(); }

    QStringList made()
    {
        alignas(inotify_event) char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(m_fd.get(), buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + e->len);
                if (e->mask & IN_Q_OVERFLOW)
                    m_made << QStringLiteral("(more than inotify keeps)");
                if (!(e->mask & (IN_CREATE | IN_MOVED_TO)))
                    continue;
                const QString path = QDir(m_folders.value(e->wd)).filePath(QFile::decodeName(e->name));
                m_made << path;
                if (e->mask & IN_ISDIR)
                    watch(path);
            }
        }
        return m_made;
    }

private:
    void watch(const QString &folder)
    {
        const int wd = inotify_add_watch(m_fd.get(), QFile::encodeName(folder).constData(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
        if (wd >= 0)
            m_folders.insert(wd, folder);
    }

    Fd m_fd;
    QHash<int, QString> m_folders;
    QStringList m_made;
};

// Pictures of a user's, named as KDE's portal names its pictures, one for
// each of the next seconds: their names and contents.
QMap<QString, QByteArray> plantScreenshots(int seconds)
{
    QMap<QString, QByteArray> planted;
    const QDir pictures(QDir::home().filePath(QStringLiteral("Pictures")));
    const QDateTime now = QDateTime::currentDateTime();
    for (int i = 0; i <= seconds; ++i) {
        const QString file = pictures.filePath(QStringLiteral("Screenshot_%1.png").arg(now.addSecs(i).toString(QStringLiteral("yyyyMMdd_HHmmss"))));
        QImage mine = kt::pattern(QSize(8, 8));
        mine.setPixel(0, 0, qRgb(i, 255 - i, 7));
        if (!mine.save(file, "PNG"))
            return {};
        QFile read(file);
        read.open(QIODevice::ReadOnly);
        planted.insert(file, read.readAll());
    }
    return planted;
}

} // namespace

class TestDesktops : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void capturesEqualTheWallpaper();
    void previewPaintedWholeAfterTimer();
    void markersPaintedWhole();
    void noPictureFileLeftBehind();
    void waylandProgramPastesThePicture();
    void controlsVisibleAndClickable();
    void captionsWhole();
    void permission_data();
    void permission();
    void pointerInTheFrames_data();
    void pointerInTheFrames();
    void cleanup();

private:
    bool start(const QStringList &env = {}, const QString &program = kt::Program::path(), bool answered = true);
    QList<QPoint> desktopPoints(const QRect &rect) const;
    QString captureUnderPointer(const QString &step, bool byKey, const QImage &screen, QPoint pointer, bool withPointer);
    QRect frames() const;
    QString scene() const;
    bool pointTo(xcb_window_t window, int x, int y);
    bool click(xcb_window_t window, int x, int y);
    bool clickMenuItem(xcb_window_t window, int x, int y, int item);
    QRect pointerIn(const QRect &rect) const;
    QString capture(const QString &step, bool byKey, bool atOnce = false);
    QString back();

    QSize m_size;
    QImage m_screen; // the desktop with no window of ours on it
    std::unique_ptr<kt::Background> m_background;
    std::unique_ptr<KWinPointer> m_pointer; // in KDE
    QPoint m_corner; // where the pointer rests between the tests
    QPoint m_pointerAt; // where it was put last
    std::unique_ptr<kt::Program> m_program;
    xcb_window_t m_control = 0, m_topLeft = 0, m_bottomRight = 0;
};

void TestDesktops::initTestCase()
{
    const QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
    if (desktop != QLatin1String("GNOME") && desktop != QLatin1String("KDE"))
        QFAIL("not in a GNOME or KDE session: run under scripts/with-gnome.sh or scripts/with-kde.sh");
    QVERIFY2(!qEnvironmentVariableIsEmpty("KF_SESSION_TOOL"), "no session tool");
    m_size = kt::xScreenSize();
    const QImage wallpaper = kt::pattern(m_size);
    if (gnome()) {
        // The yardstick needs the portal's leave.
        setPermission(QStringLiteral("yes"));
        const QString file = QDir::home().filePath(QStringLiteral(".local/share/kachelfang-muster.png"));
        QVERIFY(QDir().mkpath(QFileInfo(file).path()));
        QVERIFY(wallpaper.save(file));
        for (const char *key : {"picture-uri", "picture-uri-dark"})
            kt::run(QStringLiteral("gsettings"), {"set", "org.gnome.desktop.background", key,
                                                 QStringLiteral("file://") + file});
        kt::run(QStringLiteral("gsettings"), {"set", "org.gnome.desktop.background", "picture-options", "stretched"});
    } else {
        // The pattern in a desktop window of ours. It never takes the focus,
        // as a desktop shows no more than its picture: KWin holds its pointer
        // still for the active window while XWayland asks it to (XWayland does
        // after xdotool warped its own pointer), and that must not be this
        // one, which lies under the pointer wherever it goes.
        m_background = std::make_unique<kt::Background>(wallpaper, kt::Background::NeverFocused);
        m_background->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_background.get()));
        // KWin's pointer starts in the middle of the screen, which the frames
        // may take in, and the portal draws it into its pictures (at scale 2
        // not twice to the same pixels): it rests in the far corner instead.
        m_pointer = std::make_unique<KWinPointer>();
        QVERIFY2(m_pointer->start(), qPrintable(QStringLiteral("KWin does not let the pointer tool in: ") + m_pointer->errors()));
        m_corner = m_pointerAt = QPoint(m_size.width() - 1, m_size.height() - 1);
        QVERIFY(m_pointer->moveOverX(m_corner));
    }
    // Shown once the portal's picture shows it around the markers.
    const QRect middle(m_size.width() / 8, m_size.height() / 8, m_size.width() / 4, m_size.height() / 4);
    QElapsedTimer clock;
    clock.start();
    QString fault = QStringLiteral("no picture");
    while (clock.elapsed() < 30000) {
        m_screen = screenshot();
        // Where the compositor scales X windows up, their pixels are its own blend.
        const bool physical = m_screen.size() == m_size;
        fault = m_screen.isNull() ? QStringLiteral("the portal gives no picture")
                : physical        ? differs(m_screen.copy(middle), wallpaper.copy(middle))
                : uniform(crop(m_screen, middle)) ? QStringLiteral("one colour") : QString();
        if (fault.isEmpty())
            break;
    }
    qInfo("%s: X screen %dx%d, the portal's picture %dx%d", qPrintable(desktop), m_size.width(), m_size.height(),
          m_screen.width(), m_screen.height());
    if (!qEnvironmentVariableIsEmpty("KF_KEEP"))
        m_screen.save(QStringLiteral("/tmp/kf-desktop-screen.png"));
    QVERIFY2(fault.isEmpty(), qPrintable(QStringLiteral("the desktop does not show the pattern: ") + fault));
}

void TestDesktops::cleanup()
{
    m_program.reset();
    kt::xReleaseKeys();
    if (m_pointer && m_pointerAt != m_corner) {
        m_pointerAt = m_corner;
        m_pointer->moveOverX(m_corner);
    }
    // a question of the shell left open by a test
    if (gnome())
        shellKeys({QStringLiteral("Escape")});
}

// Started, and its three windows shown; answered: and the program through
// with all that came back.
bool TestDesktops::start(const QStringList &env, const QString &program, bool answered)
{
    m_program = std::make_unique<kt::Program>(program);
    if (!m_program->start(env))
        return false;
    m_control = kt::xWaitWindow(QStringLiteral("Screenshot"));
    m_topLeft = kt::xWaitWindow(QStringLiteral("Links oben"));
    m_bottomRight = kt::xWaitWindow(QStringLiteral("rechts unten"));
    return m_control && m_topLeft && m_bottomRight && (!answered || kt::xPing(m_control));
}

// KDE's portal draws the pointer into its pictures, and not always alike (at
// scale 2 its edge one step of 255 apart from one picture to the next): where
// it is in the region (over "Vorschau" once it has clicked it), it is left
// out. Its area within the region's picture, in physical pixels; none on GNOME.
QRect TestDesktops::pointerIn(const QRect &rect) const
{
    if (gnome())
        return QRect();
    const QRect pointer = QRect(m_pointerAt - QPoint(8, 8), QSize(48, 48)) & rect; // its shadow included
    if (pointer.isEmpty())
        return QRect();
    const qreal sx = qreal(m_screen.width()) / m_size.width(), sy = qreal(m_screen.height()) / m_size.height();
    const QPoint at = pointer.topLeft() - rect.topLeft();
    return QRect(int(std::floor(at.x() * sx)), int(std::floor(at.y() * sy)), int(std::ceil(pointer.width() * sx)),
                 int(std::ceil(pointer.height() * sy)));
}

// The pointer that the user has, over x,y of a window's client area as the
// window lies once the program and KWin are through placing it (KWin may
// first keep a new window where it was put with a guessed frame). In KDE that
// is KWin's own: KWin tells XWayland where its pointer is whenever what lies
// under it changes (as the preview hides, say), late at times, and a pointer
// that xdotool moved in XWayland alone goes back there, its click with it.
// Elsewhere xdotool moves it as it clicks.
bool TestDesktops::pointTo(xcb_window_t window, int x, int y)
{
    if (!m_pointer)
        return true;
    if (!kt::xAtRest(window))
        return false;
    m_pointerAt = kt::xClient(window).topLeft() + QPoint(x, y);
    return m_pointer->moveOverX(m_pointerAt);
}

// False when the pointer does not come there.
bool TestDesktops::click(xcb_window_t window, int x, int y)
{
    if (!m_pointer) {
        kt::xPointAndClick(window, x, y);
        return true;
    }
    if (!pointTo(window, x, y))
        return false;
    kt::run(QStringLiteral("xdotool"), {QStringLiteral("click"), QStringLiteral("1")});
    return true;
}

bool TestDesktops::clickMenuItem(xcb_window_t window, int x, int y, int item)
{
    return pointTo(window, x, y) && kt::xClickMenuItem(window, x, y, item);
}

// Our windows from the bottom up and the pointer: for a fault's message.
QString TestDesktops::scene() const
{
    const QList<std::pair<xcb_window_t, QString>> ours{{m_control, QStringLiteral("the control window")},
                                                       {m_topLeft, QStringLiteral("the top-left marker")},
                                                       {m_bottomRight, QStringLiteral("the bottom-right marker")}};
    QStringList order;
    for (xcb_window_t w : kt::xStacking())
        for (const auto &[window, name] : ours)
            if (w == window)
                order << QStringLiteral("%1 0x%2 at %3%4").arg(name).arg(w, 0, 16).arg(kt::rectText(kt::xOuter(w)))
                             .arg(kt::xViewable(w) ? QString() : QStringLiteral(" (not viewable)"));
    const QPoint pointer = kt::xPointer();
    return QStringLiteral("from the bottom up: %1; the pointer at %2,%3%4")
        .arg(order.join(QLatin1String(", "))).arg(pointer.x()).arg(pointer.y())
        .arg(m_pointer ? QStringLiteral(" (KWin's put at %1,%2)").arg(m_pointerAt.x()).arg(m_pointerAt.y()) : QString());
}

QRect TestDesktops::frames() const
{
    return QRect(kt::xOuter(m_topLeft).topLeft(), kt::xOuter(m_bottomRight).bottomRight());
}

// One capture, by Enter on the control window or a click on "Vorschau",
// compared with the desktop under the frames as they were when the program
// hid them, the last the user saw of them; at once: the clipboard already
// cleared, and Enter pressed as soon as "Vorschau" has the keyboard. Empty
// when right.
QString TestDesktops::capture(const QString &step, bool byKey, bool atOnce)
{
    if (!atOnce) {
        if (!kt::clearPicture())
            return step + QStringLiteral(": the clipboard still holds a picture");
    }
    const QRect looked = frames();
    kt::FramesWatch watch({m_topLeft, m_bottomRight});
    QElapsedTimer clock;
    if (byKey) {
        if (!kt::xWaitKeyboard(m_control))
            return step + QStringLiteral(": the control window does not get the keyboard");
        clock.start();
        kt::xKey(QStringLiteral("Return"));
    } else {
        clock.start();
        if (!click(m_control, 100, 12))
            return step + QStringLiteral(": the pointer does not come over \"Vorschau\"; ") + scene();
    }
    if (!kt::xWaitWindow(QStringLiteral("Vorschau"), 30000))
        return step + QStringLiteral(": no preview within 30 s (active window 0x%1, input focus 0x%2%3); %4; %5")
                          .arg(kt::xActiveWindow(), 0, 16).arg(kt::xFocus(), 0, 16)
                          .arg(kt::xPointerGrabbed() ? QStringLiteral(", another client holds the pointer") : QString())
                          .arg(kt::controlButtonFaults(m_control, {m_topLeft, m_bottomRight}).join(QLatin1String("; ")),
                               scene());
    const qint64 previewAfter = clock.elapsed();
    QImage picture;
    (void)QTest::qWaitFor([&] {
        return picture.loadFromData(kt::clipboard(QStringLiteral("image/png")), "PNG");
    }, kt::WaitTimeoutMs);
    if (!watch.waitHidden())
        return step + QStringLiteral(": the markers were not hidden");
    const QRect rect(watch.whenHidden(m_topLeft).topLeft(), watch.whenHidden(m_bottomRight).bottomRight());
    if (rect != looked)
        qInfo("%s: the frames moved after they were looked at, from %s to %s", qPrintable(step),
              qPrintable(kt::rectText(looked)), qPrintable(kt::rectText(rect)));
    const QString fault = differs(picture, crop(m_screen, rect), pointerIn(rect));
    qInfo("%s: capture of the frames' %s (%dx%d on the clipboard, the preview after %lld ms): %s", qPrintable(step),
          qPrintable(kt::rectText(rect)), picture.width(), picture.height(), previewAfter,
          fault.isEmpty() ? "right" : qPrintable(fault));
    if (!fault.isEmpty() && !qEnvironmentVariableIsEmpty("KF_KEEP")) {
        picture.save(QStringLiteral("/tmp/kf-desktop-%1.png").arg(step.left(1)));
        crop(m_screen, rect).save(QStringLiteral("/tmp/kf-desktop-%1-expected.png").arg(step.left(1)));
    }
    return fault.isEmpty() ? QString() : QStringLiteral("%1: the capture of %2 is wrong: %3").arg(step, kt::rectText(rect), fault);
}

// "Zurück zur Aufnahme", the first item of the preview's "Datei".
QString TestDesktops::back()
{
    const xcb_window_t preview = kt::xWaitWindow(QStringLiteral("Vorschau"));
    if (!preview || !kt::xMaximizedAtRest(preview) || !clickMenuItem(preview, 18, 10, 1))
        return QStringLiteral("\"Zurück zur Aufnahme\" could not be picked");
    if (!QTest::qWaitFor([&] {
            return kt::xViewable(m_control) && kt::xViewable(m_topLeft) && kt::xViewable(m_bottomRight);
        }, kt::WaitTimeoutMs))
        return QStringLiteral("the three windows are not back");
    // the window manager through with them: the last shown, the bottom-right
    // marker, in front and active
    if (!QTest::qWaitFor([&] { return kt::xActiveWindow() == m_bottomRight; }, 5000))
        qInfo("after \"Zurück zur Aufnahme\" the bottom-right marker is not the active window");
    // every part of a button that shows takes a click: no invisible border
    // of a marker's frame over it (a marker itself may lie in front)
    QStringList covered;
    if (!QTest::qWaitFor([&] {
            covered = kt::buttonsUnderInvisibleBorders(m_control, {m_topLeft, m_bottomRight});
            return covered.isEmpty();
        }, kt::WaitTimeoutMs))
        return covered.join(QLatin1String("; "));
    kt::xPing(m_control);
    return QString();
}

// Five captures in a row after a fresh start, each of what the frames enclose.
void TestDesktops::capturesEqualTheWallpaper()
{
    if (gnome())
        setPermission(QStringLiteral("yes"));
    // The first right after start, as soon as the windows show.
    QVERIFY(kt::clearPicture());
    QVERIFY(start({}, kt::Program::path(), false));
    QStringList faults;
    for (int i = 1; i <= 5; ++i) {
        if (i > 1) {
            const QString fault = back();
            QVERIFY2(fault.isEmpty(), qPrintable(faults.join(QLatin1Char('\n')) + QLatin1Char('\n') + fault));
        }
        faults << capture(QString::number(i), i == 1, i == 1);
    }
    faults.removeAll(QString());
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
}

// After the countdown the preview shows its picture and its red, nowhere the
// black of a window not painted.
void TestDesktops::previewPaintedWholeAfterTimer()
{
    if (gnome())
        setPermission(QStringLiteral("yes"));
    QVERIFY(start());
    kt::putText(QStringLiteral("vorher"));
    QVERIFY2(click(m_control, 150, 12), qPrintable(scene())); // "Timer"
    const xcb_window_t box = kt::xWaitWindow(QStringLiteral("kachelfang"));
    QVERIFY2(box, "no countdown message");
    QVERIFY(kt::xWaitKeyboard(box));
    kt::xKey(QStringLiteral("Return"));
    QVERIFY(QTest::qWaitFor([] {
        return kt::clipboard(QStringLiteral("TARGETS")).contains("image/png");
    }, kt::WaitTimeoutMs));
    const xcb_window_t preview = kt::xWaitWindow(QStringLiteral("Vorschau"));
    QVERIFY(preview);
    QVERIFY(kt::xPing(preview));
    const QRect client = kt::xClient(preview) & QRect(QPoint(0, 0), m_size);
    // A block of black 4x4 or larger: the pattern has no two black neighbours.
    const auto blackArea = [&](const QImage &screen) -> QString {
        const QImage area = crop(screen, client);
        for (int y = 0; y + 4 <= area.height(); y += 2)
            for (int x = 0; x + 4 <= area.width(); x += 2) {
                bool black = true;
                for (int dy = 0; dy < 4 && black; ++dy)
                    for (int dx = 0; dx < 4 && black; ++dx)
                        black = (area.pixel(x + dx, y + dy) & 0xFFFFFF) == 0;
                if (black)
                    return QStringLiteral("black at %1,%2 of the preview's client area").arg(x).arg(y);
            }
        return QString();
    };
    QString fault = QStringLiteral("no picture of the screen");
    QElapsedTimer clock;
    clock.start();
    QImage shown;
    while (clock.elapsed() < 15000) {
        shown = screenshot();
        if (shown.isNull())
            continue;
        fault = blackArea(shown);
        if (fault.isEmpty())
            break;
    }
    if (!fault.isEmpty() && !qEnvironmentVariableIsEmpty("KF_KEEP"))
        shown.save(QStringLiteral("/tmp/kf-desktop-preview.png"));
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

// Whatever size the window manager gives a marker, every pixel of its client
// area is painted: nowhere the black of a window not painted.
void TestDesktops::markersPaintedWhole()
{
    if (gnome())
        setPermission(QStringLiteral("yes"));
    QVERIFY(start());
    QString fault;
    const auto painted = [&](const QImage &screen) {
        for (const auto &[title, window] : {std::pair{"Links oben", m_topLeft}, std::pair{"rechts unten", m_bottomRight}}) {
            const QRect client = kt::xClient(window);
            const QImage area = crop(screen, client);
            for (int y = 0; y < area.height(); ++y)
                for (int x = 0; x < area.width(); ++x)
                    if ((area.pixel(x, y) & 0xFFFFFF) == 0) {
                        fault = QStringLiteral("%1: black at %2,%3 of its client area %4")
                                    .arg(QLatin1String(title)).arg(x).arg(y).arg(kt::rectText(client));
                        return false;
                    }
        }
        return true;
    };
    // framed and drawn: the window manager and the program through with them
    QVERIFY(QTest::qWaitFor([&] {
        return kt::xFrameExtents(m_topLeft).size() == 4 && kt::xFrameExtents(m_bottomRight).size() == 4;
    }, kt::WaitTimeoutMs));
    QVERIFY(kt::xPing(m_control));
    QImage shown;
    const bool whole = QTest::qWaitFor([&] {
        shown = screenshot();
        return !shown.isNull() && painted(shown);
    }, kt::WaitTimeoutMs);
    if (!whole && !qEnvironmentVariableIsEmpty("KF_KEEP"))
        shown.save(QStringLiteral("/tmp/kf-desktop-markers.png"));
    QVERIFY2(whole, qPrintable(fault));
}

// The portal hands its pictures over as files: none of them may stay, and a
// file of the user's that looks like one must not go.
void TestDesktops::noPictureFileLeftBehind()
{
    if (gnome())
        setPermission(QStringLiteral("yes"));
    const QDir home = QDir::home();
    QVERIFY(home.mkpath(QStringLiteral("Pictures")));
    const QStringList mine{home.filePath(QStringLiteral("Pictures/Screenshot_20200101_000000.png")),
                           home.filePath(QStringLiteral("Pictures/Screenshot from 2020-01-01 00-00-00.png")),
                           home.filePath(QStringLiteral("Screenshot_20200101_000000.png"))};
    for (const QString &file : mine)
        QVERIFY(kt::pattern(QSize(8, 8)).save(file, "PNG"));
    const auto listing = [&] {
        QStringList files;
        for (const QString &folder : {home.path(), home.filePath(QStringLiteral("Pictures"))})
            for (const QFileInfo &f : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden))
                files << QStringLiteral("%1 %2").arg(f.filePath()).arg(f.size());
        return files;
    };
    const QStringList before = listing();
    QVERIFY(start());
    // two captures, whatever they show (the other tests judge that)
    const QString first = capture(QStringLiteral("1"), false);
    QVERIFY2(!first.contains(QLatin1String("no preview")), qPrintable(first));
    QCOMPARE(back(), QString());
    const QString second = capture(QStringLiteral("2"), false);
    QVERIFY2(!second.contains(QLatin1String("no preview")), qPrintable(second));
    m_program->kill();
    const QStringList after = listing();
    QStringList left, gone;
    for (const QString &f : after)
        if (!before.contains(f))
            left << f;
    for (const QString &f : before)
        if (!after.contains(f))
            gone << f;
    QVERIFY2(left.isEmpty() && gone.isEmpty(),
             qPrintable(QStringLiteral("left behind: %1; gone or changed: %2").arg(left.join(QLatin1String(", ")), gone.join(QLatin1String(", ")))));
    for (const QString &file : mine) {
        QVERIFY2(QFile::exists(file), qPrintable(file + QLatin1String(" was deleted")));
        QFile::remove(file);
    }
}

// The desktop hands the picture on from XWayland's clipboard to Wayland
// programs, also after the program has ended.
void TestDesktops::waylandProgramPastesThePicture()
{
    if (gnome())
        setPermission(QStringLiteral("yes"));
    QVERIFY(start());
    // whatever it shows (the other tests judge that): the program's picture
    capture(QStringLiteral("1"), false);
    QImage own;
    QVERIFY(own.loadFromData(kt::clipboard(QStringLiteral("image/png")), "PNG"));
    const auto pasted = [] {
        QProcess paste;
        paste.start(QStringLiteral("wl-paste"), {"--type", "image/png"});
        if (!paste.waitForFinished(kt::WaitTimeoutMs))
            paste.kill();
        QImage img;
        img.loadFromData(paste.readAllStandardOutput(), "PNG");
        return img;
    };
    // The compositor takes the X clipboard over as it learns of the new owner.
    QImage picture;
    QVERIFY2(QTest::qWaitFor([&] { return !(picture = pasted()).isNull(); }, 20000), "wl-paste gets no picture");
    QCOMPARE(differs(picture, own), QString());
    // "Beenden", the fourth item of "Datei": the picture stays on the clipboard.
    const xcb_window_t preview = kt::xWaitWindow(QStringLiteral("Vorschau"));
    QVERIFY(preview && kt::xMaximizedAtRest(preview));
    QVERIFY(clickMenuItem(preview, 18, 10, 4));
    QVERIFY(m_program->process().waitForFinished(kt::WaitTimeoutMs));
    QVERIFY2(QTest::qWaitFor([&] { return !(picture = pasted()).isNull(); }, 20000),
             "wl-paste gets no picture after the end");
    QCOMPARE(differs(picture, own), QString());
}

// The four buttons whole in view, and they do what a click asks.
void TestDesktops::controlsVisibleAndClickable()
{
    if (gnome())
        setPermission(QStringLiteral("yes"));
    QVERIFY(start());
    // at rest: the window manager has framed them
    (void)QTest::qWaitFor([&] {
        return kt::xFrameExtents(m_control).size() == 4 && kt::xFrameExtents(m_bottomRight).size() == 4;
    }, kt::WaitTimeoutMs);
    for (const auto &[title, window] : {std::pair{"Screenshot", m_control}, std::pair{"Links oben", m_topLeft},
                                        std::pair{"rechts unten", m_bottomRight}}) {
        const QList<uint32_t> e = kt::xFrameExtents(window);
        qInfo("%-12s outer %s, client %s, frame extents %s", title, qPrintable(kt::rectText(kt::xOuter(window))),
              qPrintable(kt::rectText(kt::xClient(window))),
              e.size() == 4 ? qPrintable(QStringLiteral("%1,%2,%3,%4").arg(e[0]).arg(e[1]).arg(e[2]).arg(e[3])) : "none");
    }
    const QStringList faults = kt::controlButtonFaults(m_control, {m_topLeft, m_bottomRight});
    // "?" and "Markierungen" each bring up their message, clicked in their middles.
    for (const auto &[name, x] : {std::pair{"Markierungen", 36}, std::pair{"?", 188}}) {
        QVERIFY2(click(m_control, x, 12), qPrintable(scene()));
        const xcb_window_t box = kt::xWaitWindow(QStringLiteral("kachelfang"));
        QVERIFY2(box, qPrintable(QStringLiteral("a click on \"%1\" brings no message; %2")
                                     .arg(QString::fromLatin1(name), faults.join(QLatin1String("; ")))));
        QVERIFY(kt::xWaitKeyboard(box));
        kt::xKey(QStringLiteral("Return"));
        QVERIFY(QTest::qWaitFor([] {
            return kt::xFindWindows(QStringLiteral("kachelfang")).isEmpty();
        }, kt::WaitTimeoutMs));
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1String("; "))));
}

// The markers' titles whole on their title bars, read back from the
// desktop's own picture of the screen, and the texts on the control window's
// buttons within the room the buttons draw them in, by their own font metrics.
void TestDesktops::captionsWhole()
{
    if (gnome())
        setPermission(QStringLiteral("yes"));
    QTemporaryDir dir;
    const QString labels = dir.filePath(QStringLiteral("labels"));
    QVERIFY(start({QStringLiteral("KACHELFANG_TEST_LABELS=") + labels}));
    // The control window, in front, out of the way of the markers' title
    // bars, as a user moves it: once the program has placed it, or it would
    // put it back where it belongs.
    QVERIFY(QTest::qWaitFor([&] {
        return kt::xFrameExtents(m_control).size() == 4 && kt::xFrameExtents(m_topLeft).size() == 4
               && kt::xFrameExtents(m_bottomRight).size() == 4;
    }, kt::WaitTimeoutMs));
    QVERIFY(kt::xAtRest(m_control));
    const QRect control = kt::xClient(m_control);
    kt::xMove(m_control, control.x(), m_size.height() - 150);
    QVERIFY2(QTest::qWaitFor([&] { return kt::xOuter(m_control).top() > kt::xOuter(m_bottomRight).bottom(); },
                             kt::WaitTimeoutMs),
             qPrintable(QStringLiteral("the control window at %1 (moved from %2), the bottom-right marker at %3")
                            .arg(kt::rectText(kt::xOuter(m_control)), kt::rectText(control),
                                 kt::rectText(kt::xOuter(m_bottomRight)))));
    QVERIFY(kt::xAtRest(m_control));
    QStringList faults;
    for (const auto &[title, window] : {std::pair{QStringLiteral("Links oben"), m_topLeft},
                                        std::pair{QStringLiteral("rechts unten"), m_bottomRight}}) {
        QString shown;
        QImage screen;
        // drawn once the compositor has shown what the window manager made of it
        (void)QTest::qWaitFor([&] {
            screen = screenshot();
            return kt::readsWhole(shown = kt::readLine(crop(screen, kt::xTitleBar(window).adjusted(2, 2, -2, -2))), title);
        }, kt::WaitTimeoutMs);
        qInfo("%s: %d wide, its title bar %s reads \"%s\"", qPrintable(title), kt::xOuter(window).width(),
              qPrintable(kt::rectText(kt::xTitleBar(window))), qPrintable(shown));
        if (!kt::readsWhole(shown, title)) {
            faults << QStringLiteral("the title bar of \"%1\" reads \"%2\"").arg(title, shown);
            if (!qEnvironmentVariableIsEmpty("KF_KEEP"))
                crop(screen, kt::xTitleBar(window)).save(QStringLiteral("/tmp/kf-desktop-title-%1.png").arg(title.left(1)));
        }
    }
    const QList<kt::Label> reported = kt::labelsReported(labels);
    QStringList captions;
    for (const kt::Label &l : reported)
        if (l.window == QLatin1String("Screenshot") && l.kind == QLatin1String("button"))
            captions << l.text;
    captions.removeDuplicates();
    captions.sort();
    QCOMPARE(captions, (QStringList{QStringLiteral("?"), QStringLiteral("Markierungen"), QStringLiteral("Timer"),
                                    QStringLiteral("Vorschau")}));
    faults << kt::labelsCut(reported);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
}

// GNOME asks the user once whether programs may take screenshots, and keeps
// the answer for every program outside a sandbox. The program looks the
// answer up and asks at start only when none is kept, while the control window
// is in front; after a "no" it offers to ask again.
void TestDesktops::permission_data()
{
    QTest::addColumn<QString>("stored");
    QTest::newRow("granted") << QStringLiteral("yes");
    QTest::newRow("denied at start, then asked again") << QStringLiteral("none");
    QTest::newRow("denied before, then asked again") << QStringLiteral("no");
    QTest::newRow("unanswered") << QStringLiteral("none");
}

void TestDesktops::permission()
{
    if (!gnome())
        QSKIP("KDE's portal asks no permission");
    QFETCH(QString, stored);
    setPermission(stored);
    Questions questions;
    QVERIFY(start());
    const QString row = QString::fromLatin1(QTest::currentDataTag());
    if (row == QLatin1String("granted")) {
        QCOMPARE(capture(QStringLiteral("1"), false), QString());
        QCOMPARE(questions.asked(), 0);
        QCOMPARE(storedPermission(), QStringLiteral("yes"));
        return;
    }
    // A message of ours, and no picture on the clipboard; the preview shows
    // behind it.
    const auto message = [&](int timeoutMs) -> xcb_window_t {
        xcb_window_t box = 0;
        bool captured = false;
        (void)QTest::qWaitFor([&] {
            box = kt::xFindWindows(QStringLiteral("kachelfang")).value(0);
            captured = kt::clipboard(QStringLiteral("TARGETS")).contains("image/png");
            return box || captured;
        }, timeoutMs);
        if (captured) {
            QImage img;
            img.loadFromData(kt::clipboard(QStringLiteral("image/png")), "PNG");
            qWarning("a picture %dx%d went on the clipboard (%s)", img.width(), img.height(),
                     qPrintable(uniform(img) ? QStringLiteral("all one colour") : differs(img, crop(m_screen, frames()))));
            return 0;
        }
        return box;
    };
    const auto preview = [] {
        return kt::xFindWindows(QStringLiteral("Vorschau")).isEmpty() ? "is not shown" : "is shown";
    };
    if (stored == QLatin1String("none")) {
        QVERIFY2(QTest::qWaitFor([&] { return questions.asked() >= 1; }, kt::WaitTimeoutMs),
                 "the program does not ask at start");
        QVERIFY2(QTest::qWaitFor([&] { return questions.shown(*m_program); }, kt::WaitTimeoutMs),
                 "the desktop does not show its question");
        if (row == QLatin1String("unanswered")) {
            // The portal gives up on the question after a while, and answers
            // no new request while it is shown: the program tells the user.
            kt::putText(QStringLiteral("vorher"));
            kt::xClick(m_control, 100, 12); // "Vorschau"
            const xcb_window_t box = message(90000);
            QVERIFY2(box, qPrintable(QStringLiteral("no message once the question went unanswered; the preview %1").arg(preview())));
            // The message asks the user to close the question that expired,
            // which keeps the keyboard while it is shown.
            if (!kt::xWaitKeyboard(box, 5000))
                shellKeys({QStringLiteral("Escape")});
            QVERIFY(kt::xWaitKeyboard(box));
            kt::xKey(QStringLiteral("Escape")); // "Nein"
            QVERIFY(QTest::qWaitFor([] {
                return kt::xFindWindows(QStringLiteral("kachelfang")).isEmpty();
            }, kt::WaitTimeoutMs));
            QVERIFY(m_program->running());
            QVERIFY(!kt::clipboard(QStringLiteral("TARGETS")).contains("image/png"));
            QCOMPARE(storedPermission(), QStringLiteral("none"));
            return;
        }
        shellKeys({QStringLiteral("Return")}); // Deny, the default button
        QVERIFY2(QTest::qWaitFor([] { return storedPermission() == QLatin1String("no"); }, kt::WaitTimeoutMs),
                 qPrintable(QStringLiteral("stored after the denial: ") + storedPermission()));
    }
    const int asked = questions.asked();
    kt::putText(QStringLiteral("vorher"));
    kt::xClick(m_control, 100, 12); // "Vorschau"
    const xcb_window_t box = message(30000);
    QVERIFY2(box, qPrintable(QStringLiteral("no message after the denial; the preview %1").arg(preview())));
    QCOMPARE(questions.asked(), asked); // the shell asks nothing by itself
    QVERIFY(kt::xWaitKeyboard(box));
    kt::xKey(QStringLiteral("Return")); // "Ja": ask again
    QVERIFY2(QTest::qWaitFor([&] { return questions.asked() > asked; }, kt::WaitTimeoutMs),
             qPrintable(QStringLiteral("\"Ja\" does not ask again (stored: %1)").arg(storedPermission())));
    QVERIFY2(QTest::qWaitFor([&] { return questions.shown(*m_program); }, kt::WaitTimeoutMs),
             "the desktop does not show its question");
    shellKeys({QStringLiteral("Tab"), QStringLiteral("Return")}); // Allow
    QVERIFY2(QTest::qWaitFor([] { return storedPermission() == QLatin1String("yes"); }, kt::WaitTimeoutMs),
             qPrintable(QStringLiteral("stored after allowing: ") + storedPermission()));
    QVERIFY(QTest::qWaitFor([] {
        return kt::xFindWindows(QStringLiteral("kachelfang")).isEmpty();
    }, kt::WaitTimeoutMs));
    // The user takes the picture anew.
    QCOMPARE(back(), QString());
    QCOMPARE(capture(QStringLiteral("after allowing"), false), QString());
}

// Points inside the rectangle where none of the program's windows lies,
// at least 10 pixels apart and from its edges.
QList<QPoint> TestDesktops::desktopPoints(const QRect &rect) const
{
    QList<QRect> windows;
    for (xcb_window_t w : {m_control, m_topLeft, m_bottomRight})
        windows << kt::xOuter(w).adjusted(-10, -10, 10, 10);
    QList<QPoint> free;
    for (int y = rect.top() + 10; y < rect.bottom() - 10; y += 10)
        for (int x = rect.left() + 10; x < rect.right() - 10; x += 10)
            if (std::none_of(windows.cbegin(), windows.cend(), [&](const QRect &w) { return w.contains(x, y); }))
                free << QPoint(x, y);
    return free;
}

// One capture, by Enter on the control window or a click on "Vorschau",
// with KWin's real pointer at that point inside the frames: compared with
// the screen under the frames, where the pointer is not; empty when right.
// withPointer: right is the screen with the pointer drawn in, and nothing
// else changed.
QString TestDesktops::captureUnderPointer(const QString &step, bool byKey, const QImage &screen, QPoint pointer,
                                          bool withPointer)
{
    if (!kt::clearPicture())
        return step + QStringLiteral(": the clipboard still holds a picture");
    const QRect rect = frames();
    if (byKey) {
        if (!kt::xWaitKeyboard(m_control))
            return step + QStringLiteral(": the control window does not get the keyboard");
        kt::xKey(QStringLiteral("Return"));
    } else {
        kt::xClick(m_control, 100, 12);
    }
    if (!kt::xWaitWindow(QStringLiteral("Vorschau"), 30000))
        return step + QStringLiteral(": no preview within 30 s");
    QImage picture;
    (void)QTest::qWaitFor([&] {
        return picture.loadFromData(kt::clipboard(QStringLiteral("image/png")), "PNG");
    }, kt::WaitTimeoutMs);
    const QImage expected = crop(screen, rect);
    QString fault = differs(picture, expected);
    QString pointerShown;
    if (withPointer && picture.size() == expected.size()) {
        // Only where the pointer is drawn: from its tip, at most 48 pixels
        // each way at scale 1, a few more round it.
        const qreal scale = qreal(expected.width()) / rect.width();
        const QPoint tip = (pointer - rect.topLeft()) * scale;
        const QRect sprite(tip - QPoint(8, 8) * scale, QSize(56, 56) * scale);
        int inside = 0, outside = 0;
        for (int y = 0; y < expected.height(); ++y)
            for (int x = 0; x < expected.width(); ++x)
                if ((picture.pixel(x, y) ^ expected.pixel(x, y)) & 0xFFFFFF)
                    ++(sprite.contains(x, y) ? inside : outside);
        fault = outside ? QStringLiteral("%1 pixels differ away from the pointer").arg(outside)
                : inside < 20 ? QStringLiteral("no pointer in the picture (%1 pixels differ)").arg(inside)
                              : QString();
        pointerShown = QStringLiteral(", the pointer drawn in (%1 pixels)").arg(inside);
    }
    qInfo("%s: capture of the frames' %s, the pointer at %d,%d (%dx%d on the clipboard): %s", qPrintable(step),
          qPrintable(kt::rectText(rect)), pointer.x(), pointer.y(), picture.width(), picture.height(),
          fault.isEmpty() ? qPrintable(QStringLiteral("right") + pointerShown) : qPrintable(fault));
    if (!fault.isEmpty() && !qEnvironmentVariableIsEmpty("KF_KEEP")) {
        picture.save(QStringLiteral("/tmp/kf-pointer-%1.png").arg(step.left(1)));
        expected.save(QStringLiteral("/tmp/kf-pointer-%1-expected.png").arg(step.left(1)));
    }
    return fault.isEmpty() ? QString() : QStringLiteral("%1: the capture of %2 is wrong: %3").arg(step, kt::rectText(rect), fault);
}

// KWin's real pointer lies inside the frames. An installed Kachelfang, which
// KWin lets have its own screenshots, captures the screen under the frames
// without the pointer and makes no file anywhere: a user's pictures named as
// KDE's portal names its own keep their content. The build run from its
// folder is refused by KWin and captures through the portal, which draws the
// pointer in (and which the test can see).
void TestDesktops::pointerInTheFrames_data()
{
    QTest::addColumn<bool>("installed");
    QTest::newRow("installed: through KWin") << true;
    QTest::newRow("from the build folder: through the portal") << false;
}

void TestDesktops::pointerInTheFrames()
{
    if (gnome())
        QSKIP("KWin's own screenshots are KDE's");
    QFETCH(bool, installed);
    const QString program = installed ? QDir::home().filePath(QStringLiteral(".local/bin/kachelfang")) : kt::Program::path();
    QVERIFY2(QFileInfo(program).isExecutable(),
             qPrintable(program + QStringLiteral(" is not there: scripts/with-kde.sh -i BUILD installs the build")));
    KWinPointer &pointer = *m_pointer;
    // back where it rests between the tests, also when one fails
    const auto rest = qScopeGuard([&] {
        m_pointerAt = m_corner;
        pointer.moveTo(m_corner);
    });
    // The screen with the pointer in its far corner, away from the frames.
    const QPoint corner = m_corner;
    QVERIFY(pointer.moveOverX(corner));
    const QImage screen = screenshot();
    QVERIFY2(!screen.isNull(), "the portal gives no picture");

    const QDir home = QDir::home();
    QVERIFY(home.mkpath(QStringLiteral("tmp")));
    // The portal's permission store makes its folders in the home when it
    // first opens its table, which the portal has it do in its own time: it
    // is done once the store has answered.
    storedPermission();
    const QMap<QString, QByteArray> planted = installed ? plantScreenshots(20) : QMap<QString, QByteArray>();
    QVERIFY(!installed || !planted.isEmpty());
    Creations creations({home.path(), qEnvironmentVariable("XDG_RUNTIME_DIR")});
    QVERIFY(creations.watching());
    QElapsedTimer clock;
    clock.start();
    // Where the program keeps temporary files, if it made any: watched too.
    QVERIFY(start({QStringLiteral("TMPDIR=") + home.filePath(QStringLiteral("tmp"))}, program));
    const QRect rect = frames();
    QVERIFY2(!rect.adjusted(-64, -64, 64, 64).contains(corner), qPrintable(kt::rectText(rect)));
    QStringList faults;
    for (int i = 1; i <= 5; ++i) {
        if (i > 1) {
            const QString fault = back();
            QVERIFY2(fault.isEmpty(), qPrintable(faults.join(QLatin1Char('\n')) + QLatin1Char('\n') + fault));
        }
        // A point of its own each time, inside the frames, on the desktop
        // window: KWin draws the windows' title bars itself, and XWayland
        // learns nothing of a pointer over them.
        const QPoint at = desktopPoints(rect).value(i - 1, QPoint(-1, -1));
        QVERIFY2(at.x() >= 0, qPrintable(QStringLiteral("no room beside the windows in ") + kt::rectText(rect)));
        m_pointerAt = at;
        QVERIFY(pointer.moveOverX(at));
        faults << captureUnderPointer(QString::number(i), i == 1, screen, at, !installed);
    }
    faults.removeAll(QString());
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
    if (!installed)
        return;
    m_program->kill();
    qInfo("five captures in %lld ms", clock.elapsed());
    const QStringList made = creations.made();
    QVERIFY2(made.isEmpty(), qPrintable(QStringLiteral("made: ") + made.join(QLatin1String(", "))));
    for (auto it = planted.cbegin(); it != planted.cend(); ++it) {
        QFile file(it.key());
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(it.key() + QLatin1String(" is gone")));
        QVERIFY2(file.readAll() == it.value(), qPrintable(it.key() + QLatin1String(" was overwritten")));
        file.remove();
    }
}

KF_TEST_MAIN(TestDesktops)
#include "tst_desktops.moc"
