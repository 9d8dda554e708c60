// The descriptor that closes itself, and full reads and writes: through pipes
// that take and give a little at a time, interrupted by signalsCaught, on descriptors
// that do not block, at the end of the data, and against a reader that left.
#include "base/Fd.h"
#include "TestSupport.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) >= 0;
}

QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 seed = 3;
    for (char &c : bytes) {
        seed = seed * 1664525u + 1013904223u;
        c = char(seed >> 24);
    }
    return bytes;
}

// A pipe that holds one page, so that writers and readers of more wait on it.
bool smallPipe(Fd &read, Fd &write, int flags = 0)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | flags) != 0)
        return false;
    read.reset(ends[0]);
    write.reset(ends[1]);
    return ::fcntl(write.get(), F_SETPIPE_SZ, 4096) >= 4096;
}

std::atomic<int> signalsCaught{0};

void onSignal(int)
{
    ++signalsCaught;
}

// A thread's system call as the kernel shows it, and whether it sleeps in it.
bool sleepsIn(pid_t thread, long call)
{
    QFile syscall(QStringLiteral("/proc/self/task/%1/syscall").arg(thread));
    if (!syscall.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = syscall.readAll();
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(thread));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray state = stat.readAll();
    const qsizetype paren = state.lastIndexOf(')');
    return line.split(' ').value(0).toLong() == call && paren > 0 && state.mid(paren + 2, 1) == "S";
}

} // namespace

class TestFd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void closesItself();
    void writesAndReadsInPieces_data();
    void writesAndReadsInPieces();
    void goesOnAfterASignal_data();
    void goesOnAfterASignal();
    void waitsOnDescriptorsThatDoNotBlock();
    void givesUpAfterTheTime();
    void stopsAtTheEndOfTheData();
    void readerGoneIsAnError();
    void fullDiskIsAnError();
};

void TestFd::initTestCase()
{
    // No SA_RESTART: a signal ends a sleeping read or write with EINTR.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    QCOMPARE(::sigaction(SIGUSR1, &action, nullptr), 0);
}

void TestFd::closesItself()
{
    int ends[2];
    QCOMPARE(::pipe2(ends, O_CLOEXEC), 0);
    {
        Fd a(ends[0]);
        Fd b(ends[1]);
        QCOMPARE(b.release(), ends[1]);
        QVERIFY(!b.valid());
        Fd moved(std::move(a));
        QVERIFY(!a.valid());
        QCOMPARE(moved.get(), ends[0]);
        QVERIFY(isOpen(ends[0]));
    }
    QVERIFY(!isOpen(ends[0])); // closed with the one that held it last
    QVERIFY(isOpen(ends[1]));  // given up: still open
    Fd again(ends[1]);
    QVERIFY(again.close());
    QVERIFY(!again.valid());
    QVERIFY(!isOpen(ends[1]));

    QCOMPARE(::pipe2(ends, O_CLOEXEC), 0);
    Fd held(ends[0]);
    held.reset(ends[1]);
    QVERIFY(!isOpen(ends[0]));
    QVERIFY(isOpen(ends[1]));
}

void TestFd::writesAndReadsInPieces_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("piece"); // what the other side takes or gives at a time
    QTest::newRow("a megabyte through one page, read 1000 bytes at a time") << (1 << 20) << 1000;
    QTest::newRow("64 KiB, read a byte at a time") << (1 << 16) << 1;
    QTest::newRow("a byte") << 1 << 1;
}

// The writer's pipe fills after a page, the reader gets what came: both calls
// go on with the rest until all of it is through.
void TestFd::writesAndReadsInPieces()
{
    QFETCH(int, size);
    QFETCH(int, piece);
    const QByteArray sent = pattern(size);
    for (const bool whole : {true, false}) { // whole: our write, else our read
        Fd in, out;
        QVERIFY(smallPipe(in, out));
        QByteArray received;
        bool ok = false;
        std::thread other([&] {
            if (whole) {
                QByteArray buffer(piece, Qt::Uninitialized);
                ssize_t n;
                while ((n = ::read(in.get(), buffer.data(), size_t(piece))) > 0)
                    received.append(buffer.constData(), n);
            } else {
                ok = true;
                for (qsizetype at = 0; at < sent.size() && ok; at += piece)
                    ok = ::write(out.get(), sent.constData() + at, size_t(qMin<qsizetype>(piece, sent.size() - at)))
                         > 0;
                out.reset();
            }
        });
        if (whole) {
            ok = io::WriteAll(out.get(), sent.constData(), size_t(sent.size()));
            out.reset();
            other.join();
            QVERIFY(ok);
        } else {
            received.resize(sent.size());
            const ssize_t n = io::ReadFull(in.get(), received.data(), size_t(received.size()));
            other.join();
            QVERIFY(ok);
            QCOMPARE(n, ssize_t(sent.size()));
        }
        QVERIFY(received == sent);
    }
}

void TestFd::goesOnAfterASignal_data()
{
    QTest::addColumn<bool>("writing"); // else reading
    QTest::newRow("a write that waits on a full pipe") << true;
    QTest::newRow("a read that waits on an empty pipe") << false;
}

// The thread that waits in read or write is sent a signal, which ends the call
// with EINTR; the call is made again, and all the bytes come through.
void TestFd::goesOnAfterASignal()
{
    QFETCH(bool, writing);
    Fd in, out;
    QVERIFY(smallPipe(in, out));
    const QByteArray sent = pattern(64 * 1024);
    QByteArray received(sent.size(), Qt::Uninitialized);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> ok{false};
    std::thread waiting([&] {
        tid = pid_t(::syscall(SYS_gettid));
        if (writing)
            ok = io::WriteAll(out.get(), sent.constData(), size_t(sent.size()));
        else
            ok = io::ReadFull(in.get(), received.data(), size_t(received.size())) == ssize_t(received.size());
    });
    QTRY_VERIFY_WITH_TIMEOUT(tid != 0 && sleepsIn(tid, writing ? SYS_write : SYS_read), kt::WaitTimeoutMs);
    const int before = signalsCaught;
    QCOMPARE(::pthread_kill(waiting.native_handle(), SIGUSR1), 0);
    QTRY_COMPARE_WITH_TIMEOUT(int(signalsCaught), before + 1, kt::WaitTimeoutMs);
    // Back in the same call, waiting again.
    QTRY_VERIFY_WITH_TIMEOUT(sleepsIn(tid, writing ? SYS_write : SYS_read), kt::WaitTimeoutMs);
    if (writing) {
        const ssize_t n = io::ReadFull(in.get(), received.data(), size_t(received.size()));
        QCOMPARE(n, ssize_t(sent.size()));
    } else {
        QVERIFY(io::WriteAll(out.get(), sent.constData(), size_t(sent.size())));
    }
    waiting.join();
    QVERIFY(ok);
    QVERIFY(received == sent);
}

// A descriptor that does not block says EAGAIN where another would wait: the
// calls wait until it is ready, and go on.
void TestFd::waitsOnDescriptorsThatDoNotBlock()
{
    Fd in, out;
    QVERIFY(smallPipe(in, out, O_NONBLOCK));
    const QByteArray sent = pattern(1 << 20);
    QByteArray received(sent.size(), Qt::Uninitialized);
    ssize_t n = -1;
    std::thread reader([&] { n = io::ReadFull(in.get(), received.data(), size_t(received.size())); });
    const bool ok = io::WriteAll(out.get(), sent.constData(), size_t(sent.size()));
    reader.join();
    QVERIFY(ok);
    QCOMPARE(n, ssize_t(sent.size()));
    QVERIFY(received == sent);
}

void TestFd::givesUpAfterTheTime()
{
    Fd in, out;
    QVERIFY(smallPipe(in, out, O_NONBLOCK));
    char byte;
    errno = 0;
    QCOMPARE(io::ReadFull(in.get(), &byte, 1, 20), ssize_t(-1));
    QCOMPARE(errno, ETIMEDOUT);
    const QByteArray more = pattern(1 << 20); // more than the pipe holds
    errno = 0;
    QVERIFY(!io::WriteAll(out.get(), more.constData(), size_t(more.size()), 20));
    QCOMPARE(errno, ETIMEDOUT);
}

void TestFd::stopsAtTheEndOfTheData()
{
    Fd in, out;
    QVERIFY(smallPipe(in, out));
    QVERIFY(io::WriteAll(out.get(), "abc", 3));
    out.reset();
    char buffer[10];
    QCOMPARE(io::ReadFull(in.get(), buffer, sizeof buffer), ssize_t(3));
    QCOMPARE(QByteArray(buffer, 3), QByteArray("abc"));
    QCOMPARE(io::ReadFull(in.get(), buffer, sizeof buffer), ssize_t(0));
}

// The program must not die of SIGPIPE when the other end has gone.
void TestFd::readerGoneIsAnError()
{
    int pair[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Fd ours(pair[0]);
    ::close(pair[1]);
    errno = 0;
    QVERIFY(!io::WriteAll(ours.get(), "x", 1));
    QCOMPARE(errno, EPIPE);
}

void TestFd::fullDiskIsAnError()
{
    Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    QVERIFY(full.valid());
    errno = 0;
    QVERIFY(!io::WriteAll(full.get(), "x", 1));
    QCOMPARE(errno, ENOSPC);
}

KF_TEST_MAIN(TestFd)
#include "tst_fd.moc"
