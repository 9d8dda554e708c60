// Peak memory of the program after a capture of the whole screen, against the
// picture's own size: the program may grow by at most three pictures.
// With --scale-cycles: what the program keeps growing by while the user scales
// the picture to 50 %, to 200 % and restores it, cycle after cycle, driven from
// outside through its menus and input box.
#include "BenchTable.h"
#include "TestSupport.h"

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

// A figure in kB from the process's status: "VmHWM" (its peak), "VmRSS" (now).
double statusKiB(qint64 pid, const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toDouble();
    return -1;
}

double peakMiB(qint64 pid)
{
    const double kib = statusKiB(pid, "VmHWM");
    return kib < 0 ? -1 : kib / 1024;
}

const int Bearbeiten = 70; // the menu's place in the preview's menu bar

bool scale(xcb_window_t preview, const QString &percent)
{
    if (!kt::xPickMenuItem(preview, Bearbeiten, 10, 1))
        return false;
    const xcb_window_t box = kt::xWaitWindow(QStringLiteral("Vergrößern Verkleinern"));
    if (!box || !kt::xTypeInto(box, percent))
        return false;
    kt::xKey(QStringLiteral("Return"));
    return QTest::qWaitFor([] { return kt::xFindWindows(QStringLiteral("Vergrößern Verkleinern")).isEmpty(); }, 15000);
}

bool cycle(xcb_window_t preview)
{
    return scale(preview, QStringLiteral("50")) && scale(preview, QStringLiteral("200"))
           && kt::xPickMenuItem(preview, Bearbeiten, 10, 2); // "Ursprüngliches Bild"
}

// The program's resident memory once it has handled everything so far: a menu
// opens only after the last command has ended.
double settledKiB(kt::Program &program, xcb_window_t preview)
{
    const QList<xcb_window_t> before = kt::xPopups();
    kt::xClick(preview, Bearbeiten, 10);
    (void)QTest::qWaitFor([&] { return kt::xPopups().size() > before.size(); }, 15000);
    const double kib = statusKiB(program.process().processId(), "VmRSS");
    kt::xKey(QStringLiteral("Escape"));
    (void)QTest::qWaitFor([&] { return kt::xPopups().size() == before.size(); }, 15000);
    return kib;
}

int scaleCycles()
{
    const int warmUp = 30, measured = 100;
    kt::Program program;
    if (!program.start())
        return 1;
    const xcb_window_t control = kt::xWaitWindow(QStringLiteral("Screenshot"));
    if (!kt::xWaitKeyboard(control))
        return 1;
    kt::xKey(QStringLiteral("Return")); // "Vorschau"
    const xcb_window_t preview = kt::xWaitWindow(QStringLiteral("Vorschau"));
    if (!preview || !QTest::qWaitFor([] {
            return kt::clipboard(QStringLiteral("TARGETS")).contains("image/png");
        }, 15000))
        return 1;
    for (int i = 0; i < warmUp; ++i)
        if (!cycle(preview))
            return 1;
    const double start = settledKiB(program, preview);
    for (int i = 0; i < measured; ++i)
        if (!cycle(preview))
            return 1;
    const double end = settledKiB(program, preview);
    program.kill();
    // No yardstick runs beside it: the budget is the goal itself.
    printRow("memory growth per 100 scale/restore cycles", (end - start) * 100 / measured,
             "budget per 100 cycles", 100, "KiB", 1.0);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (app.arguments().contains(QStringLiteral("--scale-cycles")))
        return scaleCycles();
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
