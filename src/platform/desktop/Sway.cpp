#include "desktop/Sway.h"
#include "base/Fd.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace sway {
namespace {

constexpr char Magic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr uint32_t RunCommand = 0;
constexpr uint32_t GetTree = 4;
// sway answers at once; a stuck compositor must not hang the program.
constexpr int TimeoutMs = 2000;
// More than any tree of windows; an answer that claims more is not sway's.
constexpr uint32_t MaxAnswer = 64u << 20;

class Socket {
public:
    bool open()
    {
        if (m_fd.valid())
            return true;
        const QByteArray path = qgetenv("SWAYSOCK");
        sockaddr_un address{};
        if (path.isEmpty() || size_t(path.size()) >= sizeof address.sun_path)
            return false;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return false;
        // Connected as a blocking socket, which waits while sway's backlog is
        // full; from now on each wait has its limit.
        if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0)
            return false;
        m_fd = std::move(fd);
        return true;
    }

    // One message there and its answer back; empty when the socket fails.
    std::optional<QByteArray> ask(uint32_t type, const QByteArray &payload)
    {
        for (int attempt = 0; attempt < 2; ++attempt) { // sway may have been restarted
            if (!open())
                return std::nullopt;
            QByteArray message(Magic, sizeof Magic);
            const uint32_t header[] = {uint32_t(payload.size()), type};
            message.append(reinterpret_cast<const char *>(header), sizeof header);
            message.append(payload);
            char head[sizeof Magic + 8];
            if (io::WriteAll(m_fd.get(), message.constData(), size_t(message.size()), TimeoutMs)
                && receive(head, sizeof head) && std::memcmp(head, Magic, sizeof Magic) == 0) {
                uint32_t length, answerType;
                std::memcpy(&length, head + sizeof Magic, 4);
                std::memcpy(&answerType, head + sizeof Magic + 4, 4);
                // The length is sway's word: checked before any memory is taken for it.
                if (length < MaxAnswer) {
                    QByteArray answer(qsizetype(length), Qt::Uninitialized);
                    if (receive(answer.data(), length) && answerType == type)
                        return answer;
                }
            }
            m_fd.reset();
        }
        return std::nullopt;
    }

private:
    bool receive(char *out, size_t size)
    {
        return io::ReadFull(m_fd.get(), out, size, TimeoutMs) == ssize_t(size);
    }

    Fd m_fd;
};

Socket &socket()
{
    static Socket s;
    return s;
}

QRect rectOf(const QJsonValue &v)
{
    const QJsonObject o = v.toObject();
    return {o.value(QLatin1String("x")).toInt(), o.value(QLatin1String("y")).toInt(),
            o.value(QLatin1String("width")).toInt(), o.value(QLatin1String("height")).toInt()};
}

// The node that shows the X11 window, searched depth first.
QJsonObject findNode(const QJsonObject &node, uint32_t window)
{
    if (node.value(QLatin1String("window")).toDouble() == double(window))
        return node;
    for (const char *children : {"nodes", "floating_nodes"}) {
        for (const QJsonValue &child : node.value(QLatin1String(children)).toArray()) {
            const QJsonObject found = findNode(child.toObject(), window);
            if (!found.isEmpty())
                return found;
        }
    }
    return {};
}

} // namespace

bool Running()
{
    static const bool running = !qEnvironmentVariableIsEmpty("SWAYSOCK") && socket().ask(GetTree, {}).has_value();
    return running;
}

bool Command(const QByteArray &commands)
{
    const std::optional<QByteArray> answer = socket().ask(RunCommand, commands);
    if (!answer)
        return false;
    const QJsonArray results = QJsonDocument::fromJson(*answer).array();
    if (results.isEmpty())
        return false;
    for (const QJsonValue &r : results)
        if (!r.toObject().value(QLatin1String("success")).toBool())
            return false;
    return true;
}

std::optional<View> Find(uint32_t window)
{
    const std::optional<QByteArray> answer = socket().ask(GetTree, {});
    if (!answer)
        return std::nullopt;
    const QJsonObject node = findNode(QJsonDocument::fromJson(*answer).object(), window);
    if (node.isEmpty())
        return std::nullopt;
    // The container's rect leaves out its title bar, which deco_rect gives.
    const QRect rect = rectOf(node.value(QLatin1String("rect")));
    const QRect content = rectOf(node.value(QLatin1String("window_rect"))); // relative to rect
    const int title = rectOf(node.value(QLatin1String("deco_rect"))).height();
    View v;
    v.floating = node.value(QLatin1String("type")).toString() == QLatin1String("floating_con");
    v.outer = QRect(rect.x(), rect.y() - title, rect.width(), rect.height() + title);
    v.frame = QMargins(content.x(), title + content.y(), rect.width() - content.x() - content.width(),
                       rect.height() - content.y() - content.height());
    return v;
}

} // namespace sway
