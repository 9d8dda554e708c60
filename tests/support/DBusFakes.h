#pragma once
// What a desktop offers on the session bus, played for a test: a bus of its
// own, a screenshot portal, and the portals' permission store.
#include "WaitTimeout.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <sys/types.h>

namespace kt {

// A session bus of the test's own, which activates nothing: what runs on it
// the test starts itself. Sets DBUS_SESSION_BUS_ADDRESS for this process. For
// this process's own calls it must exist before the application object (see
// KF_TEST_MAIN_ON_OWN_BUS): Qt connects to the session bus while that is
// built, and keeps the connection it got then.
class SessionBus {
public:
    SessionBus();
    ~SessionBus();
    bool running() const { return !m_address.isEmpty(); }
    QString address() const { return m_address; }

private:
    pid_t m_pid = -1;
    QString m_address;
    QString m_config;
};

// The screenshot portal of a desktop, played by tests/support/fake_portal on
// the session bus: it answers every request with `answer` and, when that is
// 0, a new file in `folder` holding `picture` (always the file `name` there,
// where given). `asks` (allow, deny, ignore) plays a desktop that asks the
// user, see fake_portal.cpp.
class FakePortal {
public:
    // Named where given ({.picture = …, .folder = …}); each member has its
    // default written out, so that GCC does not warn about those left out.
    struct Options {
        uint answer = 0;
        QString picture{}, folder{}, log{};
        bool silent = false;
        QString name{}, asks{};
    };
    explicit FakePortal(const Options &options, const QStringList &env = {});
    ~FakePortal();
    bool running() const;
    // One line per request: "<parent window> <file handed out or -> <asked or ->".
    QStringList requests() const;

private:
    QProcess m_process;
    QString m_log;
};

// xdg-desktop-portal's permission store on the session bus, keeping its
// tables in a folder of its own: what a desktop has stored about screenshots.
class PermissionStore {
public:
    PermissionStore();
    ~PermissionStore();
    bool running() const { return m_running; }
    // The answer stored for screenshots by programs outside a sandbox: "yes",
    // "no", "ask", or empty for none.
    QString screenshots() const;
    void setScreenshots(const QString &answer) const;

private:
    QProcess m_process;
    QString m_data;
    bool m_running = false;
};

} // namespace kt
