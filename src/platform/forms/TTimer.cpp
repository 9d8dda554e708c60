#include "forms/TTimer.h"
#include "base/Exceptions.h"

#include <climits>

// The clock is a child, so that tests can look at it and tell a stopped timer
// from a running one without waiting for a tick.
TTimer::TTimer(QWidget *parent) : QWidget(parent), m_timer(this)
{
    hide();
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &TTimer::Timer);
    m_timer.start(int(m_interval)); // a definition without an interval gets a running timer
}

void TTimer::setInterval(unsigned milliseconds)
{
    if (milliseconds == m_interval)
        return;
    m_interval = milliseconds;
    m_timer.stop();
    if (milliseconds == 0)
        return;
    m_timer.start(int(qMin<unsigned>(milliseconds, INT_MAX)));
    if (!m_timer.isActive())
        throw Exception(msg::OutOfResources);
}
