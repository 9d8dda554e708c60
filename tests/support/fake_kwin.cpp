// KWin's own screenshot interface (org.kde.KWin.ScreenShot2 on
// /org/kde/KWin/ScreenShot2) on a test's session bus: CaptureArea answers as
// the first line of the behaviour file says, read afresh for each request:
//   refuse                  the error KWin gives a program it does not trust
//   [KEY=VALUE...] [first]  the picture of the area: the pattern of the tests
//                           (each physical pixel x, y in its colour), at
//                           scale=S (default 1), as KWin sends it (ARGB32
//                           premultiplied, rows of 4 bytes a pixel). width,
//                           height, stride, format and type change only what
//                           the answer says; bytes=N sends only the first N
//                           bytes of the pixels, or zeros after them.
//                           first: writes every byte before it answers (else
//                           after it, from another thread, as KWin does).
//   fake_kwin --behaviour FILE --log FILE
// Every request is logged as one line "x y width height options", the options
// as key=value in order. Prints "ready" once it owns KWin's name.
#include "Pattern.h"

#include <QCoreApplication>
#include <QCommandLineParser>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QFile>
#include <QImage>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

void writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0)
            break;
        done += n;
    }
    ::close(fd);
}

} // namespace

class ScreenShot2 : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.KWin.ScreenShot2")
    Q_PROPERTY(uint Version READ version)
public:
    QString behaviour, log;

    uint version() const { return 4; }

public slots:
    QVariantMap CaptureArea(int x, int y, uint width, uint height, const QVariantMap &options,
                            const QDBusUnixFileDescriptor &pipe)
    {
        {
            // (written out before the answer, which the test reads it after)
            QFile file(log);
            QStringList given;
            for (auto it = options.cbegin(); it != options.cend(); ++it)
                given << it.key() + QLatin1Char('=') + it.value().toString();
            if (file.open(QIODevice::Append))
                file.write(QStringLiteral("%1 %2 %3 %4 %5\n").arg(x).arg(y).arg(width).arg(height)
                               .arg(given.join(QLatin1Char(' '))).toUtf8());
        }
        QFile script(behaviour);
        script.open(QIODevice::ReadOnly);
        const QStringList words = QString::fromUtf8(script.readLine()).simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        setDelayedReply(true);
        if (words.contains(QLatin1String("refuse"))) {
            sendErrorReply(QStringLiteral("org.kde.KWin.ScreenShot2.Error.NoAuthorized"),
                           QStringLiteral("The process is not authorized to take a screenshot"));
            return {};
        }
        QMap<QString, QString> given;
        for (const QString &word : words)
            if (word.contains(QLatin1Char('=')))
                given.insert(word.section(QLatin1Char('='), 0, 0), word.section(QLatin1Char('='), 1));
        const double scale = given.value(QStringLiteral("scale"), QStringLiteral("1")).toDouble();
        const QSize size = QSize(int(width), int(height)) * scale;
        const int left = qRound(x * scale), top = qRound(y * scale);
        QImage picture(size, QImage::Format_ARGB32_Premultiplied);
        for (int j = 0; j < size.height(); ++j)
            for (int i = 0; i < size.width(); ++i)
                picture.setPixel(i, j, kt::patternColor(left + i, top + j));
        QByteArray bytes(reinterpret_cast<const char *>(picture.constBits()), picture.sizeInBytes());
        if (given.contains(QStringLiteral("bytes")))
            bytes.resize(given.value(QStringLiteral("bytes")).toLongLong(), '\0');

        QVariantMap answer{{QStringLiteral("type"), QStringLiteral("raw")},
                           {QStringLiteral("format"), quint32(picture.format())},
                           {QStringLiteral("width"), quint32(picture.width())},
                           {QStringLiteral("height"), quint32(picture.height())},
                           {QStringLiteral("stride"), quint32(picture.bytesPerLine())},
                           {QStringLiteral("scale"), scale}};
        for (const char *key : {"width", "height", "stride", "format"})
            if (given.contains(QLatin1String(key)))
                answer.insert(QLatin1String(key), given.value(QLatin1String(key)).toUInt());
        if (given.contains(QStringLiteral("type")))
            answer.insert(QStringLiteral("type"), given.value(QStringLiteral("type")));

        const int fd = ::fcntl(pipe.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
        const QDBusMessage reply = message().createReply(answer);
        if (words.contains(QLatin1String("first"))) {
            writeAll(fd, bytes);
            connection().send(reply);
        } else {
            connection().send(reply);
            std::thread([fd, bytes] { writeAll(fd, bytes); }).detach();
        }
        return {};
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // as KWin: a reader that gave up must not end it
    std::signal(SIGPIPE, SIG_IGN);
    QCommandLineParser parser;
    parser.addOptions({{"behaviour", "file", "file"}, {"log", "file", "file"}});
    parser.process(app);
    ScreenShot2 kwin;
    kwin.behaviour = parser.value("behaviour");
    kwin.log = parser.value("log");
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(QStringLiteral("/org/kde/KWin/ScreenShot2"), &kwin,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties)
        || !bus.registerService(QStringLiteral("org.kde.KWin"))) {
        std::fprintf(stderr, "fake_kwin: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

#include "fake_kwin.moc"
