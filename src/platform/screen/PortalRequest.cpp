/*
 * Sends screenshot requests to the desktop portal and turns the answers into a picture or a reason
 * for having none. The portal replies twice: the method call returns a request path, then a
 * Response signal on that path carries the result, which Request catches. Take waits for both in a
 * nested event loop and reads the file; AskInAdvance returns at once and leaves a Request on the
 * heap that cleans up after itself. Both listen on the computed path before the call goes out.
 */
#include "screen/PortalRequest.h"
#include "bitmap/TBitmap.h"
#include "screen/PortalFile.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QEventLoop>
#include <QImageReader>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <climits>

namespace portal {
namespace {

const QString Service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString Path = QStringLiteral("/org/freedesktop/portal/desktop");
const QString Interface = QStringLiteral("org.freedesktop.portal.Screenshot");
// How long a request made in advance may wait for its answer, after which its
// file, should one still come, is left alone.
constexpr int AskTimeoutMs = 120000;

// A file that cannot be decoded gives a null image, and it still goes to RemoveIfMade with the
// snapshot.
QImage takeFile(const QString &path, const Before &snapshot)
{
    QImage picture;
    {
        // The reader has a block of its own so that the file is closed before it may be removed.
        // Its limit counts in megabytes, hence the shift by 20: 1 GiB becomes 1024, and less than
        // 256 MiB is raised to 256.
        QImageReader reader(path);
        // A screen's picture, however many monitors, may take what a bitmap may.
        reader.setAllocationLimit(int(std::clamp<qint64>(TBitmap::MaxBytes() >> 20, 256, INT_MAX)));
        reader.read(&picture);
    }
    RemoveIfMade(path, snapshot);
    return picture;
}

// The file the portal names in a successful answer, or nothing.
QString fileOf(uint code, const QVariantMap &results)
{
    // A missing "uri" makes an empty URL, which is no local file, so the result is empty as it is
    // for a code other than 0.
    const QUrl uri(results.value(QStringLiteral("uri")).toString());
    return code == 0 && uri.isLocalFile() ? uri.toLocalFile() : QString();
}

// One request: its object path, where the portal answers once.
class Request : public QObject {
    Q_OBJECT
public:
    explicit Request(QObject *parent = nullptr) : QObject(parent) {}

    // Set by the first Response and not reset: one Request serves one call.
    bool answered = false;
    uint code = 2;
    QVariantMap results;
    Before snapshot; // taken before the request is sent

    // The path the portal will use, known before the call so that no answer
    // can come before we listen.
    bool listen(QDBusConnection bus, const QString &path)
    {
        // Callers come here a second time with the path from the method's reply, which may be the
        // one they computed; it must not be connected twice.
        if (m_paths.contains(path))
            return true;
        m_paths << path;
        // Only the portal itself may answer: the connection filters on its name.
        return bus.connect(Service, path, QStringLiteral("org.freedesktop.portal.Request"),
                           QStringLiteral("Response"), this, SLOT(response(uint, QVariantMap)));
    }

    // Undoes each connection made by listen, with the same arguments. A second call finds the list
    // empty and does nothing.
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
        // Two paths may be connected, so a further signal is possible; the first answer stands.
        if (answered)
            return;
        answered = true;
        code = responseCode;
        results = responseResults;
        // Comes last because the slots connected to done read code and results.
        emit done();
    }

private:
    QStringList m_paths;
};

// Prefix and hexadecimal digits only, so the token can stand as an element of a D-Bus object path.
QString newToken()
{
    return QStringLiteral("kachelfang%1").arg(QRandomGenerator::global()->generate64(), 0, 16);
}

// The portal derives the path from the caller's unique name and the token: ":1.42" loses its colon
// and becomes "1_42", so the path ends in request/1_42/<token>.
QString requestPath(const QDBusConnection &bus, const QString &token)
{
    QString sender = bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

// The token must be the one given to requestPath, or the answer comes on a path nobody listens to.
QDBusMessage screenshotCall(const QString &parentWindow, const QString &token)
{
    QDBusMessage call = QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("Screenshot"));
    call << parentWindow
         << QVariantMap{{QStringLiteral("handle_token"), token}, {QStringLiteral("interactive"), false}};
    return call;
}

// Tells an absent portal from one that fails: ServiceUnknown becomes NoPortal in Take, while a
// timeout becomes NoAnswer.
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

// Call it only once the request is answered. Code 1 is Cancelled and any other code but 0 is
// Refused; a success without a local file, or with one that does not decode, is Unreadable.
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
    // The version's value does not matter: a normal reply shows that the interface is there.
    return reply.type() == QDBusMessage::ReplyMessage;
}

Screenshot Take(const QString &parentWindow, int timeoutMs)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // A default Screenshot says NoPortal.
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
    // One timer covers both waits below, so together they take no more than timeoutMs.
    deadline.start(timeoutMs);

    QDBusPendingCallWatcher call(bus.asyncCall(screenshotCall(parentWindow, token), timeoutMs));
    QObject::connect(&call, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    // Three signals quit the same loop, so the condition is checked after each return. The
    // Response may come before the method's reply; then answered is already set and the second
    // loop is skipped.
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

// The request ends in one of three ways: an answer, the timeout or a failed call. Each stops
// listening and uses deleteLater, since the request's own signal may still be running.
void AskInAdvance(const QString &parentWindow)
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
            RemoveIfMade(file, request->snapshot);
        request->deleteLater();
    });
    // With the request as context, the timer's function is dropped when the request is deleted
    // first.
    QTimer::singleShot(AskTimeoutMs, request, [request] {
        request->forget(QDBusConnection::sessionBus());
        request->deleteLater();
    });
    // As a child of the request, the watcher goes with it.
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

} // namespace portal

#include "PortalRequest.moc"
