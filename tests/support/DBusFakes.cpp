/*
 * Runs the D-Bus services a test needs as child processes and ends them in the destructors.
 * SessionBus launches a daemon and puts its address into the environment, where processes started
 * later find it; FakePortal and PermissionStore run their services on the session bus and wait for
 * them to come up. The constructors do not report a failed start, so a test asks running() before
 * it relies on a service.
 */
#include "DBusFakes.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QTemporaryFile>
#include <QTest>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kt {

// Each early return leaves m_address empty, which is what running() tests. The address is known
// only once the daemon has printed it, so clients can connect as soon as this returns.
SessionBus::SessionBus()
{
    QTemporaryFile config(QDir::temp().filePath(QStringLiteral("kachelfang-bus-XXXXXX.conf")));
    // QTemporaryFile would otherwise delete the file at the end of this constructor; the
    // destructor of SessionBus removes it by name.
    config.setAutoRemove(false);
    if (!config.open())
        return;
    m_config = config.fileName();
    config.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>\n"
                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    config.close();
    // Started without Qt's process machinery, which needs an application
    // object: the bus may have to exist before that.
    int address[2];
    if (::pipe2(address, O_CLOEXEC) != 0)
        return;
    const QByteArray configArg = "--config-file=" + QFile::encodeName(m_config);
    char *argv[] = {const_cast<char *>("dbus-daemon"), const_cast<char *>(configArg.constData()),
                    const_cast<char *>("--nofork"), const_cast<char *>("--print-address=3"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The daemon prints to descriptor 3, as its argument says. The copy lacks the close-on-exec
    // flag of the pipe's own ends, and closing everything from 4 up keeps the test's other files
    // out of the daemon.
    posix_spawn_file_actions_adddup2(&actions, address[1], 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    if (posix_spawnp(&m_pid, "dbus-daemon", &actions, nullptr, argv, environ) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(address[1]);
    // The daemon prints its address once it listens; the pipe ends if it fails.
    QByteArray line;
    // The parent's write end is closed by now. If it were still open, a daemon that dies would
    // bring no end of file and the read would block for good. Without a child the loop does not
    // run at all.
    for (char c; m_pid > 0;) {
        const ssize_t n = ::read(address[0], &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n')
            break;
        line += c;
    }
    ::close(address[0]);
    m_address = QString::fromUtf8(line).trimmed();
    if (!m_address.isEmpty())
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toUtf8());
}

SessionBus::~SessionBus()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (!m_config.isEmpty())
        QFile::remove(m_config);
}

FakePortal::FakePortal(const Options &options, const QStringList &env) : m_log(options.log)
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // The first = splits the name from the value and later ones belong to the value: A=b=c sets A
    // to b=c. An entry replaces an inherited variable of the same name.
    for (const QString &kv : env)
        e.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));
    m_process.setProcessEnvironment(e);
    QStringList args{QStringLiteral("--answer"), QString::number(options.answer)};
    if (!options.picture.isEmpty())
        args << QStringLiteral("--picture") << options.picture;
    if (!options.folder.isEmpty())
        args << QStringLiteral("--folder") << options.folder;
    if (!options.log.isEmpty())
        args << QStringLiteral("--log") << options.log;
    if (options.silent)
        args << QStringLiteral("--silent");
    if (!options.name.isEmpty())
        args << QStringLiteral("--name") << options.name;
    if (!options.asks.isEmpty())
        args << QStringLiteral("--asks") << options.asks;
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("fake_portal")), args);
    m_process.waitForStarted(WaitTimeoutMs);
    // "ready" once it owns the portal's name on the bus
    (void)QTest::qWaitFor([&] {
        // The exit of the process ends the wait too, so a portal that fails at once does not cost
        // the whole timeout.
        return m_process.canReadLine() || m_process.state() != QProcess::Running;
    }, WaitTimeoutMs);
}

FakePortal::~FakePortal()
{
    m_process.terminate();
    if (!m_process.waitForFinished(WaitTimeoutMs))
        m_process.kill();
}

bool FakePortal::running() const
{
    return m_process.state() == QProcess::Running;
}

// Reads the log anew on each call; a file that cannot be opened gives an empty list, just as no
// requests do.
QStringList FakePortal::requests() const
{
    QFile f(m_log);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

namespace {

const QString StoreName = QStringLiteral("org.freedesktop.impl.portal.PermissionStore");

QDBusMessage storeCall(const QString &method)
{
    return QDBusMessage::createMethodCall(StoreName, QStringLiteral("/org/freedesktop/impl/portal/PermissionStore"),
                                          StoreName, method);
}

} // namespace

PermissionStore::PermissionStore()
{
    m_data = QDir::temp().filePath(QStringLiteral("kachelfang-store-%1").arg(QCoreApplication::applicationPid()));
    QDir(m_data).removeRecursively();
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("XDG_DATA_HOME"), m_data);
    m_process.setProcessEnvironment(e);
    // Version 1.16 complains on standard error about every lookup of a table
    // that once held entries and is empty now; it answers rightly all the same.
    m_process.setStandardErrorFile(QProcess::nullDevice());
    m_process.start(QStringLiteral("/usr/libexec/xdg-permission-store"), {QStringLiteral("--replace")});
    // A started process is not enough: calls reach the store only once its name is registered on
    // the bus.
    m_running = m_process.waitForStarted() && QTest::qWaitFor([] {
        return QDBusConnection::sessionBus().interface()->isServiceRegistered(StoreName).value();
    }, 10000);
}

PermissionStore::~PermissionStore()
{
    m_process.terminate();
    if (!m_process.waitForFinished(5000))
        m_process.kill();
    QDir(m_data).removeRecursively();
}

// Lookup answers with a map from application ID to a list of permissions. After an error reply the
// map stays empty, which reads like no stored answer.
QString PermissionStore::screenshots() const
{
    QDBusMessage lookup = storeCall(QStringLiteral("Lookup"));
    lookup << QStringLiteral("screenshot") << QStringLiteral("screenshot");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(lookup);
    QMap<QString, QStringList> apps;
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
        reply.arguments().constFirst().value<QDBusArgument>() >> apps;
    return apps.value(QString()).join(QLatin1Char(' '));
}

void PermissionStore::setScreenshots(const QString &answer) const
{
    // An empty answer deletes the entry instead of storing an empty one. The true in SetPermission
    // lets the store create the table if it does not exist yet.
    QDBusMessage call = storeCall(answer.isEmpty() ? QStringLiteral("DeletePermission") : QStringLiteral("SetPermission"));
    if (answer.isEmpty())
        call << QStringLiteral("screenshot") << QStringLiteral("screenshot") << QString();
    else
        call << QStringLiteral("screenshot") << true << QStringLiteral("screenshot") << QString() << QStringList{answer};
    // Blocks until the store has replied, so a following screenshots() sees the change. The reply
    // itself is not looked at.
    QDBusConnection::sessionBus().call(call);
}

} // namespace kt
