// On a Wayland desktop (scripts/with-sway.sh): the time from asking for the
// whole screen to having its picture in memory, through screencopy and
// through the desktop portal, each beside grim writing a PPM of the same
// screen, alternately in the same session.
#include "BenchTable.h"
#include "screen/Screen.h"
#include "screen/TScreenDC.h"

#include <QGuiApplication>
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

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const int width = Screen->DesktopWidth(), height = Screen->DesktopHeight();
    const int runs = argc > 1 ? std::max(9, std::atoi(argv[1])) : 21;
    qputenv("KACHELFANG_SCREEN", "screencopy");
    std::unique_ptr<TScreenDC> direct = TScreenDC::Get();
    qputenv("KACHELFANG_SCREEN", "portal");
    std::unique_ptr<TScreenDC> portal = TScreenDC::Get();
    QTemporaryDir dir;
    const QByteArray ppm = QFile::encodeName(dir.filePath(QStringLiteral("screen.ppm")));
    if (!direct->Unavailable().isEmpty() || !grim(ppm)) {
        std::fprintf(stderr, "wayland_grab: needs a wlroots compositor and grim\n");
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
    std::vector<double> ours, viaPortal, theirs;
    try {
        for (int run = -2; run < runs; ++run) { // two runs to warm up
            const double a = timeMs([&] { grab(*direct); });
            const double b = timeMs([&] { grab(*portal); });
            const double c = timeMs([&] { grim(ppm); });
            if (run >= 0) {
                ours.push_back(a);
                viaPortal.push_back(b);
                theirs.push_back(c);
            }
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "wayland_grab: %s\n", e.what());
        return 1;
    }
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    printRow("Wayland screencopy capture " + size, median(ours), "grim -t ppm, same screen", median(theirs), "ms", 1.5);
    printRow("Wayland portal capture " + size, median(viaPortal), "grim -t ppm, same screen", median(theirs), "ms", 3.0);
    return 0;
}
