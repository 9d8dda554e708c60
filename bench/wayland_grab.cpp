// On a Wayland desktop: the time from asking for the whole screen to having
// its picture in memory, alternately in the same session.
//   bench_wayland_grab DESKTOP [RUNS]      DESKTOP: sway, gnome or kde
// Every desktop: through the desktop portal, beside bench_portal_floor asking
// the same portal for the same picture over a bare D-Bus connection, the
// portal's own round trip. A wlroots desktop (sway) also through screencopy,
// and both beside grim writing a PPM of the same screen. KDE Plasma also
// through KWin's own screenshots, beside the same round trip: KWin lets this
// program have them once a launcher in the session's home names it. On
// GNOME, which asks the user first, the session's permission store is told
// yes beforehand. Run it in a session of its own (scripts/with-kde.sh,
// scripts/with-gnome.sh).
#include "BenchTable.h"
#include "screen/KWinScreenshot.h"
#include "screen/Screen.h"
#include "screen/TScreenDC.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdlib>
#include <functional>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace {

bool grim(const QByteArray &file)
{
    const char *argv[] = {"grim", "-t", "ppm", file.constData(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "grim", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What a user who allowed screenshots once has stored.
bool allowScreenshots()
{
    QDBusMessage set = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.impl.portal.PermissionStore"), QStringLiteral("/org/freedesktop/impl/portal/PermissionStore"),
        QStringLiteral("org.freedesktop.impl.portal.PermissionStore"), QStringLiteral("SetPermission"));
    set << QStringLiteral("screenshot") << true << QStringLiteral("screenshot") << QString() << QStringList{QStringLiteral("yes")};
    return QDBusConnection::sessionBus().call(set, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
}

// What an installed Kachelfang has: a launcher that names this program's
// file and asks for KWin's screenshots. KWin reads new launchers at most
// every 1.5 s: waits until it lets us in.
bool launcherForKWin()
{
    const QDir applications(QDir::home().filePath(QStringLiteral(".local/share/applications")));
    QFile launcher(applications.filePath(QStringLiteral("kachelfang-bench.desktop")));
    if (!applications.mkpath(QStringLiteral(".")) || !launcher.open(QIODevice::WriteOnly))
        return false;
    launcher.write("[Desktop Entry]\nType=Application\nName=Kachelfang-Messung\nExec="
                   + QFile::encodeName(QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath())
                   + "\nX-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n");
    launcher.close();
    const QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired())
        if (!kwin::CaptureArea(QRect(0, 0, 1, 1), 10000).isNull())
            return true;
    return false;
}

std::unique_ptr<TScreenDC> way(const char *name)
{
    qputenv("KACHELFANG_SCREEN", name);
    std::unique_ptr<TScreenDC> dc = TScreenDC::Get();
    qunsetenv("KACHELFANG_SCREEN");
    return dc;
}

// bench_portal_floor, started once: each request costs only the request.
class Floor {
public:
    ~Floor()
    {
        m_process.closeWriteChannel(); // it ends at the end of its input
        if (!m_process.waitForFinished(5000))
            m_process.kill();
    }

    bool start()
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("bench_portal_floor")));
        return m_process.waitForStarted();
    }
    // One picture; false with the floor's reason on standard error.
    bool take()
    {
        m_process.write("go\n");
        while (!m_process.canReadLine())
            if (!m_process.waitForReadyRead(60000))
                return false;
        const QByteArray line = m_process.readLine();
        if (line.startsWith("ok "))
            return true;
        std::fprintf(stderr, "bench_portal_floor: %s", line.constData());
        return false;
    }

private:
    QProcess m_process;
};

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const QString desktop = argc > 1 ? QString::fromLocal8Bit(argv[1]).toLower() : QStringLiteral("sway");
    const int runs = argc > 2 ? std::max(9, std::atoi(argv[2])) : 21;
    const bool wlroots = desktop == QLatin1String("sway");
    const bool kde = desktop == QLatin1String("kde");
    const std::string name = desktop == QLatin1String("gnome") ? "GNOME" : desktop == QLatin1String("kde") ? "KDE Plasma" : "sway";
    const int width = Screen->DesktopWidth(), height = Screen->DesktopHeight();
    std::unique_ptr<TScreenDC> direct = way("screencopy");
    std::unique_ptr<TScreenDC> portal = way("portal");
    QTemporaryDir dir;
    const QByteArray ppm = QFile::encodeName(dir.filePath(QStringLiteral("screen.ppm")));
    if (wlroots && (!direct->Unavailable().isEmpty() || !grim(ppm))) {
        std::fprintf(stderr, "wayland_grab: sway needs wlroots' screencopy and grim\n");
        return 1;
    }
    if (desktop == QLatin1String("gnome") && !allowScreenshots()) {
        std::fprintf(stderr, "wayland_grab: GNOME's permission store does not answer\n");
        return 1;
    }
    if (kde && !launcherForKWin()) {
        std::fprintf(stderr, "wayland_grab: KWin does not let this program have its screenshots\n");
        return 1;
    }
    std::unique_ptr<TScreenDC> kwin = kde ? way("kwin") : nullptr;
    Floor floor;
    if (!portal->Unavailable().isEmpty() || !floor.start()) {
        std::fprintf(stderr, "wayland_grab: no desktop portal, or no bench_portal_floor beside this program\n");
        return 1;
    }
    const auto grab = [&](TScreenDC &dc) {
        TBitmap bitmap;
        bitmap.setWidth(width);
        bitmap.setHeight(height);
        dc.CopyTo(bitmap, 0, 0, width, height);
        if (bitmap.Width() < width)
            std::abort();
    };
    std::vector<double> ours, viaPortal, bare, theirs, viaKWin;
    try {
        for (int run = -2; run < runs; ++run) { // two runs to warm up
            const double a = wlroots ? timeMs([&] { grab(*direct); }) : 0;
            const double k = kde ? timeMs([&] { grab(*kwin); }) : 0;
            // Each in turn first, so that neither waits on what the portal
            // still does after answering the other.
            bool floorOk = true;
            double b = 0, c = 0;
            if (run % 2) {
                b = timeMs([&] { grab(*portal); });
                c = timeMs([&] { floorOk = floor.take(); });
            } else {
                c = timeMs([&] { floorOk = floor.take(); });
                b = timeMs([&] { grab(*portal); });
            }
            const double d = wlroots ? timeMs([&] { grim(ppm); }) : 0;
            if (!floorOk)
                return 1;
            if (run >= 0) {
                ours.push_back(a);
                viaPortal.push_back(b);
                bare.push_back(c);
                theirs.push_back(d);
                viaKWin.push_back(k);
            }
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "wayland_grab: %s\n", e.what());
        return 1;
    }
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (wlroots)
        printRow("Wayland screencopy capture " + size, median(ours), "grim -t ppm, same screen", median(theirs), "ms", 0.5);
    printRow("portal capture on " + name + " " + size, median(viaPortal), "bare D-Bus client, same portal", median(bare),
             "ms", 1.1);
    if (kde)
        printRow("KWin's own capture on KDE Plasma " + size, median(viaKWin), "bare D-Bus client, the portal",
                 median(bare), "ms", 0.2);
    if (wlroots)
        printInfoRow("portal capture on " + name + " " + size, median(viaPortal), "grim -t ppm, same screen",
                     median(theirs), "ms");
    return 0;
}
