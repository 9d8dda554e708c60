#pragma once

namespace kt {
// The one limit of every wait for an effect, the timeout of Qt's waits
// (QTest::qWaitFor, QTRY_*_WITH_TIMEOUT) and of ours: what the window manager,
// the X server, another process or a timer of ours does takes its time, and on
// a loaded machine several seconds. A wait ends as soon as its state is there,
// so a generous limit costs only a failing test its time.
constexpr int WaitTimeoutMs = 30000;
} // namespace kt
