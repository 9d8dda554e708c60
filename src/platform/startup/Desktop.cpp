/*
 * Checks whether the program can show windows and read the screen here, and words the message for
 * the user when it cannot. ForgetMissingFolders and XServerReachable need no application object
 * and run before it exists; the other functions come after it. An empty string as a result means
 * that no problem was found.
 */
#include "startup/Desktop.h"
#include "screen/TScreenDC.h"

#include "base/X11.h"

#include <QBackingStore>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <memory>
#include <sys/stat.h>
#include <xcb/xcb.h>

namespace startup {

const QString NoXServer = QStringLiteral(
    "Kachelfang braucht einen X-Server (X11 oder XWayland) und findet keinen: DISPLAY ist nicht "
    "gesetzt oder der X-Server antwortet nicht.\nUnter Wayland kann ein Programm weder seine Fenster "
    "selbst platzieren noch den Bildschirm lesen. Bitte XWayland einschalten oder eine X11-Sitzung "
    "wählen.");

const QString UnsupportedDepth = QStringLiteral(
    "Kachelfang kann auf dieser Anzeige nicht laufen: Eine Farbtiefe von %1 Bit wird nicht unterstützt.\n"
    "Bitte die Anzeige auf 16 oder 24 Bit Farbtiefe einstellen.");

void ForgetMissingFolders()
{
    for (const char *name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
        const QByteArray folder = qgetenv(name);
        struct stat info;
        // An unset and an empty variable both read as empty and are left alone. stat follows
        // links, so a link to a folder counts as a folder.
        if (!folder.isEmpty() && (::stat(folder.constData(), &info) != 0 || !S_ISDIR(info.st_mode)))
            qunsetenv(name);
    }
}

bool XServerReachable()
{
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    const bool reachable = !xcb_connection_has_error(c);
    // xcb_connect returns an object even when it fails, and that must be released too.
    xcb_disconnect(c);
    return reachable;
}

QString UnpaintableScreen()
{
    // Paint one pixel the way every window of ours paints: into the backing
    // store of a native window. Qt has no image format for a palette visual,
    // and its paint device then has no paint engine. Qt's own complaints about
    // that would only come before our message.
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    QWindow probe;
    probe.setSurfaceType(QSurface::RasterSurface);
    probe.resize(1, 1);
    probe.create();
    bool paintable = false;
    {
        // The inner block destroys the store while its window still exists and Qt's messages are
        // still muted.
        QBackingStore store(&probe);
        store.resize(QSize(1, 1));
        store.beginPaint(QRegion(0, 0, 1, 1));
        QPaintDevice *device = store.paintDevice();
        paintable = device && device->paintEngine();
        store.endPaint();
    }
    qInstallMessageHandler(previous);
    if (paintable)
        return QString();
    const xcb_screen_t *s = x11::screen();
    // The server's root depth comes first, Qt's figure only without an X screen. A depth of 8
    // gives "Eine Farbtiefe von 8 Bit".
    return UnsupportedDepth.arg(s ? int(s->root_depth) : QGuiApplication::primaryScreen()->depth());
}

QString ScreenAccessProblem()
{
    const std::unique_ptr<TScreenDC> screen = TScreenDC::Get();
    return screen ? screen->Unavailable() : QString();
}

void PrepareScreenWhenInFront(QWidget *window)
{
    std::shared_ptr<TScreenDC> screen = TScreenDC::Get();
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!screen || !app || !window)
        return;
    // The slot ends its own connection, so that Prepare runs once at most. connect returns that
    // connection only after the lambda is built, hence the shared object that is filled in
    // afterwards.
    auto done = std::make_shared<QMetaObject::Connection>();
    *done = QObject::connect(app, &QGuiApplication::focusWindowChanged, window, [window, screen, done](QWindow *focus) {
        if (!focus || focus != window->windowHandle())
            return;
        QObject::disconnect(*done);
        // The portal's handle of the window.
        screen->Prepare(QStringLiteral("x11:%1").arg(focus->winId(), 0, 16));
    });
}

} // namespace startup
