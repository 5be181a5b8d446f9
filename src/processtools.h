#ifndef PROCESSTOOLS_H
#define PROCESSTOOLS_H

#include <QString>
#include <QStringList>

// Hands over to another program at the very end of a successful step: the client's start script after
// step two, the new updater in the session directory after step one. The program is started detached
// (not a child the updater waits for; it keeps running after the updater ended), directly without a
// shell, with the updater's environment and its own directory as working directory. Nothing is
// reported to the caller: the window closes right afterwards whatever happened; failures are logged.
//
// Static operations only. GUI thread; each returns at once.
class ProcessTools {
public:
    ProcessTools() = delete;

    // Starts installDir + "/vt3client_runscript.sh" without arguments.
    static void startVt3Client(const QString &installDir);
    // Starts dir + "/update" with the arguments, if that file exists.
    static void startClientUpdater(const QString &dir, const QStringList &arguments);

    // The Linux variants, with the full path of the program to start.
    static void startVt3Client_linux(const QString &scriptPath);
    static void startNewUpdater_linux(const QString &executablePath, const QStringList &arguments);

private:
    static void launch(const QString &program, const QStringList &arguments);
};

#endif // PROCESSTOOLS_H
