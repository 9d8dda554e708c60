// On a Wayland desktop: the time from asking for the whole screen to having
// its picture in memory, alternately in the same session.
//   bench_wayland_grab DESKTOP [RUNS]      DESKTOP: sway, gnome or kde
// Every desktop: through the desktop portal, beside bench_portal_floor asking
// the same portal for the same picture over a bare D-Bus connection, the
// portal's own round trip. A wlroots desktop (sway) also through screencopy,
// and both beside grim writing a PPM of the same screen. On GNOME, which asks
// the user first, the session's permission store is told yes beforehand:
// run it in a session of its own (scripts/with-gnome.sh).
#include "BenchTable.h"
#include "screen/Screen.h"
#include "screen/TScreenDC.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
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
    std::vector<double> ours, viaPortal, bare, theirs;
    try {
        for (int run = -2; run < runs; ++run) { // two runs to warm up
            const double a = wlroots ? timeMs([&] { grab(*direct); }) : 0;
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
            }
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "wayland_grab: %s\n", e.what());
        return 1;
    }
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (wlroots)
        printRow("Wayland screencopy capture " + size, median(ours), "grim -t ppm, same screen", median(theirs), "ms", 1.5);
    printRow("portal capture on " + name + " " + size, median(viaPortal), "bare D-Bus client, same portal", median(bare),
             "ms", 1.2);
    if (wlroots)
        printInfoRow("portal capture on " + name + " " + size, median(viaPortal), "grim -t ppm, same screen",
                     median(theirs), "ms");
    return 0;
}
