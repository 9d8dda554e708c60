// Peak memory of the program after a capture of the whole screen, against the
// picture's own size: the program may grow by at most three pictures.
#include "BenchTable.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <xcb/xcb.h>

namespace {

QString run(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QString window(const QString &title)
{
    for (int i = 0; i < 200; ++i) {
        const QString id = run({"search", "--onlyvisible", "--name", "^" + title + "$"}).section('\n', 0, 0);
        if (!id.isEmpty())
            return id;
        QThread::msleep(50);
    }
    return {};
}

double peakMiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        return 1;
    const xcb_screen_t *s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const int w = s->width_in_pixels, h = s->height_in_pixels;

    QProcess program;
    program.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kachelfang")), {});
    if (!program.waitForStarted())
        return 1;
    const QString control = window(QStringLiteral("Screenshot"));
    const QString topLeft = window(QStringLiteral("Links oben"));
    const QString bottomRight = window(QStringLiteral("rechts unten"));
    QThread::msleep(1000);
    const double idle = peakMiB(program.processId());
    // Markers to the corners: the capture is clipped to the whole screen.
    run({"windowmove", topLeft, "-50", "-50"});
    run({"windowmove", bottomRight, QString::number(w - 20), QString::number(h - 10)});
    QThread::msleep(500);
    run({"mousemove", "--window", control, "100", "12", "click", "1"});
    window(QStringLiteral("Vorschau"));
    QThread::msleep(1500);
    const double after = peakMiB(program.processId());
    program.kill();
    program.waitForFinished();
    const double picture = double(w) * h * 4 / (1024 * 1024);
    printRow("peak memory growth, " + std::to_string(w) + "x" + std::to_string(h) + " capture", after - idle,
             "one picture's bytes", picture, "MiB", 3.0);
    return 0;
}
