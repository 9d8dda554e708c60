#include "desktop/Sway.h"
#include "base/Fd.h"
#include "base/X11.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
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

// A missing object or number reads as 0, so a node without deco_rect has a title height of 0.
QRect rectOf(const QJsonValue &v)
{
    const QJsonObject o = v.toObject();
    return {o.value(QLatin1String("x")).toInt(), o.value(QLatin1String("y")).toInt(),
            o.value(QLatin1String("width")).toInt(), o.value(QLatin1String("height")).toInt()};
}

// The node that shows the X11 window, searched depth first.
QJsonObject findNode(const QJsonObject &node, uint32_t window)
{
    // Compared as double, which holds each 32-bit id exactly, where toInt would give 0 for ids
    // above the int range. The id must not be 0, as a node without a window reads as 0 too.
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

// The questions to sway's X11 window manager, asked and answered in order.
class X11Questions : public QAbstractNativeEventFilter {
public:
    uint64_t ask()
    {
        xcb_connection_t *c = x11::connection();
        if (!m_window) {
            m_window = xcb_generate_id(c);
            xcb_create_window(c, 0, m_window, x11::screen()->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                              XCB_COPY_FROM_PARENT, 0, nullptr);
            QCoreApplication::instance()->installNativeEventFilter(this);
        }
        // Every window manager owns WM_S0; sway's refuses the conversion, and
        // a refusal is an answer too.
        xcb_convert_selection(c, m_window, x11::atom("WM_S0"), x11::atom("TARGETS"), x11::atom("_KF_SWAY_QUESTION"),
                              XCB_CURRENT_TIME);
        xcb_flush(c);
        return ++m_asked;
    }

    bool answered(uint64_t question) const { return m_answered >= question; }

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        auto *event = static_cast<xcb_generic_event_t *>(message);
        if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY
            || reinterpret_cast<xcb_selection_notify_event_t *>(event)->requestor != m_window)
            return false;
        ++m_answered;
        return true;
    }

private:
    xcb_window_t m_window = 0;
    uint64_t m_asked = 0, m_answered = 0;
};

X11Questions &x11Questions()
{
    static X11Questions *q = new X11Questions; // a native event filter, as long as the program
    return *q;
}

} // namespace

bool Running()
{
    // Asked once and kept for the life of the process.
    static const bool running = !qEnvironmentVariableIsEmpty("SWAYSOCK") && socket().ask(GetTree, {}).has_value();
    return running;
}

// sway answers with one result for each command in the text; true needs at least one result and
// success in all of them.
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
    // Whether there is one goes by the border sway has drawn last, the rest
    // by what it is about to draw: until it has drawn a new window's title
    // bar, the rect takes it in and deco_rect is empty, and window_rect says
    // nothing of it either. sway's border is as wide at the bottom as at the
    // sides; the rest of the height is the title bar.
    const QRect rect = rectOf(node.value(QLatin1String("rect")));
    const QRect content = rectOf(node.value(QLatin1String("window_rect"))); // x relative to rect
    const int title = rectOf(node.value(QLatin1String("deco_rect"))).height();
    View v;
    v.floating = node.value(QLatin1String("type")).toString() == QLatin1String("floating_con");
    v.outer = QRect(rect.x(), rect.y() - title, rect.width(), rect.height() + title);
    const int border = content.x();
    v.frame = QMargins(border, v.outer.height() - content.height() - border,
                       v.outer.width() - border - content.width(), border);
    v.content = content.size();
    return v;
}

uint64_t AskX11()
{
    return x11Questions().ask();
}

bool AnsweredX11(uint64_t question)
{
    return x11Questions().answered(question);
}

} // namespace sway
