#ifndef EXECUTABLERULE_H
#define EXECUTABLERULE_H

#include <QString>
#include <QStringList>

// Which installed files must be executable, and what making one executable means. Downloads never carry
// the execute bit, so the installation gives it to the client's programs and shared libraries by name.
//
// Executable means: execute permission for whoever may read the file (0644 becomes 0755, 0600 becomes
// 0700). Nobody gains write permission, so no program of a user's installation becomes writable for
// other local users. Thread-safe.
class ExecutableRule {
public:
    ExecutableRule() = delete;

    // Whole file names that are programs.
    static const QStringList EXECUTABLE_NAMES;
    // Complete suffixes (everything after the first dot of the file name) of shared libraries.
    static const QStringList EXECUTABLE_SUFFIXES;

    // True when a file installed under this path (only its file name counts) must be executable.
    // Names and suffixes compare case-sensitively.
    static bool appliesTo(const QString &path);
    // The permission bits (as in st_mode & 07777) with execute added wherever read is granted.
    static unsigned withExecute(unsigned mode);
    // Adds execute permission wherever read is granted to the file at path. False when it cannot.
    static bool makeExecutable(const QString &path);
};

#endif // EXECUTABLERULE_H
