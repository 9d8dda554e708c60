#include "clipboard/Clipboard.h"
#include "clipboard/ClipboardPicture.h"
#include "clipboard/ClipboardWire.h"
#include "base/Exceptions.h"
#include "base/Fd.h"
#include "clipboard/XSelection.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QThread>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// The whole read of the clipboard, every target tried included, ends within
// this, plus the time that the data received would take at ReadRate: an owner
// that stalls or trickles holds us for a few seconds at most, while a picture
// of any size that comes at speed still comes whole.
constexpr int ReadTimeoutMs = 5000;
constexpr qint64 ReadRate = qint64(32) << 20; // bytes a second

TClipboard theClipboard;

// ---- putting a picture on the clipboard ----

// Beside the program (the build tree), or where the installation puts it; never
// searched for along PATH.
QByteArray helperPath()
{
    const QString dir = QCoreApplication::instance()
                            ? QCoreApplication::applicationDirPath()
                            : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(QLatin1Char('/'), 0, -2);
    for (const QString &relative : {QStringLiteral("kachelfang-clipboard"),
                                    QStringLiteral("../lib/kachelfang/kachelfang-clipboard")}) {
        const QByteArray path = QFile::encodeName(QDir::cleanPath(QDir(dir).filePath(relative)));
        if (::access(path.constData(), X_OK) == 0)
            return path;
    }
    return {};
}

// Starts the helper in a session of its own, with /dev/null as its standard
// streams, the channel as fd 3 and nothing else of ours.
pid_t spawnHelper(const QByteArray &path, int channel)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
    posix_spawn_file_actions_adddup2(&actions, channel, 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    posix_spawnattr_init(&attributes);
    sigset_t set;
    sigemptyset(&set);
    posix_spawnattr_setsigmask(&attributes, &set);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&set, s);
    posix_spawnattr_setsigdefault(&attributes, &set);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char *argv[] = {const_cast<char *>(path.constData()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, path.constData(), &actions, &attributes, argv, environ) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The helper is waited for as long as it lives, with no limit of time: on a
// loaded machine a process can take seconds to start, and that must not lose
// the clipboard. It ends, closing our channel, on every path of its own, and
// what it waits for on the way is the X server, which our windows wait for too.

// Everything, or false when the helper is gone.
bool sendAll(int fd, const char *data, qint64 size)
{
    return io::WriteAll(fd, data, size_t(size));
}

// The rows straight from the picture's memory: no copy of it is made.
bool sendPicture(int fd, const QImage &image)
{
    const QByteArray header = wire::Header(image);
    if (!sendAll(fd, header.constData(), header.size()))
        return false;
    if (image.isNull())
        return true;
    const qsizetype rowBytes = wire::BytesPerLine(image.width(), image.format());
    const auto *bits = reinterpret_cast<const char *>(image.constBits());
    if (image.bytesPerLine() == rowBytes)
        return sendAll(fd, bits, qint64(rowBytes) * image.height());
    for (int y = 0; y < image.height(); ++y)
        if (!sendAll(fd, bits + qint64(y) * image.bytesPerLine(), rowBytes))
            return false;
    return true;
}

// "K", then the end of the channel: the helper owns the clipboard and has let
// go of everything of ours.
bool acknowledged(int fd)
{
    char answer[2];
    return io::ReadFull(fd, answer, sizeof answer) == 1 && answer[0] == 'K';
}

// ---- reading the clipboard ----

struct Candidate {
    xcb_atom_t atom;
    bool exact;
    QByteArray format; // the decoder, for any other
};

// What we can read, best first: our exact form, then the common picture
// formats, then any other picture format Qt reads.
QList<Candidate> candidates(xcb_connection_t *c, const QList<xcb_atom_t> &offered)
{
    static const QList<QPair<QByteArray, QByteArray>> preferred{
        {"image/png", "png"},   {"image/bmp", "bmp"},   {"image/x-bmp", "bmp"},   {"image/jpeg", "jpeg"},
        {"image/gif", "gif"},   {"image/tiff", "tiff"}, {"image/webp", "webp"}};
    const QList<QByteArray> formats = QImageReader::supportedImageFormats();
    const QList<QByteArray> mimeTypes = QImageReader::supportedMimeTypes();

    const QList<QByteArray> names = xsel::atomNames(c, offered);
    QList<Candidate> chosen;
    const auto add = [&](qsizetype i, bool exact, const QByteArray &format) {
        for (const Candidate &k : chosen)
            if (k.atom == offered[i])
                return;
        chosen.append({offered[i], exact, format});
    };
    if (const qsizetype i = names.indexOf(QByteArray(wire::MimeType)); i >= 0)
        add(i, true, {});
    for (const auto &[mime, format] : preferred)
        if (const qsizetype i = names.indexOf(mime); i >= 0 && formats.contains(format))
            add(i, false, format);
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (!names[i].startsWith("image/") || !mimeTypes.contains(names[i]))
            continue;
        const QList<QByteArray> decoders = QImageReader::imageFormatsForMimeType(names[i]);
        if (!decoders.isEmpty())
            add(i, false, decoders.first());
    }
    return chosen;
}

// What the read gives the GUI thread: a picture, or the error to show.
struct Outcome {
    QImage image;
    QString error;
};

// The whole read, on a connection of its own; it touches nothing of the GUI.
Outcome readPicture(const clip::ScreenFormat &screen)
{
    xsel::Reader reader;
    if (!reader.connected())
        return {{}, msg::ClipboardOpen};
    xsel::Deadline deadline(ReadTimeoutMs, ReadRate, std::max(clip::MaxForeignBytes, clip::MaxExactBytes()));
    QList<xcb_atom_t> offered;
    switch (reader.targets(offered, deadline)) {
    case xsel::Status::Ok:
        break;
    case xsel::Status::Timeout:
    case xsel::Status::Broken:
        return {{}, msg::ClipboardOpen};
    default: // no owner, or one that lists nothing
        return {{}, msg::ClipboardFormat};
    }
    QString failure;
    for (const Candidate &candidate : candidates(reader.connection(), offered)) {
        QByteArray data;
        const qint64 limit = candidate.exact ? clip::MaxExactBytes() : clip::MaxForeignBytes;
        switch (reader.read(candidate.atom, data, limit, deadline)) {
        case xsel::Status::Ok:
            break;
        case xsel::Status::Timeout:
        case xsel::Status::Broken:
            return {{}, msg::ClipboardOpen};
        case xsel::Status::TooLarge:
            if (failure.isEmpty())
                failure = msg::OutOfResources;
            continue;
        default:
            continue;
        }
        // A form that fails to decode may still have a sound sibling.
        try {
            return {candidate.exact ? clip::DecodeExact(data)
                                    : clip::DecodeForeign(data, candidate.format, screen),
                    {}};
        } catch (const Exception &e) {
            if (failure.isEmpty())
                failure = e.Message();
        }
    }
    return {{}, failure.isEmpty() ? msg::ClipboardFormat : failure};
}

Outcome readGuarded(const clip::ScreenFormat &screen)
{
    try {
        return readPicture(screen);
    } catch (...) { // out of memory
        return {{}, msg::OutOfResources};
    }
}

} // namespace

TClipboard *Clipboard()
{
    return &theClipboard;
}

void TClipboard::Assign(const TBitmap &bitmap)
{
    const QImage image = bitmap.Empty() ? QImage() : bitmap.Image();
    const QByteArray helper = helperPath();
    int pair[2];
    if (helper.isEmpty() || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw Exception(msg::ClipboardOpen);
    Fd ours(pair[0]), theirs(pair[1]);
    // The helper's end must not sit where its standard streams or its channel go.
    if (theirs.get() < 4)
        theirs.reset(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, 4));
    const int buffer = 1 << 20;
    ::setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    const pid_t pid = theirs.valid() ? spawnHelper(helper, theirs.get()) : -1;
    theirs.reset();
    if (pid < 0)
        throw Exception(msg::ClipboardOpen);
    ::fcntl(ours.get(), F_SETFL, ::fcntl(ours.get(), F_GETFL) | O_NONBLOCK);
    bool owned = sendPicture(ours.get(), image);
    ::shutdown(ours.get(), SHUT_WR);
    owned = owned && acknowledged(ours.get());
    // A helper that has not answered yet gives the clipboard up when it finds
    // us gone.
    ours.reset();
    if (!owned)
        ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!owned)
        throw Exception(msg::ClipboardOpen);
}

void TClipboard::GetBitmap(TBitmap &target)
{
    // A picture of another program's becomes a bitmap like any new one: the screen's format.
    const clip::ScreenFormat screen{TBitmap::NewFormat(), TBitmap::NewPalette()};
    Outcome outcome;
    // The transfer runs on a thread of its own while our windows go on being
    // painted; the user's input waits until the read has ended.
    QCoreApplication *app = QCoreApplication::instance();
    if (app && app->thread() == QThread::currentThread()) {
        QEventLoop loop;
        std::atomic<bool> done{false};
        std::optional<std::thread> worker;
        try {
            worker.emplace([&] {
                outcome = readGuarded(screen);
                done = true;
                QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
            });
        } catch (const std::system_error &) { // no thread to be had: read here
        }
        if (worker) {
            // The loop also ends when the program is asked to quit; the read
            // then still ends by its deadline.
            if (!done)
                loop.exec(QEventLoop::ExcludeUserInputEvents);
            worker->join();
        } else {
            outcome = readGuarded(screen);
        }
    } else {
        outcome = readGuarded(screen);
    }
    if (!outcome.error.isEmpty())
        throw Exception(outcome.error);
    target.setImage(std::move(outcome.image));
}
