// A desktop portal for screenshots on a test's session bus, standing in for
// the portal of a desktop such as GNOME: it answers each request with the
// given response code and, when it allows, a new file holding the picture.
//   fake_portal --answer N [--picture FILE] [--folder DIR] [--log FILE] [--silent]
// --silent takes requests but never answers them. Every request is logged as
// one line "<parent window> <file handed out or ->".
#include <QCoreApplication>
#include <QCommandLineParser>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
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
    QString picture, folder, log;

    uint version() const { return 2; }

public slots:
    QDBusObjectPath Screenshot(const QString &parentWindow, const QVariantMap &options)
    {
        QString sender = message().service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString token = options.value(QStringLiteral("handle_token")).toString();
        const QDBusObjectPath handle(QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token));
        QString file;
        if (answer == 0 && !picture.isEmpty()) {
            static int count = 0;
            file = QDir(folder).filePath(QStringLiteral("Bildschirmfoto-%1.png").arg(++count));
            QFile::copy(picture, file);
        }
        QFile out(log);
        if (!log.isEmpty() && out.open(QIODevice::Append)) {
            out.write(QStringLiteral("%1 %2\n").arg(parentWindow.isEmpty() ? QStringLiteral("-") : parentWindow,
                                                     file.isEmpty() ? QStringLiteral("-") : file).toUtf8());
        }
        if (!silent) {
            // The answer comes after the reply, as the real portal sends it.
            QTimer::singleShot(0, this, [this, handle, file] {
                QVariantMap results;
                if (!file.isEmpty())
                    results.insert(QStringLiteral("uri"), QUrl::fromLocalFile(file).toString());
                // A refusal that names a file anyway: that file is not the caller's to remove.
                if (answer != 0 && !picture.isEmpty())
                    results.insert(QStringLiteral("uri"), QUrl::fromLocalFile(picture).toString());
                QDBusMessage response = QDBusMessage::createSignal(
                    handle.path(), QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
                response << answer << results;
                QDBusConnection::sessionBus().send(response);
            });
        }
        return handle;
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({{"answer", "response code", "N", "0"},
                       {"picture", "picture handed out", "FILE"},
                       {"folder", "where the files go", "DIR", QDir::tempPath()},
                       {"log", "request log", "FILE"},
                       {"silent", "never answer"}});
    parser.process(app);
    ScreenshotPortal portal;
    portal.answer = parser.value("answer").toUInt();
    portal.picture = parser.value("picture");
    portal.folder = parser.value("folder");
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
