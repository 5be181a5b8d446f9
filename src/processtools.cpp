/*
 * Builds the full path of the client's start script or of the new updater and starts it through
 * one shared launch step, which logs a failed start instead of reporting it.
 */
#include "processtools.h"

#include <QDebug>
#include <QFileInfo>
#include <QProcess>

void ProcessTools::startVt3Client(const QString &installDir)
{
    qDebug() << "startVt3Client";
    // No existence check here: a missing script shows up only as the failed start logged by
    // launch().
    startVt3Client_linux(installDir + QStringLiteral("/vt3client_runscript.sh"));
}

void ProcessTools::startClientUpdater(const QString &dir, const QStringList &arguments)
{
    qDebug() << "startClientUpdater" << dir << arguments;
    startNewUpdater_linux(dir + QStringLiteral("/update"), arguments);
}

void ProcessTools::startVt3Client_linux(const QString &scriptPath)
{
    qDebug() << "starting " << scriptPath;
    launch(scriptPath, QStringList());
}

void ProcessTools::startNewUpdater_linux(const QString &executablePath, const QStringList &arguments)
{
    qDebug() << "startNewUpdater_linux" << executablePath;
    // A missing updater is logged and skipped before any start, so the caller cannot tell it from
    // one that was started.
    if (!QFileInfo::exists(executablePath)) {
        qDebug() << "Failed to find" << executablePath;
        return;
    }
    qDebug() << "starting" << executablePath;
    launch(executablePath, arguments);
}

void ProcessTools::launch(const QString &program, const QStringList &arguments)
{
    // The program's own directory is its working directory: the installation for the client's script,
    // the session directory for the new updater.
    const bool started = QProcess::startDetached(program, arguments, QFileInfo(program).absolutePath());
    if (!started)
        qWarning() << "Failed to start" << program;
}
