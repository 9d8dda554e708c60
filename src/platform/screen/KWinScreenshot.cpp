#include "screen/KWinScreenshot.h"
#include "base/Exceptions.h"
#include "base/Fd.h"
#include "bitmap/TBitmap.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

namespace kwin {
namespace {

const QString Service = QStringLiteral("org.kde.KWin");
const QString Path = QStringLiteral("/org/kde/KWin/ScreenShot2");
const QString Interface = QStringLiteral("org.kde.KWin.ScreenShot2");

std::optional<qint64> number(const QVariantMap &answer, const char *key)
{
    bool ok = false;
    const qint64 value = answer.value(QLatin1String(key)).toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// Reads what is in the pipe now, at most up to the limit; false at its end,
// on an error, or past the limit.
bool drain(int fd, QByteArray &into, qsizetype limit)
{
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            if (into.size() + n > limit)
                return false;
            into.append(chunk, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && errno == EAGAIN;
    }
}

// Feeds the pixels from the pipe and reads on to its end: true when the
// writer closed it after exactly all of them, by the deadline.
bool readToEnd(int fd, Pixels &pixels, const QDeadlineTimer &deadline)
{
    std::vector<char> chunk;
    for (;;) {
        qsizetype room = 0;
        char *into = pixels.Room(&room);
        if (!into) {
            chunk.resize(1 << 20);
            into = chunk.data();
            room = qsizetype(chunk.size());
        }
        const int waitMs = int(qBound<qint64>(0, deadline.remainingTime(), qint64(INT_MAX)));
        const ssize_t n = io::ReadFull(fd, into, size_t(room), waitMs);
        if (n < 0)
            return false;
        if (into != chunk.data())
            pixels.Took(n);
        else if (!pixels.Take(into, n))
            return false;
        if (n < room) // the end: the writer closed the pipe
            return true;
    }
}

} // namespace

std::optional<Layout> LayoutOf(const QVariantMap &answer, QSize requested)
{
    if (answer.value(QStringLiteral("type")).toString() != QLatin1String("raw"))
        return std::nullopt;
    const auto width = number(answer, "width"), height = number(answer, "height");
    const auto stride = number(answer, "stride"), format = number(answer, "format");
    if (!width || !height || !stride || !format)
        return std::nullopt;
    if (*format <= QImage::Format_Invalid || *format >= QImage::NImageFormats)
        return std::nullopt;
    const auto f = QImage::Format(*format);
    if (f == QImage::Format_Mono || f == QImage::Format_MonoLSB || f == QImage::Format_Indexed8)
        return std::nullopt;
    if (*width <= 0 || *height <= 0 || *width > TBitmap::MaxSide || *height > TBitmap::MaxSide)
        return std::nullopt;
    const qint64 row = (*width * QImage::toPixelFormat(f).bitsPerPixel() + 7) / 8;
    if (*stride < row || *stride > qint64(1) << 31)
        return std::nullopt;
    // KWin scales the rectangle's size as a whole, each side rounded.
    bool scaled = false;
    const double scale = answer.value(QStringLiteral("scale"), 1.0).toDouble(&scaled);
    if (!scaled || !std::isfinite(scale) || scale <= 0 || *width != qRound(requested.width() * scale)
        || *height != qRound(requested.height() * scale))
        return std::nullopt;
    return Layout{int(*width), int(*height), qsizetype(*stride), f};
}

Pixels::Pixels(const Layout &layout) : m_layout(layout)
{
    if (layout.bytes() > TBitmap::MaxBytes())
        throw Exception(msg::OutOfResources);
    m_image = QImage(layout.width, layout.height, layout.format);
    if (m_image.isNull())
        throw Exception(msg::OutOfResources);
}

bool Pixels::Take(const char *data, qsizetype size)
{
    if (size > m_layout.bytes() - m_got)
        return false;
    // Rows may be longer in the pipe than in the image: only their pixels count.
    const qsizetype row = qMin(m_layout.stride, m_image.bytesPerLine());
    while (size > 0) {
        const qsizetype y = m_got / m_layout.stride, x = m_got % m_layout.stride;
        const qsizetype piece = qMin(size, m_layout.stride - x);
        if (x < row)
            std::memcpy(m_image.scanLine(int(y)) + x, data, size_t(qMin(piece, row - x)));
        data += piece;
        size -= piece;
        m_got += piece;
    }
    return true;
}

char *Pixels::Room(qsizetype *size)
{
    *size = m_layout.bytes() - m_got;
    if (m_layout.stride != m_image.bytesPerLine() || *size == 0)
        return nullptr;
    return reinterpret_cast<char *>(m_image.bits()) + m_got;
}

void Pixels::Took(qsizetype size)
{
    m_got += qMin(size, m_layout.bytes() - m_got);
}

QImage Pixels::Picture() const
{
    return m_got == m_layout.bytes() ? m_image : QImage();
}

QImage CaptureArea(const QRect &rect, int timeoutMs)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || rect.isEmpty())
        return {};
    const QDeadlineTimer deadline(timeoutMs);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw Exception(msg::OutOfResources);
    const Fd reader(ends[0]);
    Fd writer(ends[1]);
    // (only our end: KWin's stays blocking, as it expects)
    ::fcntl(reader.get(), F_SETFL, ::fcntl(reader.get(), F_GETFL) | O_NONBLOCK);
    // A picture of the screen is megabytes: fewer turns in larger pieces.
    ::fcntl(reader.get(), F_SETPIPE_SZ, 1 << 20);

    // The pipe ends only once every copy of its write end is closed: ours,
    // the one in the message, and the one the pending call keeps of it.
    std::unique_ptr<QDBusPendingCallWatcher> call;
    {
        QDBusMessage request = QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("CaptureArea"));
        request.setAutoStartService(false);
        request << rect.x() << rect.y() << uint(rect.width()) << uint(rect.height())
                << QVariantMap{{QStringLiteral("native-resolution"), true}}
                << QVariant::fromValue(QDBusUnixFileDescriptor(writer.get()));
        writer.reset();
        call = std::make_unique<QDBusPendingCallWatcher>(bus.asyncCall(request, timeoutMs));
    }

    // KWin answers first and writes afterwards; whatever comes before the
    // answer is kept, so that a writer never waits for us.
    const qsizetype limit = qsizetype(qMin<qint64>(TBitmap::MaxBytes(), qint64(1) << 40));
    QByteArray early;
    bool readable = true;
    {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        QObject::connect(call.get(), &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
        QSocketNotifier notifier(reader.get(), QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, &loop, [&] {
            if (!drain(reader.get(), early, limit)) {
                readable = false;
                notifier.setEnabled(false);
            }
        });
        timer.start(int(qMax<qint64>(deadline.remainingTime(), 0)));
        while (!call->isFinished() && timer.isActive())
            loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (!call->isFinished() || call->isError() || !readable)
        return {};
    const QDBusMessage answer = call->reply();
    call.reset();

    const std::optional<Layout> layout = LayoutOf(qdbus_cast<QVariantMap>(answer.arguments().value(0)), rect.size());
    if (!layout)
        return {};
    Pixels pixels(*layout);
    if (!pixels.Take(early.constData(), early.size()))
        return {};
    early = QByteArray();
    if (!readToEnd(reader.get(), pixels, deadline))
        return {};
    return pixels.Picture();
}

} // namespace kwin
