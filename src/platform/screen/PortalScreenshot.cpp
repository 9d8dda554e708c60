#include "screen/PortalScreenshot.h"
#include "base/Exceptions.h"
#include "bitmap/TBitmap.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QMap>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace portal {
namespace {

const QString Service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString Path = QStringLiteral("/org/freedesktop/portal/desktop");
const QString Interface = QStringLiteral("org.freedesktop.portal.Screenshot");
const QString StoreService = QStringLiteral("org.freedesktop.impl.portal.PermissionStore");
const QString StorePath = QStringLiteral("/org/freedesktop/impl/portal/PermissionStore");
// Where xdg-desktop-portal keeps the answer for screenshots, for every program
// outside a sandbox (app id "").
const QString StoreTable = QStringLiteral("screenshot");
const QString StoreId = QStringLiteral("screenshot");
// How long a request made in advance may wait for its answer, after which its
// file, should one still come, is left alone.
constexpr int AskTimeoutMs = 120000;

struct FileStatus {
    bool exists = false;
    struct statx x{};
};

FileStatus status(const QByteArray &path)
{
    FileStatus s;
    s.exists = ::statx(AT_FDCWD, path.constData(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &s.x) == 0;
    return s;
}

bool before(const statx_timestamp &t, const timespec &since)
{
    return t.tv_sec < since.tv_sec || (t.tv_sec == since.tv_sec && long(t.tv_nsec) < since.tv_nsec);
}

// A screenshot tool must not leave one picture behind per capture; but only
// the file the portal made for this request is ours to remove.
void removeIfMade(const QString &path, const Before &snapshot)
{
    const QByteArray name = QFile::encodeName(path);
    const FileStatus checked = status(name);
    if (!snapshot.Made(path))
        return;
    // Still the file that was checked.
    const FileStatus now = status(name);
    if (now.exists && now.x.stx_ino == checked.x.stx_ino && now.x.stx_dev_major == checked.x.stx_dev_major
        && now.x.stx_dev_minor == checked.x.stx_dev_minor)
        ::unlink(name.constData());
}

QImage takeFile(const QString &path, const Before &snapshot)
{
    QImage picture;
    {
        QImageReader reader(path);
        // A screen's picture, however many monitors, may take what a bitmap may.
        reader.setAllocationLimit(int(std::clamp<qint64>(TBitmap::MaxBytes() >> 20, 256, INT_MAX)));
        reader.read(&picture);
    }
    removeIfMade(path, snapshot);
    return picture;
}

// The file the portal names in a successful answer, or nothing.
QString fileOf(uint code, const QVariantMap &results)
{
    const QUrl uri(results.value(QStringLiteral("uri")).toString());
    return code == 0 && uri.isLocalFile() ? uri.toLocalFile() : QString();
}

// One request: its object path, where the portal answers once.
class Request : public QObject {
    Q_OBJECT
public:
    explicit Request(QObject *parent = nullptr) : QObject(parent) {}

    bool answered = false;
    uint code = 2;
    QVariantMap results;
    Before snapshot; // taken before the request is sent

    // The path the portal will use, known before the call so that no answer
    // can come before we listen.
    bool listen(QDBusConnection bus, const QString &path)
    {
        if (m_paths.contains(path))
            return true;
        m_paths << path;
        // Only the portal itself may answer: the connection filters on its name.
        return bus.connect(Service, path, QStringLiteral("org.freedesktop.portal.Request"),
                           QStringLiteral("Response"), this, SLOT(response(uint, QVariantMap)));
    }

    void forget(QDBusConnection bus)
    {
        for (const QString &path : std::as_const(m_paths))
            bus.disconnect(Service, path, QStringLiteral("org.freedesktop.portal.Request"),
                           QStringLiteral("Response"), this, SLOT(response(uint, QVariantMap)));
        m_paths.clear();
    }

signals:
    void done();

public slots:
    void response(uint responseCode, const QVariantMap &responseResults)
    {
        if (answered)
            return;
        answered = true;
        code = responseCode;
        results = responseResults;
        emit done();
    }

private:
    QStringList m_paths;
};

QString newToken()
{
    return QStringLiteral("kachelfang%1").arg(QRandomGenerator::global()->generate64(), 0, 16);
}

QString requestPath(const QDBusConnection &bus, const QString &token)
{
    QString sender = bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

QDBusMessage screenshotCall(const QString &parentWindow, const QString &token)
{
    QDBusMessage call = QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("Screenshot"));
    call << parentWindow
         << QVariantMap{{QStringLiteral("handle_token"), token}, {QStringLiteral("interactive"), false}};
    return call;
}

bool missing(const QDBusError &error)
{
    switch (error.type()) {
    case QDBusError::ServiceUnknown:
    case QDBusError::UnknownObject:
    case QDBusError::UnknownInterface:
    case QDBusError::UnknownMethod:
    case QDBusError::Disconnected:
        return true;
    default:
        return false;
    }
}

Screenshot outcomeOf(const Request &request)
{
    Screenshot s;
    if (request.code != 0) {
        s.outcome = request.code == 1 ? Outcome::Cancelled : Outcome::Refused;
        return s;
    }
    const QString file = fileOf(request.code, request.results);
    if (file.isEmpty()) {
        s.outcome = Outcome::Unreadable;
        return s;
    }
    s.picture = takeFile(file, request.snapshot);
    s.outcome = s.picture.isNull() ? Outcome::Unreadable : Outcome::Picture;
    return s;
}

QDBusMessage storeCall(const QString &method)
{
    return QDBusMessage::createMethodCall(StoreService, StorePath, QStringLiteral("org.freedesktop.impl.portal.PermissionStore"),
                                          method);
}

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
std::function<void()> askAgain(int timeoutMs, bool forget);

// Says what failed, truthfully for each way a request can end without a picture.
[[noreturn]] void fail(const Screenshot &shot, int timeoutMs)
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

std::function<void()> askAgain(int timeoutMs, bool forget)
{
    return [timeoutMs, forget] {
        if (forget && !ForgetPermission())
            throw Exception(msg::PermissionKept);
        const Screenshot shot = Take(focusedWindow(), timeoutMs);
        if (shot.outcome != Outcome::Picture)
            fail(shot, timeoutMs);
    };
}

} // namespace

bool Available()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(Service, Path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << Interface << QStringLiteral("version");
    // Starts the portal where the bus knows how; a first start takes a moment.
    const QDBusMessage reply = bus.call(get, QDBus::Block, 10000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

Screenshot Take(const QString &parentWindow, int timeoutMs)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return {};
    const QString token = newToken();
    Request request;
    request.listen(bus, requestPath(bus, token));

    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&request, &Request::done, &loop, &QEventLoop::quit);
    deadline.start(timeoutMs);

    QDBusPendingCallWatcher call(bus.asyncCall(screenshotCall(parentWindow, token), timeoutMs));
    QObject::connect(&call, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    while (!call.isFinished() && deadline.isActive())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    Screenshot result;
    if (!call.isFinished()) {
        result.outcome = Outcome::NoAnswer;
    } else if (call.isError()) {
        result.outcome = missing(call.error()) ? Outcome::NoPortal : Outcome::NoAnswer;
    } else {
        // An older portal may answer on a path of its own choosing.
        const QDBusPendingReply<QDBusObjectPath> handle(call);
        request.listen(bus, handle.value().path());
        while (!request.answered && deadline.isActive())
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        result = request.answered ? outcomeOf(request) : Screenshot{Outcome::NoAnswer, {}};
    }
    request.forget(bus);
    return result;
}

namespace {

void askInAdvance(const QString &parentWindow)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    const QString token = newToken();
    // Lives until the portal answers, or gives up waiting.
    auto *request = new Request;
    request->listen(bus, requestPath(bus, token));
    QObject::connect(request, &Request::done, request, [request] {
        QDBusConnection session = QDBusConnection::sessionBus();
        request->forget(session);
        const QString file = fileOf(request->code, request->results);
        if (!file.isEmpty())
            removeIfMade(file, request->snapshot);
        request->deleteLater();
    });
    QTimer::singleShot(AskTimeoutMs, request, [request] {
        request->forget(QDBusConnection::sessionBus());
        request->deleteLater();
    });
    auto *call = new QDBusPendingCallWatcher(bus.asyncCall(screenshotCall(parentWindow, token)), request);
    QObject::connect(call, &QDBusPendingCallWatcher::finished, request, [request, call] {
        if (call->isError()) {
            request->forget(QDBusConnection::sessionBus());
            request->deleteLater();
            return;
        }
        const QDBusPendingReply<QDBusObjectPath> handle(*call);
        request->listen(QDBusConnection::sessionBus(), handle.value().path());
    });
}

} // namespace

// Whether the desktop's portal asks the user before it gives a program its
// first screenshot: GNOME's does (and keeps the answer in the permission
// store); KDE's asks nothing, so a request in advance there would only leave
// a picture that nobody wants, and a file behind when the program ends first.
static bool asksFirst()
{
    const QStringList desktops = qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return desktops.contains(QLatin1String("GNOME"), Qt::CaseInsensitive);
}

void Prepare(const QString &parentWindow)
{
    if (!asksFirst())
        return;
    // Answered once, the desktop asks no more: no request, so no flash and no
    // screenshot at every start.
    switch (StoredPermission()) {
    case Permission::Granted:
    case Permission::Denied:
        return;
    default:
        askInAdvance(parentWindow);
    }
}

QImage Desktop(int timeoutMs)
{
    Screenshot shot = Take(QString(), timeoutMs);
    if (shot.outcome != Outcome::Picture)
        fail(shot, timeoutMs);
    return std::move(shot.picture);
}

Permission StoredPermission()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return Permission::Unknown;
    QDBusMessage lookup = storeCall(QStringLiteral("Lookup"));
    lookup << StoreTable << StoreId;
    // The store starts on its first use.
    const QDBusMessage reply = bus.call(lookup, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage)
        return reply.errorName() == QLatin1String("org.freedesktop.portal.Error.NotFound") ? Permission::Open
                                                                                           : Permission::Unknown;
    QMap<QString, QStringList> apps;
    if (!reply.arguments().isEmpty())
        reply.arguments().constFirst().value<QDBusArgument>() >> apps;
    const QStringList stored = apps.value(QString());
    if (stored == QStringList{QStringLiteral("yes")})
        return Permission::Granted;
    if (stored == QStringList{QStringLiteral("no")})
        return Permission::Denied;
    if (stored == QStringList{QStringLiteral("ask")})
        return Permission::AskEachTime;
    return Permission::Open;
}

bool ForgetPermission()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusMessage forget = storeCall(QStringLiteral("DeletePermission"));
    forget << StoreTable << StoreId << QString();
    const QDBusMessage reply = bus.call(forget, QDBus::Block, 10000);
    return reply.type() == QDBusMessage::ReplyMessage
           || reply.errorName() == QLatin1String("org.freedesktop.portal.Error.NotFound");
}

QString PicturesFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
}

Before::Before() : Before(PicturesFolder(), true) {}

Before::Before(const QString &picturesFolder, bool birthTimes) : m_birthTimes(birthTimes), m_folder(picturesFolder)
{
    // The clock most file systems stamp their files with.
    clock_gettime(CLOCK_REALTIME_COARSE, &m_since);
    if (m_folder.isEmpty() || !status(QFile::encodeName(m_folder)).exists)
        return;
    // In the folder the portals use, the names tell exactly: a file of a name
    // that was there before is the user's, whatever the portal wrote into it.
    const QStringList names = QDir(m_folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    m_names = QSet<QString>(names.begin(), names.end());
    m_listed = true;
}

bool Before::Made(const QString &path) const
{
    const FileStatus file = status(QFile::encodeName(path));
    if (!file.exists || !S_ISREG(file.x.stx_mode) || file.x.stx_uid != ::geteuid() || file.x.stx_nlink != 1)
        return false;
    const QFileInfo info(path);
    if (m_listed && info.absolutePath() == QDir(m_folder).absolutePath())
        return !m_names.contains(info.fileName());
    // Elsewhere, born since. A file the fine clock stamped in the coarse
    // clock's last tick before now counts as new too: one tick, a few ms.
    return m_birthTimes && (file.x.stx_mask & STATX_BTIME) && !before(file.x.stx_btime, m_since);
}

} // namespace portal

#include "PortalScreenshot.moc"
