#include "base/Fd.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

void Fd::reset(int fd)
{
    if (m_fd >= 0 && m_fd != fd)
        ::close(m_fd);
    m_fd = fd;
}

bool Fd::close()
{
    // Linux frees the descriptor even when close fails, also on EINTR: it is
    // never closed a second time.
    return ::close(release()) == 0;
}

namespace io {
namespace {

// Until the descriptor is ready for the events; false with errno ETIMEDOUT
// when it is not within the time.
bool await(int fd, short events, int timeoutMs)
{
    pollfd p{fd, events, 0};
    int n;
    while ((n = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    if (n == 0)
        errno = ETIMEDOUT;
    return n > 0;
}

} // namespace

bool WriteAll(int fd, const void *data, size_t size, int timeoutMs)
{
    const char *at = static_cast<const char *>(data);
    bool socket = true; // until the descriptor says otherwise
    while (size > 0) {
        // send() can say that it raises no SIGPIPE; write() cannot.
        ssize_t n = socket ? ::send(fd, at, size, MSG_NOSIGNAL) : -1;
        if (n < 0 && socket && errno == ENOTSOCK) {
            socket = false;
            continue;
        }
        if (!socket)
            n = ::write(fd, at, size);
        if (n > 0) {
            at += n;
            size -= size_t(n);
        } else if (n == 0) {
            errno = ENOSPC;
            return false;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!await(fd, POLLOUT, timeoutMs))
                return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

ssize_t ReadFull(int fd, void *data, size_t size, int timeoutMs)
{
    char *at = static_cast<char *>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, at + done, size - done);
        if (n > 0)
            done += size_t(n);
        else if (n == 0)
            break;
        else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!await(fd, POLLIN, timeoutMs))
                return -1;
        } else if (errno != EINTR) {
            return -1;
        }
    }
    return ssize_t(done);
}

} // namespace io
