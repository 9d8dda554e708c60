/*
 * Halts or slows another process with SIGSTOP and SIGCONT. Both classes let it run again in their
 * destructors at the latest, so it does not stay stopped after a test.
 */
#include "BusyWindowManager.h"

#include <chrono>
#include <csignal>
#include <sys/types.h>

namespace kt {

void signalWindowManager(qint64 pid, int signal)
{
    if (pid > 0)
        ::kill(pid_t(pid), signal);
}

StoppedWindowManager::StoppedWindowManager(qint64 pid) : m_pid(pid)
{
    signalWindowManager(pid, SIGSTOP);
}

StoppedWindowManager::~StoppedWindowManager()
{
    resume();
}

void StoppedWindowManager::resume()
{
    signalWindowManager(m_pid, SIGCONT);
    // With 0 here a second call, such as the destructor's, sends nothing.
    m_pid = 0;
}

SlowWindowManager::SlowWindowManager(qint64 pid) : m_pid(pid)
{
    signalWindowManager(pid, SIGSTOP);
    m_thread = std::thread([this] { run(); });
}

SlowWindowManager::~SlowWindowManager()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done = true;
    }
    m_wake.notify_all();
    m_thread.join();
    // Only after the join: the thread could otherwise still send a SIGSTOP after this signal.
    signalWindowManager(m_pid, SIGCONT);
}

void SlowWindowManager::run()
{
    using namespace std::chrono_literals;
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto done = [this] { return m_done; };
    while (!m_wake.wait_for(lock, 1200ms, done)) {
        signalWindowManager(m_pid, SIGCONT);
        if (m_wake.wait_for(lock, 50ms, done))
            return;
        signalWindowManager(m_pid, SIGSTOP);
    }
}

} // namespace kt
