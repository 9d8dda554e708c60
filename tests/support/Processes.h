#pragma once
// Other programs, run to their end or started and followed: the built
// program among them.
#include "WaitTimeout.h"

#include <QProcess>
#include <QString>
#include <QStringList>

namespace kt {

// Runs the program to its end (killed when timeoutMs runs out) and gives its
// standard output.
QString run(const QString &program, const QStringList &args, int timeoutMs = WaitTimeoutMs, int *exitCode = nullptr);

// The built program, started as a user would; or the program of that file.
class Program {
public:
    Program();
    explicit Program(const QString &file);
    ~Program();
    // env: NAME=value sets, a bare NAME removes; keepErrors collects standard error for errors().
    bool start(const QStringList &env = {}, bool keepErrors = false);
    QString errors();
    bool waitForExit(int timeoutMs = WaitTimeoutMs);
    bool running() const;
    int exitCode() const;
    void kill();
    QProcess &process() { return m_process; }
    static QString path();

private:
    QProcess m_process;
    QString m_errors;
    QString m_file;
};

} // namespace kt
