#include "screen/PortalFailure.h"
#include "base/Exceptions.h"
#include "screen/PortalFile.h"
#include "screen/PortalPermission.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QTimer>
#include <QWindow>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace portal {
namespace {

// The window of ours that has the focus, as the portal names windows. Right
// after a box of ours has closed, the window manager has yet to hand the
// focus back.
QString focusedWindow()
{
    if (!QGuiApplication::focusWindow() && qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        QEventLoop loop;
        QTimer::singleShot(2000, &loop, &QEventLoop::quit);
        QObject::connect(qGuiApp, &QGuiApplication::focusWindowChanged, &loop, [&loop](QWindow *window) {
            if (window)
                loop.quit();
        });
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    const QWindow *window = QGuiApplication::focusWindow();
    return window ? QStringLiteral("x11:%1").arg(window->winId(), 0, 16) : QString();
}

// Where the user can do something about a portal that gave up.
[[noreturn]] void cancelled()
{
    const QString folder = PicturesFolder();
    const QByteArray name = QFile::encodeName(folder);
    struct stat s;
    if (!folder.isEmpty() && ::stat(name.constData(), &s) != 0 && errno == ENOENT)
        throw Exception(msg::ScreenPicturesMissing.arg(QDir::toNativeSeparators(folder)), [folder] {
            if (!QDir().mkpath(folder))
                throw Exception(msg::FolderCreate.arg(QDir::toNativeSeparators(folder)));
        });
    if (!folder.isEmpty() && S_ISDIR(s.st_mode) && ::access(name.constData(), W_OK | X_OK) != 0)
        throw Exception(msg::ScreenPicturesReadOnly.arg(QDir::toNativeSeparators(folder)));
    throw Exception(msg::ScreenCancelled);
}

// Asks again while a window of ours is in front, after the stored answer has
// been forgotten where `forget` says so; the picture is thrown away.
std::function<void()> askAgain(int timeoutMs, bool forget)
{
    return [timeoutMs, forget] {
        if (forget && !ForgetPermission())
            throw Exception(msg::PermissionKept);
        const Screenshot shot = Take(focusedWindow(), timeoutMs);
        if (shot.outcome != Outcome::Picture)
            Fail(shot, timeoutMs);
    };
}

} // namespace

// Says what failed, truthfully for each way a request can end without a picture.
void Fail(const Screenshot &shot, int timeoutMs)
{
    switch (shot.outcome) {
    case Outcome::Picture:
    case Outcome::Unreadable:
        throw Exception(msg::ScreenUnreadable);
    case Outcome::NoPortal:
        throw Exception(msg::ScreenNoPortal);
    case Outcome::Cancelled:
        cancelled();
    case Outcome::Refused:
        if (StoredPermission() == Permission::Denied)
            throw Exception(msg::ScreenDenied, askAgain(timeoutMs, true));
        throw Exception(msg::ScreenRefused);
    case Outcome::NoAnswer:
        switch (StoredPermission()) {
        case Permission::Open:
        case Permission::AskEachTime:
            throw Exception(msg::ScreenUnanswered, askAgain(timeoutMs, false));
        default:
            throw Exception(msg::ScreenNoAnswer);
        }
    }
    throw Exception(msg::ScreenNoAnswer);
}

} // namespace portal
