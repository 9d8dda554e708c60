#pragma once
// A file descriptor that closes itself, and reads and writes that go on until
// every byte is through: after an interrupted call (EINTR), after a short read
// or write, and on a descriptor that does not block (O_NONBLOCK), after waiting
// until it is ready again.
#include <cstddef>
#include <sys/types.h>

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd &&other) noexcept : m_fd(other.release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Gives the descriptor up without closing it.
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // Closes the descriptor held, if any, and holds fd instead.
    void reset(int fd = -1);
    // Closes the descriptor; false with errno when the kernel reports an error
    // on closing, such as writes that failed after all.
    bool close();

private:
    int m_fd = -1;
};

namespace io {

// Writes all size bytes. False with errno when the descriptor fails, ENOSPC
// when it takes no more bytes, or ETIMEDOUT when a descriptor that does not
// block stays full for timeoutMs (-1: no limit). A socket whose reader has
// gone gives EPIPE, not the signal SIGPIPE.
bool WriteAll(int fd, const void *data, size_t size, int timeoutMs = -1);

// Reads until size bytes have come or the data ends, and returns how many
// came. -1 with errno when the descriptor fails, or ETIMEDOUT when a descriptor
// that does not block stays empty for timeoutMs (-1: no limit).
ssize_t ReadFull(int fd, void *data, size_t size, int timeoutMs = -1);

} // namespace io
