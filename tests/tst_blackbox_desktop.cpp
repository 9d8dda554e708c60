// The built program on the desktops it meets besides a plain X server: none at
// all, a Wayland desktop without XWayland, and XWayland. A headless Wayland
// compositor of Debian's stands in for the user's desktop.
#include "base/Exceptions.h"
#include "desktop/Desktop.h"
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
        kt::waitFor([&] {
            m_log += QString::fromLocal8Bit(m_process.readAll());
            const auto m = QRegularExpression(QStringLiteral("xserver listening on display (:\\d+)")).match(m_log);
            if (m.hasMatch())
                m_display = m.captured(1);
            return m_process.state() != QProcess::Running
                   || (QFileInfo::exists(socket) && (!xwayland || !m_display.isEmpty()));
        });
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

// X windows of that title on another X server.
QStringList windowsOn(const QString &display, const QString &title)
{
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("DISPLAY"), display);
    p.setProcessEnvironment(e);
    p.start(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", QStringLiteral("^%1$").arg(title)});
    p.waitForFinished(kt::WaitTimeoutMs);
    return QString::fromLatin1(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// A key sent to the window itself: input devices of the headless compositor's
// XWayland do not take synthetic input.
void sendKey(const QString &display, const QString &window, const QString &key)
{
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("DISPLAY"), display);
    p.setProcessEnvironment(e);
    p.start(QStringLiteral("xdotool"), {"key", "--window", window, key});
    p.waitForFinished(kt::WaitTimeoutMs);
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
    QVERIFY2(program.errors().contains(desktop::NoXServer), qPrintable(program.errors()));
}

void TestBlackboxDesktop::waylandWithoutXWayland()
{
    Weston weston(false);
    QVERIFY2(weston.running(), qPrintable(weston.log()));
    kt::Program program;
    QVERIFY(program.start(weston.env() << QStringLiteral("WAYLAND_DEBUG=client"), true));
    // The reason on standard error, and a box of ours on the Wayland desktop that waits for the user.
    QVERIFY2(kt::waitFor([&] { return program.errors().contains(QLatin1String("set_title(\"kachelfang\")")); }),
             qPrintable(program.errors().right(2000)));
    QVERIFY(program.errors().contains(desktop::NoXServer));
    // Painted (a buffer attached), and still taking the compositor's events after
    // that. libwayland 1.23 writes an object as wl_buffer#17, not wl_buffer@17,
    // and an event after the time with its queue's name: "] {Default Queue} wl_".
    const QRegularExpression eventAfterPainting(QStringLiteral(
        "set_title\\(\"kachelfang\"\\).*\\.attach\\(wl_buffer[@#].*\\] (\\{[^}]*\\} )?"
        "wl_(callback[@#]\\d+\\.done|buffer[@#]\\d+\\.release)\\("),
        QRegularExpression::DotMatchesEverythingOption);
    QVERIFY2(kt::waitFor([&] { return eventAfterPainting.match(program.errors()).hasMatch(); }),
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
    QVERIFY2(kt::waitFor([&] { return !(box = windowsOn(weston.display(), QStringLiteral("kachelfang"))).isEmpty(); }),
             qPrintable(program.errors()));
    // standard error comes through a pipe in its own time, maybe after the box
    KT_WAIT_VERIFY(program.errors().contains(msg::ScreenNoAccess));
    QVERIFY(windowsOn(weston.display(), QStringLiteral("Screenshot")).isEmpty()); // the warning comes first
    sendKey(weston.display(), box.first(), QStringLiteral("Return"));
    // Then the program runs on XWayland: the control window and both markers.
    QVERIFY2(kt::waitFor([&] { return !windowsOn(weston.display(), QStringLiteral("Screenshot")).isEmpty(); }),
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
