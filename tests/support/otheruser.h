#ifndef OTHERUSER_H
#define OTHERUSER_H

// Another local user, for the tests of what the updater does in a directory that others share: the
// commands run as "nobody" (user and group 65534, no other groups) through setpriv, so what they leave
// there really is someone else's. Only root can run a program as another user; check available() and
// skip the case otherwise. The directory they work in must let them in (shareLikeTmp).

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

namespace OtherUser {

constexpr uid_t id = 65534;

inline bool available()
{
    return ::geteuid() == 0 && !QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty();
}

// Runs the program with its arguments as the other user; true when it exited with 0.
inline bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("setpriv"),
                  QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                              QStringLiteral("--clear-groups"), QStringLiteral("--"), program} +
                      arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Writes the text into a new file of the other user's.
inline bool writeFile(const QString &path, const QByteArray &text)
{
    return run(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("printf %s \"$1\" > \"$2\""),
                                      QStringLiteral("sh"), QString::fromUtf8(text), path});
}

// Lets everyone create entries in the directory, each removable by its owner only (mode 1777, as the
// system temporary directory).
inline bool shareLikeTmp(const QString &directory)
{
    return ::chmod(QFile::encodeName(directory).constData(), 01777) == 0;
}

// Whether the entry (not followed when it is a link) belongs to the other user.
inline bool owns(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && st.st_uid == id;
}

} // namespace OtherUser

#endif // OTHERUSER_H
