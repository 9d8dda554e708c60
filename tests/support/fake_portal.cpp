// A desktop portal for screenshots on a test's session bus, standing in for
// the portal of a desktop such as GNOME or KDE Plasma: it answers each request
// with the given response code and, when it allows, a new file holding the
// picture.
//   fake_portal --answer N [--picture FILE] [--folder DIR] [--name NAME]
//               [--asks allow|deny|ignore] [--log FILE] [--silent]
// --name writes every picture to that one name in the folder, over a file of
// that name in place, as KDE's portal does with its names to the second.
// --asks plays xdg-desktop-portal with GNOME's portal: it looks the answer up
// in the permission store on the bus (table and id "screenshot", app ""),
// refuses at once after a stored no, and while nothing is stored puts its
// question to the user, who answers as given (ignore: never, and then the
// portal never answers either) and whose answer it stores.
// --silent takes requests but never answers them. Every request is logged as
// one line "<parent window> <file handed out or -> <asked or ->".
#include <QCoreApplication>
#include <QCommandLineParser>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDir>
#include <QFile>
#include <QTimer>
#include <QUrl>
#include <cstdio>

class ScreenshotPortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Screenshot")
    Q_PROPERTY(uint version READ version)
public:
    uint answer = 0;
    bool silent = false;
    QString picture, folder, name, asks, log;

    uint version() const { return 2; }

public slots:
    QDBusObjectPath Screenshot(const QString &parentWindow, const QVariantMap &options)
    {
        QString sender = message().service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString token = options.value(QStringLiteral("handle_token")).toString();
        const QDBusObjectPath handle(QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token));
        uint code = answer;
        bool asked = false, answers = !silent;
        if (!asks.isEmpty()) {
            const QString stored = permission();
            if (stored == QLatin1String("no")) {
                code = 2;
            } else if (stored != QLatin1String("yes")) {
                asked = true;
                if (asks == QLatin1String("ignore"))
                    answers = false;
                else if (stored.isEmpty())
                    setPermission(asks == QLatin1String("allow") ? QStringLiteral("yes") : QStringLiteral("no"));
                if (asks != QLatin1String("allow"))
                    code = 2;
            }
        }
        QString file;
        if (code == 0 && answers && !picture.isEmpty())
            file = write();
        QFile out(log);
        if (!log.isEmpty() && out.open(QIODevice::Append)) {
            out.write(QStringLiteral("%1 %2 %3\n")
                          .arg(parentWindow.isEmpty() ? QStringLiteral("-") : parentWindow,
                               file.isEmpty() ? QStringLiteral("-") : file, asked ? QStringLiteral("asked") : QStringLiteral("-"))
                          .toUtf8());
        }
        if (answers) {
            // The answer comes after the reply, as the real portal sends it.
            QTimer::singleShot(0, this, [this, handle, file, code] {
                QVariantMap results;
                if (!file.isEmpty())
                    results.insert(QStringLiteral("uri"), QUrl::fromLocalFile(file).toString());
                // A refusal that names a file anyway: that file is not the caller's to remove.
                if (code != 0 && !picture.isEmpty())
                    results.insert(QStringLiteral("uri"), QUrl::fromLocalFile(picture).toString());
                QDBusMessage response = QDBusMessage::createSignal(
                    handle.path(), QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
                response << code << results;
                QDBusConnection::sessionBus().send(response);
            });
        }
        return handle;
    }

private:
    // The picture in a new file, or in place over the file of the fixed name.
    QString write()
    {
        static int count = 0;
        const QString file = QDir(folder).filePath(name.isEmpty() ? QStringLiteral("Bildschirmfoto-%1.png").arg(++count) : name);
        QFile in(picture), out(file);
        if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || out.write(in.readAll()) < 0)
            return QString();
        return file;
    }

    static QDBusMessage store(const QString &method)
    {
        return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.impl.portal.PermissionStore"),
                                              QStringLiteral("/org/freedesktop/impl/portal/PermissionStore"),
                                              QStringLiteral("org.freedesktop.impl.portal.PermissionStore"), method);
    }

    // The stored answer for programs outside a sandbox, or empty.
    static QString permission()
    {
        QDBusMessage lookup = store(QStringLiteral("Lookup"));
        lookup << QStringLiteral("screenshot") << QStringLiteral("screenshot");
        const QDBusMessage reply = QDBusConnection::sessionBus().call(lookup);
        QMap<QString, QStringList> apps;
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            reply.arguments().constFirst().value<QDBusArgument>() >> apps;
        return apps.value(QString()).value(0);
    }

    static void setPermission(const QString &value)
    {
        QDBusMessage set = store(QStringLiteral("SetPermission"));
        set << QStringLiteral("screenshot") << true << QStringLiteral("screenshot") << QString() << QStringList{value};
        QDBusConnection::sessionBus().call(set);
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({{"answer", "response code", "N", "0"},
                       {"picture", "picture handed out", "FILE"},
                       {"folder", "where the files go", "DIR", QDir::tempPath()},
                       {"name", "one name for every file", "NAME"},
                       {"asks", "asks the user, who answers so", "allow|deny|ignore"},
                       {"log", "request log", "FILE"},
                       {"silent", "never answer"}});
    parser.process(app);
    ScreenshotPortal portal;
    portal.answer = parser.value("answer").toUInt();
    portal.picture = parser.value("picture");
    portal.folder = parser.value("folder");
    portal.name = parser.value("name");
    portal.asks = parser.value("asks");
    portal.log = parser.value("log");
    portal.silent = parser.isSet("silent");
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties)
        || !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
        std::fprintf(stderr, "fake_portal: cannot take the portal's name\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

#include "fake_portal.moc"
