// sway's IPC against a socket that plays sway: commands and the tree of
// windows, answers that come in pieces, answers that are not sway's, and one
// that claims more bytes than any tree has, which must cost no memory.
#include "desktop/Sway.h"
#include "base/Fd.h"
#include "TestSupport.h"

#include <QTemporaryDir>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

enum class Answer { Whole, InPieces, Failure, WrongMagic, WrongType, Huge };

// Listens at a path and answers every message as the test asks, on as many
// connections as the client opens. A message that is not what the client was
// to send gets a failure.
class FakeSway {
public:
    explicit FakeSway(const QByteArray &path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        m_listen.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int stop[2];
        m_ok = m_listen.valid() && ::bind(m_listen.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
               && ::listen(m_listen.get(), 8) == 0 && ::pipe2(stop, O_CLOEXEC) == 0;
        if (!m_ok)
            return;
        m_stopRead.reset(stop[0]);
        m_stopWrite.reset(stop[1]);
        m_thread = std::thread([this] { serve(); });
    }
    ~FakeSway()
    {
        if (m_thread.joinable()) {
            m_stopWrite.reset();
            m_thread.join();
        }
    }
    bool ok() const { return m_ok; }

    // What the client is to send next, and how to answer it.
    void expect(uint32_t type, const QByteArray &payload, Answer how, const QByteArray &tree = {})
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_type = type;
        m_payload = payload;
        m_answer = how;
        m_tree = tree;
    }

private:
    void serve()
    {
        std::vector<Fd> clients;
        for (;;) {
            std::vector<pollfd> fds{{m_stopRead.get(), POLLIN, 0}, {m_listen.get(), POLLIN, 0}};
            for (const Fd &c : clients)
                fds.push_back({c.get(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0)
                continue;
            if (fds[0].revents)
                return;
            if (fds[1].revents & POLLIN)
                clients.emplace_back(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
            for (size_t i = 2; i < fds.size(); ++i)
                if (fds[i].revents && !answerOne(clients[i - 2]))
                    clients[i - 2].reset();
            clients.erase(std::remove_if(clients.begin(), clients.end(), [](const Fd &c) { return !c.valid(); }),
                          clients.end());
        }
    }

    // False when the connection is to be closed.
    bool answerOne(const Fd &client)
    {
        char head[14];
        if (io::ReadFull(client.get(), head, sizeof head) != ssize_t(sizeof head))
            return false;
        uint32_t length, type;
        std::memcpy(&length, head + 6, 4);
        std::memcpy(&type, head + 10, 4);
        QByteArray payload(qsizetype(length), Qt::Uninitialized);
        if (io::ReadFull(client.get(), payload.data(), length) != ssize_t(length))
            return false;
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool asExpected = std::memcmp(head, "i3-ipc", 6) == 0 && type == m_type && payload == m_payload;
        const Answer how = m_answer;
        const QByteArray body = !asExpected || how == Answer::Failure ? QByteArray(R"([{"success":false}])")
                                : type == 4                           ? m_tree
                                                                      : QByteArray(R"([{"success":true}])");
        lock.unlock();
        uint32_t claimed = uint32_t(body.size()), answeredType = how == Answer::WrongType ? type + 1 : type;
        if (how == Answer::Huge)
            claimed = 0xFFFFFFF0u;
        QByteArray message(how == Answer::WrongMagic ? "i3-ipx" : "i3-ipc", 6);
        message.append(reinterpret_cast<const char *>(&claimed), 4);
        message.append(reinterpret_cast<const char *>(&answeredType), 4);
        if (how != Answer::Huge)
            message += body;
        if (how == Answer::InPieces) {
            for (const char c : message)
                if (!io::WriteAll(client.get(), &c, 1))
                    return false;
        } else if (!io::WriteAll(client.get(), message.constData(), size_t(message.size()))) {
            return false;
        }
        return how != Answer::Huge; // it claimed more than it sends: its connection ends
    }

    Fd m_listen, m_stopRead, m_stopWrite;
    bool m_ok = false;
    std::mutex m_mutex;
    uint32_t m_type = 0;
    QByteArray m_payload, m_tree;
    Answer m_answer = Answer::Whole;
    std::thread m_thread;
};

// Virtual memory of this process now, in bytes.
qint64 virtualSize()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmSize:"))
            return line.mid(7).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

} // namespace

Q_DECLARE_METATYPE(Answer)

class TestSwayIpc : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void commands_data();
    void commands();
    void findsWindowsInTheTree_data();
    void findsWindowsInTheTree();
    void hugeClaimCostsNoMemory();

private:
    QTemporaryDir m_dir;
    std::unique_ptr<FakeSway> m_sway;
};

void TestSwayIpc::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QByteArray path = QFile::encodeName(m_dir.filePath(QStringLiteral("sway-ipc.sock")));
    qputenv("SWAYSOCK", path);
    m_sway = std::make_unique<FakeSway>(path);
    QVERIFY(m_sway->ok());
}

void TestSwayIpc::commands_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("the answer whole") << Answer::Whole << true;
    QTest::newRow("the answer a byte at a time") << Answer::InPieces << true;
    QTest::newRow("the command failed") << Answer::Failure << false;
    QTest::newRow("not sway's magic") << Answer::WrongMagic << false;
    QTest::newRow("the answer to another message") << Answer::WrongType << false;
    QTest::newRow("an answer that claims 4 GiB") << Answer::Huge << false;
    // After every failure, the next command opens a connection of its own.
    QTest::newRow("then the answer whole again") << Answer::Whole << true;
}

void TestSwayIpc::commands()
{
    QFETCH(Answer, answer);
    QFETCH(bool, succeeds);
    m_sway->expect(0, "[con_id=7] floating enable", answer);
    QCOMPARE(sway::Command("[con_id=7] floating enable"), succeeds);
}

// The container's rect leaves out the title bar that deco_rect gives; the
// window's rect lies within the container. Until sway has drawn a new
// window's title bar, deco_rect is empty and the rect takes the title bar in:
// the same window, the same frame.
void TestSwayIpc::findsWindowsInTheTree_data()
{
    QTest::addColumn<QByteArray>("rects");
    QTest::newRow("its title bar drawn")
        << QByteArray(R"("rect":{"x":100,"y":230,"width":302,"height":152},"window_rect":{"x":1,"y":0,"width":300,"height":151},
        "deco_rect":{"x":0,"y":0,"width":302,"height":30})");
    QTest::newRow("its title bar not yet drawn")
        << QByteArray(R"("rect":{"x":100,"y":200,"width":302,"height":182},"window_rect":{"x":1,"y":0,"width":300,"height":151},
        "deco_rect":{"x":0,"y":0,"width":0,"height":0})");
}

void TestSwayIpc::findsWindowsInTheTree()
{
    QFETCH(QByteArray, rects);
    m_sway->expect(4, QByteArray(), Answer::InPieces,
                   R"({"nodes":[{"nodes":[],"floating_nodes":[{"type":"floating_con","window":4194307,)" + rects + "}]}]}");
    const std::optional<sway::View> view = sway::Find(4194307);
    QVERIFY(view);
    QVERIFY(view->floating);
    QCOMPARE(view->outer, QRect(100, 200, 302, 182));
    QCOMPARE(view->frame, QMargins(1, 30, 1, 1));
    QCOMPARE(view->content, QSize(300, 151));
    QVERIFY(!sway::Find(4194308));
}

// Asked while this process may not take 1 GiB more of memory: the answer's
// claim of 4 GiB is refused before any memory is taken for it.
void TestSwayIpc::hugeClaimCostsNoMemory()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("AddressSanitizer keeps address space of its own: no limit on it can be set");
#endif
    m_sway->expect(0, "nop", Answer::Huge);
    const qint64 now = virtualSize();
    QVERIFY(now > 0);
    rlimit old{};
    QCOMPARE(::getrlimit(RLIMIT_AS, &old), 0);
    rlimit limit = old;
    limit.rlim_cur = rlim_t(now + (qint64(1) << 30));
    QCOMPARE(::setrlimit(RLIMIT_AS, &limit), 0);
    const bool succeeded = sway::Command("nop");
    QCOMPARE(::setrlimit(RLIMIT_AS, &old), 0);
    QVERIFY(!succeeded);
}

KF_TEST_MAIN(TestSwayIpc)
#include "tst_swayipc.moc"
