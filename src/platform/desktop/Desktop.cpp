#include "desktop/Desktop.h"
#include "desktop/PlainMessage.h"
#include "forms/Application.h"
#include "forms/Dialogs.h"
#include "screen/PortalScreenshot.h"
#include "screen/TScreenDC.h"

#include "base/X11.h"

#include <QApplication>
#include <QBackingStore>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QScreen>
#include <QTranslator>
#include <QWindow>
#include <cstdio>
#include <memory>
#include <sys/stat.h>
#include <xcb/xcb.h>

namespace desktop {

const QString NoXServer = QStringLiteral(
    "Kachelfang braucht einen X-Server (X11 oder XWayland) und findet keinen: DISPLAY ist nicht "
    "gesetzt oder der X-Server antwortet nicht.\nUnter Wayland kann ein Programm weder seine Fenster "
    "selbst platzieren noch den Bildschirm lesen. Bitte XWayland einschalten oder eine X11-Sitzung "
    "wählen.");

const QString NoScreenAccess = QStringLiteral(
    "Kachelfang läuft unter Wayland (XWayland) und findet keinen Weg, den Bildschirm zu lesen: Weder das "
    "Desktop-Portal für Bildschirmfotos noch der Wayland-Compositor selbst (wlr-screencopy) antworten. "
    "Aufnahmen sind so nicht möglich.\nBitte installieren Sie xdg-desktop-portal mit dem Portal Ihrer "
    "Desktop-Umgebung (xdg-desktop-portal-gnome, xdg-desktop-portal-kde oder xdg-desktop-portal-wlr).");

const QString UnsupportedDepth = QStringLiteral(
    "Kachelfang kann auf dieser Anzeige nicht laufen: Eine Farbtiefe von %1 Bit wird nicht unterstützt.\n"
    "Bitte die Anzeige auf 16 oder 24 Bit Farbtiefe einstellen.");

namespace {

void tellOnStderr(const QString &text)
{
    std::fprintf(stderr, "kachelfang: %s\n", text.toLocal8Bit().constData());
}

// Qt falls back to the invisible "minimal" platform when it cannot reach a
// Wayland compositor; then the message stays on standard error only.
void showOnWayland(int &argc, char **argv, const QString &text)
{
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return;
    qputenv("QT_QPA_PLATFORM", "wayland;minimal");
    QApplication app(argc, argv);
    if (QGuiApplication::platformName() != QLatin1String("wayland"))
        return;
    QTranslator german;
    if (german.load(QStringLiteral("qtbase_de"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&german);
    QMessageBox box(QMessageBox::Critical, TApplication::TitleFromFileName(QString::fromLocal8Bit(argv[0])), text,
                    QMessageBox::Ok);
    box.exec();
}

} // namespace

void ForgetMissingFolders()
{
    for (const char *name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
        const QByteArray folder = qgetenv(name);
        struct stat info;
        // stat follows links, so a link to a folder is kept. An empty variable is left as it is.
        if (!folder.isEmpty() && (::stat(folder.constData(), &info) != 0 || !S_ISDIR(info.st_mode)))
            qunsetenv(name);
    }
}

bool RequireXServer(int &argc, char **argv)
{
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    const bool reachable = !xcb_connection_has_error(c);
    xcb_disconnect(c);
    if (reachable)
        return true;
    tellOnStderr(NoXServer);
    showOnWayland(argc, argv, NoXServer);
    return false;
}

bool RequirePaintableScreen()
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
        QBackingStore store(&probe);
        store.resize(QSize(1, 1));
        store.beginPaint(QRegion(0, 0, 1, 1));
        QPaintDevice *device = store.paintDevice();
        paintable = device && device->paintEngine();
        store.endPaint();
    }
    qInstallMessageHandler(previous);
    if (paintable)
        return true;
    const xcb_screen_t *s = x11::screen();
    const QString refusal = UnsupportedDepth.arg(s ? int(s->root_depth) : QGuiApplication::primaryScreen()->depth());
    tellOnStderr(refusal);
    // For a user who started the program from a menu: drawn by the X server.
    ShowPlainMessage(TApplication::TitleFromFileName(QCoreApplication::applicationFilePath()), refusal);
    return false;
}

bool OnXWaylandServer()
{
    // XWayland names its outputs XWAYLAND0, XWAYLAND1, …
    for (const QScreen *screen : QGuiApplication::screens())
        if (screen->name().startsWith(QLatin1String("XWAYLAND")))
            return true;
    return false;
}

namespace {

// The portal's handle of a window of ours.
QString portalHandle(const QWindow *window)
{
    return QStringLiteral("x11:%1").arg(window->winId(), 0, 16);
}

// Asks the portal once, when a window of ours first has the focus.
void askWhenInFront()
{
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app)
        return;
    auto asked = std::make_shared<QMetaObject::Connection>();
    *asked = QObject::connect(app, &QGuiApplication::focusWindowChanged, app, [asked](QWindow *window) {
        if (!window)
            return;
        QObject::disconnect(*asked);
        portal::AskInAdvance(portalHandle(window));
    });
}

} // namespace

void CheckScreenAccess()
{
    if (!OnXWaylandServer() || TScreenDC::Screencopy())
        return;
    if (portal::Available()) {
        askWhenInFront();
        return;
    }
    tellOnStderr(NoScreenAccess);
    ShowMessage(NoScreenAccess);
}

} // namespace desktop
