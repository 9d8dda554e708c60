// The built program on the desktops it meets besides a plain X server: none at
// all, a Wayland desktop without XWayland, and XWayland. A headless Wayland
// compositor of Debian's stands in for the user's desktop.
#include "base/Exceptions.h"
#include "startup/Desktop.h"
#include "TestSupport.h"

#include "base/Xcb.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <pwd.h>
#include <unistd.h>

namespace {

class Weston {
public:
    explicit Weston(bool xwayland)
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        e.remove(QStringLiteral("DISPLAY"));
        e.remove(QStringLiteral("WAYLAND_DISPLAY"));
        m_process.setProcessEnvironment(e);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QStringList args{"--backend=headless-backend.so", "--socket=kf-wayland", "--width=1024",
                         "--height=768", "--idle-time=0", "--no-config"};
        if (xwayland)
            args << QStringLiteral("--xwayland");
        m_process.start(QStringLiteral("weston"), args);
        m_process.waitForStarted(kt::WaitTimeoutMs);
        const QString socket = QDir(m_runtime.path()).filePath(QStringLiteral("kf-wayland"));
        (void)QTest::qWaitFor([&] {
            m_log += QString::fromLocal8Bit(m_process.readAll());
            const auto m = QRegularExpression(QStringLiteral("xserver listening on display (:\\d+)")).match(m_log);
            if (m.hasMatch())
                m_display = m.captured(1);
            return m_process.state() != QProcess::Running
                   || (QFileInfo::exists(socket) && (!xwayland || !m_display.isEmpty()));
        }, kt::WaitTimeoutMs);
    }
    ~Weston()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(kt::WaitTimeoutMs))
            m_process.kill();
        m_process.waitForFinished(kt::WaitTimeoutMs);
    }
    bool running() const { return m_process.state() == QProcess::Running; }
    QString log()
    {
        m_log += QString::fromLocal8Bit(m_process.readAll());
        return m_log;
    }
    QString display() const { return m_display; }
    // A client's environment on this desktop: no desktop portal, and no
    // session bus that could start one (dbus-launch would start a bus for
    // the X display otherwise).
    QStringList env() const
    {
        return {QStringLiteral("XDG_RUNTIME_DIR=") + m_runtime.path(), QStringLiteral("WAYLAND_DISPLAY=kf-wayland"),
                m_display.isEmpty() ? QStringLiteral("DISPLAY") : QStringLiteral("DISPLAY=") + m_display,
                QStringLiteral("DBUS_SESSION_BUS_ADDRESS=unix:path=") + m_runtime.filePath(QStringLiteral("no-bus"))};
    }

private:
    QTemporaryDir m_runtime;
    QProcess m_process;
    QString m_log, m_display;
};

// xdotool on another X server; its standard output.
QString xdotoolOn(const QString &display, const QStringList &args)
{
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("DISPLAY"), display);
    p.setProcessEnvironment(e);
    p.start(QStringLiteral("xdotool"), args);
    if (!p.waitForFinished(kt::WaitTimeoutMs)) {
        p.kill();
        p.waitForFinished(kt::WaitTimeoutMs);
    }
    return QString::fromLatin1(p.readAllStandardOutput());
}

// X windows of that title on another X server.
QStringList windowsOn(const QString &display, const QString &title)
{
    return xdotoolOn(display, {"search", "--onlyvisible", "--name", QStringLiteral("^%1$").arg(title)})
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// A key pressed and released in a window of another X server, both sent to
// the window: the headless compositor hands no window the input focus, so
// keys typed through the server reach none. Not through xdotool's key
// --window, which presses through the server where the window has the focus
// and releases by a message to the window: one that closed on the key is gone
// by then, and the key stays down.
void pressIn(const QString &display, xcb_window_t window, xcb_keysym_t keysym)
{
    xcb_connection_t *c = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return;
    }
    const xcb_setup_t *setup = xcb_get_setup(c);
    const uint8_t count = uint8_t(setup->max_keycode - setup->min_keycode + 1);
    xcb::Reply<xcb_get_keyboard_mapping_reply_t> map(
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr));
    xcb_keycode_t code = 0;
    if (map) {
        const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(map.get());
        for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(map.get()) && !code; ++i)
            if (syms[i] == keysym)
                code = xcb_keycode_t(setup->min_keycode + i / map->keysyms_per_keycode);
    }
    const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    for (const uint8_t type : {XCB_KEY_PRESS, XCB_KEY_RELEASE}) {
        xcb_key_press_event_t ev{};
        ev.response_type = type;
        ev.detail = code;
        ev.time = XCB_CURRENT_TIME;
        ev.root = root;
        ev.event = window;
        ev.child = XCB_NONE;
        ev.same_screen = 1;
        // a window that closed on the press is gone: the error comes and goes unread
        xcb_send_event(c, 0, window, type == XCB_KEY_PRESS ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE,
                       reinterpret_cast<const char *>(&ev));
    }
    xcb::Reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); // sent
    xcb_disconnect(c);
}

// Whether a session bus started through that X server runs: dbus-launch
// announces it there with a selection named after the user and the machine.
bool autolaunchedBusOn(const QString &display)
{
    QFile id(QStringLiteral("/etc/machine-id"));
    if (!id.open(QIODevice::ReadOnly)) {
        id.setFileName(QStringLiteral("/var/lib/dbus/machine-id"));
        id.open(QIODevice::ReadOnly);
    }
    const passwd *user = getpwuid(getuid());
    const QByteArray selection = "_DBUS_SESSION_BUS_SELECTION_" + QByteArray(user ? user->pw_name : "") + '_'
                                 + id.readAll().trimmed();
    xcb_connection_t *c = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    bool owned = false;
    if (!xcb_connection_has_error(c)) {
        const xcb_atom_t atom = xcb::Intern(c, selection.constData());
        xcb::Reply<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom), nullptr));
        owned = owner && owner->owner != XCB_NONE;
    }
    xcb_disconnect(c);
    return owned;
}

} // namespace

class TestBlackboxDesktop : public QObject {
    Q_OBJECT
private slots:
    void noXServer_data();
    void noXServer();
    void waylandWithoutXWayland();
    void xwaylandWarnsThenRuns_data();
    void xwaylandWarnsThenRuns();
};

void TestBlackboxDesktop::noXServer_data()
{
    QTest::addColumn<QString>("display");
    QTest::newRow("DISPLAY not set") << QString();
    QTest::newRow("no server on DISPLAY") << QStringLiteral(":97");
}

void TestBlackboxDesktop::noXServer()
{
    QFETCH(QString, display);
    kt::Program program;
    QVERIFY(program.start({display.isEmpty() ? QStringLiteral("DISPLAY") : QStringLiteral("DISPLAY=") + display,
                           QStringLiteral("WAYLAND_DISPLAY")},
                          true));
    QVERIFY(program.waitForExit());
    QCOMPARE(program.exitCode(), 1);
    QVERIFY2(program.errors().contains(startup::NoXServer), qPrintable(program.errors()));
}

void TestBlackboxDesktop::waylandWithoutXWayland()
{
    Weston weston(false);
    QVERIFY2(weston.running(), qPrintable(weston.log()));
    kt::Program program;
    QVERIFY(program.start(weston.env() << QStringLiteral("WAYLAND_DEBUG=client"), true));
    // The reason on standard error, and a box of ours on the Wayland desktop that waits for the user.
    QVERIFY2(QTest::qWaitFor([&] {
        return program.errors().contains(QLatin1String("set_title(\"kachelfang\")"));
    }, kt::WaitTimeoutMs),
             qPrintable(program.errors().right(2000)));
    QVERIFY(program.errors().contains(startup::NoXServer));
    // Painted (a buffer attached), and still taking the compositor's events after
    // that. libwayland 1.23 writes an object as wl_buffer#17, not wl_buffer@17,
    // and an event after the time with its queue's name: "] {Default Queue} wl_".
    const QRegularExpression eventAfterPainting(QStringLiteral(
        "set_title\\(\"kachelfang\"\\).*\\.attach\\(wl_buffer[@#].*\\] (\\{[^}]*\\} )?"
        "wl_(callback[@#]\\d+\\.done|buffer[@#]\\d+\\.release)\\("),
        QRegularExpression::DotMatchesEverythingOption);
    QVERIFY2(QTest::qWaitFor([&] { return eventAfterPainting.match(program.errors()).hasMatch(); }, kt::WaitTimeoutMs),
             qPrintable(program.errors().right(2000)));
    QVERIFY(program.running());
    program.kill();
}

// No way to the screen: on a desktop whose session bus has no portal, and on
// one that advertises no session bus at all, where the program must not start
// one of its own (D-Bus would, through the X server, and leave it running).
void TestBlackboxDesktop::xwaylandWarnsThenRuns_data()
{
    QTest::addColumn<bool>("sessionBus");
    QTest::newRow("a session bus without a portal") << true;
    QTest::newRow("no session bus") << false;
}

void TestBlackboxDesktop::xwaylandWarnsThenRuns()
{
    QFETCH(bool, sessionBus);
    Weston weston(true);
    QVERIFY2(weston.running() && !weston.display().isEmpty(), qPrintable(weston.log()));
    std::unique_ptr<kt::SessionBus> bus;
    if (sessionBus) {
        bus = std::make_unique<kt::SessionBus>();
        QVERIFY(bus->running());
    }
    QTemporaryDir home;
    kt::Program program;
    QVERIFY(program.start(weston.env() << QStringLiteral("HOME=") + home.path()
                                       << (bus ? QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + bus->address()
                                               : QStringLiteral("DBUS_SESSION_BUS_ADDRESS")),
                          true));
    QStringList box;
    QVERIFY2(QTest::qWaitFor([&] {
        return !(box = windowsOn(weston.display(), QStringLiteral("kachelfang"))).isEmpty();
    }, kt::WaitTimeoutMs),
             qPrintable(program.errors()));
    // standard error comes through a pipe in its own time, maybe after the box
    QTRY_VERIFY_WITH_TIMEOUT(program.errors().contains(msg::ScreenNoAccess), kt::WaitTimeoutMs);
    QVERIFY(windowsOn(weston.display(), QStringLiteral("Screenshot")).isEmpty()); // the warning comes first
    pressIn(weston.display(), xcb_window_t(box.first().toULong()), 0xff0d); // Return
    // Then the program runs on XWayland: the control window and both markers.
    QVERIFY2(QTest::qWaitFor([&] {
        return !windowsOn(weston.display(), QStringLiteral("Screenshot")).isEmpty();
    }, kt::WaitTimeoutMs),
             qPrintable(windowsOn(weston.display(), QStringLiteral("kachelfang")).join(QLatin1Char(' ')) + program.errors() + weston.log().right(1500)));
    QVERIFY(!windowsOn(weston.display(), QStringLiteral("Links oben")).isEmpty());
    QVERIFY(!windowsOn(weston.display(), QStringLiteral("rechts unten")).isEmpty());
    QVERIFY(program.running());
    // Its menu bar and the portal's question have asked the bus by now.
    QVERIFY(!autolaunchedBusOn(weston.display()));
    QVERIFY(!QFileInfo::exists(QDir(home.path()).filePath(QStringLiteral(".dbus"))));
    program.kill();
}

KF_TEST_MAIN(TestBlackboxDesktop)
#include "tst_blackbox_desktop.moc"
