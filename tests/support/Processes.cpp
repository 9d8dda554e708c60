/*
 * Runs other programs through QProcess, either to their end in one call or held in an object that
 * starts, follows and kills one. The object's destructor kills what still runs, so the child ends
 * with it.
 */
#include "Processes.h"

#include <QCoreApplication>
#include <QDir>

namespace kt {

QString run(const QString &program, const QStringList &args, int timeoutMs, int *exitCode)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(WaitTimeoutMs);
    }
    if (exitCode)
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAllStandardOutput());
}

Program::Program() : m_file(path()) {}

Program::Program(const QString &file) : m_file(file) {}

Program::~Program()
{
    kill();
}

QString Program::path()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kachelfang"));
}

bool Program::start(const QStringList &env, bool keepErrors)
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (const QString &kv : env) {
        // Splits at the first '=' alone: "A=b=c" sets A to "b=c".
        if (kv.contains(QLatin1Char('=')))
            e.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));
        else
            e.remove(kv);
    }
    m_process.setProcessEnvironment(e);
    m_process.setProcessChannelMode(keepErrors ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
    m_process.start(m_file, {});
    return m_process.waitForStarted(WaitTimeoutMs);
}

bool Program::waitForExit(int timeoutMs)
{
    // QProcess reports false when asked to wait for a process that is no longer running, so an
    // earlier exit is answered here.
    if (m_process.state() == QProcess::NotRunning)
        return true;
    return m_process.waitForFinished(timeoutMs);
}

QString Program::errors()
{
    // Reading drains the channel, so the pieces are gathered in m_errors and each call gives the
    // whole text so far.
    m_errors += QString::fromLocal8Bit(m_process.readAllStandardError());
    return m_errors;
}

bool Program::running() const
{
    return m_process.state() != QProcess::NotRunning;
}

int Program::exitCode() const
{
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

void Program::kill()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(WaitTimeoutMs);
    }
}

} // namespace kt
