#pragma once
// A periodic timer on the GUI thread. It is always enabled; the interval alone
// starts and stops it: 0 means stopped; a different value restarts the period
// (first tick one full interval later); the same value changes nothing.
// It sits in the window definition as a widget that is never shown.
#include <QTimer>
#include <QWidget>

class TTimer : public QWidget {
    Q_OBJECT
    Q_PROPERTY(unsigned Interval READ Interval WRITE setInterval)
public:
    explicit TTimer(QWidget *parent = nullptr);
    unsigned Interval() const { return m_interval; }
    void setInterval(unsigned milliseconds);
    bool Enabled() const { return true; }

signals:
    void Timer();

private:
    QTimer m_timer;
    unsigned m_interval = 1000;
};
