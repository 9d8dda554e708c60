// The clipboard with a 3840x2160 screenshot on it: another program (xclip)
// reading it as image/png end to end, each time from a freshly assigned picture
// so that the helper encodes it, against QImage::save(buffer, "PNG") at Qt's
// defaults on the same picture. Also the time of Assign itself, and the peak
// memory it adds to the program.
#include "BenchTable.h"
#include "Screenshot.h"
#include "clipboard/Clipboard.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QStandardPaths>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace {

qint64 peakMemory()
{
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return 0;
}

double ms(const QElapsedTimer &clock)
{
    return double(clock.nsecsElapsed()) / 1e6;
}

// Milliseconds until `xclip -o` has received the whole target and ended.
double xclipRead(const QByteArray &xclip, const char *target)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char *argv[] = {const_cast<char *>(xclip.constData()), const_cast<char *>("-selection"),
                    const_cast<char *>("clipboard"), const_cast<char *>("-t"), const_cast<char *>(target),
                    const_cast<char *>("-o"), nullptr};
    QElapsedTimer clock;
    clock.start();
    pid_t pid;
    int status = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) == 0)
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return status == 0 ? ms(clock) : -1;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 7;
    const QByteArray xclip = QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("xclip")));
    if (xclip.isEmpty()) {
        std::fprintf(stderr, "bench_clipboard: xclip is missing\n");
        return 1;
    }

    const qint64 idle = peakMemory();
    TBitmap bitmap;
    bitmap.setImage(bench::DesktopScreenshot(3840, 2160));
    const double pictureMB = double(bitmap.Image().sizeInBytes()) / (1 << 20);
    const qint64 captured = peakMemory();
    QElapsedTimer clock;
    clock.start();
    Clipboard()->Assign(bitmap);
    std::vector<double> assign{ms(clock)};
    const qint64 assigned = peakMemory();
    const auto megabytes = [](qint64 bytes) { return double(bytes) / (1 << 20); };

    std::vector<double> fresh, cached, save;
    for (int i = 0; i < runs; ++i) {
        if (i > 0) {
            clock.restart();
            Clipboard()->Assign(bitmap);
            assign.push_back(ms(clock));
        }
        fresh.push_back(xclipRead(xclip, "image/png"));
        cached.push_back(xclipRead(xclip, "image/png"));
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        clock.restart();
        bitmap.Image().save(&buffer, "PNG");
        save.push_back(ms(clock));
    }
    Clipboard()->Assign(TBitmap()); // leaves no helper behind

    printRow("xclip reads 3840x2160 image/png (new picture)", median(fresh), "QImage::save PNG, Qt's defaults",
             median(save), "ms", 0.2);
    printRow("xclip reads it again (PNG kept)", median(cached), "QImage::save PNG, Qt's defaults", median(save),
             "ms", 0.4);
    printRow("peak memory added by Assign", megabytes(assigned - captured), "the picture's bytes", pictureMB, "MB",
             3.0);
    printRow("peak memory above idle: picture made, Assign", megabytes(assigned - idle), "the picture's bytes",
             pictureMB, "MB", 3.0);
    // Assign has no yardstick of its own: shown beside the PNG encoding for scale.
    std::printf("| %-44s | %10.2f %-3s | %-34s | %10.2f %-3s | %6s | %-22s | %-4s |\n",
                "Assign 3840x2160 (start helper, hand over)", median(assign), "ms", "QImage::save PNG, Qt's defaults",
                median(save), "ms", "-", "for information", "-");
    return 0;
}
