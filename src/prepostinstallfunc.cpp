/*
 * Runs one pre- or post-install command from the temporary directory as a child process and turns
 * its exit code into the step's result. run() calls execute(), which may first copy the installed
 * program into the temporary directory, sets the owner's execute bit, starts it with each argument
 * prefixed by two dashes, and logs its merged output every second while waiting. Exit code 0
 * succeeds. The reboot code also succeeds and signals reboot_with_confirmation. Any other outcome
 * fails the step only for a required command.
 */
#include "prepostinstallfunc.h"

#include "filecopyfunc.h"
#include "fileentryops.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <sys/stat.h>

namespace {
// How often the output gathered so far goes to the log while the command runs.
constexpr int kLogIntervalMs = 1000;

void logOutput(QProcess &process, const QString &command)
{
    const QByteArray output = process.readAll();
    if (output.isEmpty())
        return;
    for (const QByteArray &line : output.split('\n')) {
        if (!line.isEmpty())
            qDebug() << command << "output:" << QString::fromLocal8Bit(line);
    }
}
} // namespace

PrePostInstallFunc::PrePostInstallFunc(const CommandEntry &command, const QString &tempDir, const QString &installDir)
    : m_Command(command), m_TempDir(tempDir), m_InstallDir(installDir)
{
}

bool PrePostInstallFunc::run()
{
    // Stays -1 when execute() fails before the process finishes.
    int exitCode = -1;
    if (execute(&exitCode)) {
        if (exitCode == 0) {
            emit message(QStringLiteral("%1 completed sucessfully").arg(m_Command.command));
            return true;
        }
        // exit(1010) reaches a parent on Linux as 1010 modulo 256: exit statuses are 8 bits wide.
        if (exitCode == RebootExitCode || exitCode == (RebootExitCode & 0xFF)) {
            emit message(QStringLiteral("%1 completed sucessfully, reboot required").arg(m_Command.command));
            emit reboot_with_confirmation();
            return true;
        }
        // Only exit code 1 is reported in the text view; other nonzero codes reach the same result
        // without a message.
        if (exitCode == 1) {
            emit message(QStringLiteral("Failed to complete %1, exit code: %2").arg(m_Command.command).arg(exitCode));
        }
    }
    // Reached on a start failure, a crash or a nonzero non-reboot code, so an optional command's
    // failure never fails the step.
    return !m_Command.required;
}

bool PrePostInstallFunc::execute(int *exitCode)
{
    QStringList args;
    // For example, the argument dir=/opt is passed as --dir=/opt.
    for (const QString &argument : m_Command.arguments)
        args << QStringLiteral("--") + argument;
    qDebug() << "Starting" << m_Command.command << "args" << args;
    qDebug() << "temp dir:" << m_TempDir;
    emit message(QStringLiteral("Starting %1").arg(m_Command.command));

    const QString program = m_TempDir + QDir::separator() + m_Command.command;
    QString reason;
    // A failed copy stops here, before any start is attempted.
    if (!takeInstalledProgram(program, &reason)) {
        qDebug() << "Failed to start process," << reason;
        emit message(QStringLiteral("Failed to start %1: %2").arg(m_Command.command, reason));
        return false;
    }
    // Downloads never carry the execute bit. A missing file stays missing; the start below reports it.
    const QByteArray programPath = QFile::encodeName(program);
    struct stat info;
    // Only the owner's execute bit is added; the file's other permission bits stay as they were.
    if (::stat(programPath.constData(), &info) == 0 && S_ISREG(info.st_mode))
        ::chmod(programPath.constData(), (info.st_mode & 07777) | S_IXUSR);

    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    qDebug() << "Starting" << program << "state" << process.state();
    if (!process.waitForStarted(StartTimeoutMs)) {
        qDebug() << "Failed to start process, state =" << process.state() << ", error =" << process.errorString();
        emit message(QStringLiteral("Failed to start %1: %2").arg(m_Command.command, process.errorString()));
        return false;
    }
    // A command that waits for input would otherwise wait forever.
    process.closeWriteChannel();
    qDebug() << "Wait for started completed";
    while (!process.waitForFinished(kLogIntervalMs)) {
        // waitForFinished also returns false when the process is gone or failed, so waiting
        // continues only on a plain timeout with the process still running.
        if (process.state() == QProcess::NotRunning || process.error() != QProcess::Timedout) {
            qDebug() << "Failed to run process, state =" << process.state() << ", error =" << process.errorString();
            emit message(QStringLiteral("Failed to run %1: %2").arg(m_Command.command, process.errorString()));
            return false;
        }
        logOutput(process, m_Command.command);
    }
    logOutput(process, m_Command.command);
    qDebug() << "Wait for finished completed";
    *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    qDebug() << "Process exit code:" << *exitCode;
    return true;
}

bool PrePostInstallFunc::takeInstalledProgram(const QString &program, QString *reason) const
{
    // A program already in the temporary directory is used as it is, and without an install
    // directory there is nothing to take.
    if (FileEntryOps::entryExists(program) || m_InstallDir.isEmpty())
        return true;
    const QString installed = m_InstallDir + QLatin1Char('/') + m_Command.command;
    // With no installed program, returns true so the later start reports the missing file.
    if (!QFileInfo(installed).isFile())
        return true;
    qDebug() << "Taking the installed program" << installed << "to" << program;
    const QString directory = QFileInfo(program).absolutePath();
    // The copy keeps the installed file's permission bits and lands under the program's name only once
    // it is complete, so that a failed copy never runs as a truncated program.
    FileCopyFunc copy(installed, program);
    if (QDir().mkpath(directory) && copy.run())
        return true;
    *reason = QStringLiteral("cannot copy %1 to %2").arg(installed, directory);
    return false;
}
