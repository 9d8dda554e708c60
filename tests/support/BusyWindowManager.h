#pragma once
// The window manager's process held stopped, or run in short bursts, as on a
// loaded machine.
#include <QtGlobal>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kt {

// A signal to the window manager's process alone: never to pid 0, which would
// be the whole process group, the test's own included.
void signalWindowManager(qint64 pid, int signal);

// Holds the window manager stopped until it goes out of scope.
class StoppedWindowManager {
public:
    explicit StoppedWindowManager(qint64 pid);
    ~StoppedWindowManager();
    StoppedWindowManager(const StoppedWindowManager &) = delete;
    StoppedWindowManager &operator=(const StoppedWindowManager &) = delete;
    void resume();

private:
    qint64 m_pid;
};

// Runs the window manager in short bursts, as a loaded machine does: stopped
// 1.2 s, woken 50 ms, over and over, until it goes out of scope. It starts
// stopped, so whatever is asked of it next waits the longest.
class SlowWindowManager {
public:
    explicit SlowWindowManager(qint64 pid);
    ~SlowWindowManager();
    SlowWindowManager(const SlowWindowManager &) = delete;
    SlowWindowManager &operator=(const SlowWindowManager &) = delete;

private:
    void run();

    qint64 m_pid;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_thread;
};

} // namespace kt
