#ifndef PREPOSTINSTALLFUNC_H
#define PREPOSTINSTALLFUNC_H

#include "asyncfunc.h"
#include "commandentry.h"

#include <QString>

// Runs one install command on a pool thread: the program is the command's file in the session's
// temporary directory, started with every argument prefixed by "--" (an argument with spaces stays one
// argument), in the updater's own working directory and environment, with its input closed and its
// output going to the debug log. The program file is first given execute permission for its owner:
// downloads never carry it.
//
// A program is part of the product like any other file, and an update downloads only what changed, so a
// program that is the same in both versions is not in the temporary directory. Its installed copy (the
// installation directory + "/" + the command) is then copied there first, through a temporary name and a
// rename, and runs from there like a downloaded one: the installation itself is never touched, not even
// its execute bits. A downloaded program always wins, being the new version.
//
// The program must start within 30 s; once started it runs as long as it takes (a cancellation does not
// stop it). Verdict by its end:
//  - exit code 0: "<command> completed sucessfully", true;
//  - exit code 1010 (which a Linux parent sees as 242, the low 8 bits): "<command> completed sucessfully,
//    reboot required", then reboot_with_confirmation(), true;
//  - exit code 1: "Failed to complete <command>, exit code: 1";
//  - no start: "Failed to start <command>: <reason>"; lost while waiting: "Failed to run <command>: <reason>";
//  - any other exit code, or a crash: no message (the debug log has the code).
// A failure returns false for a required command and true for an optional one. All texts are messages.
//
// Holds its own copies of the command and both directories.
class PrePostInstallFunc : public ASyncFunc {
    Q_OBJECT
    Q_DISABLE_COPY(PrePostInstallFunc)

public:
    PrePostInstallFunc(const CommandEntry &command, const QString &tempDir, const QString &installDir);

    bool run() override;

    // How long the program may take to start, in milliseconds.
    static constexpr int StartTimeoutMs = 30000;
    // The exit code by which a command asks for a reboot.
    static constexpr int RebootExitCode = 1010;

signals:
    // The command asked for a reboot (emitted on the worker's thread).
    void reboot_with_confirmation();

private:
    // The process's exit code, -1 for a crash; false when it did not start or could not be waited for.
    bool execute(int *exitCode);
    // Copies the installed program to `program` in the temporary directory when nothing is there yet.
    // False, with the reason, only when an installed copy exists and cannot be copied; a program that is
    // missing in both places is left for the start to report.
    bool takeInstalledProgram(const QString &program, QString *reason) const;

    const CommandEntry m_Command;
    const QString m_TempDir;
    const QString m_InstallDir;
};

#endif // PREPOSTINSTALLFUNC_H
