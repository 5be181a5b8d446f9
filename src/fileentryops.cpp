#include "fileentryops.h"

#include "installnames.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Kept names are random; a collision with an earlier leftover is possible, a long run of them is not.
constexpr int kNameAttempts = 16;

bool renameNoReplace(const QByteArray &from, const QByteArray &to)
{
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // File systems without the flag: check first. The single-instance guard keeps other updaters away,
    // so nothing of ours races the check.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    struct stat existing;
    if (::lstat(to.constData(), &existing) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.constData(), to.constData()) == 0;
}

void setError(QString *error)
{
    if (error != nullptr)
        *error = FileEntryOps::lastErrorText();
}

} // namespace

bool FileEntryOps::rename(const QString &from, const QString &to, bool overwrite, QString *error)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    const bool ok = overwrite ? ::rename(source.constData(), target.constData()) == 0 : renameNoReplace(source, target);
    if (!ok)
        setError(error);
    return ok;
}

QString FileEntryOps::moveAside(const QString &path, QString *error)
{
    const QByteArray source = QFile::encodeName(path);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const QString kept = InstallNames::keptPath(path);
        if (renameNoReplace(source, QFile::encodeName(kept)))
            return kept;
        if (errno != EEXIST)
            break;
    }
    setError(error);
    return QString();
}

QString FileEntryOps::linkAside(const QString &path, QString *error)
{
    const QByteArray source = QFile::encodeName(path);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const QString kept = InstallNames::keptPath(path);
        // linkat without AT_SYMLINK_FOLLOW links a symbolic link itself, not its target.
        if (::linkat(AT_FDCWD, source.constData(), AT_FDCWD, QFile::encodeName(kept).constData(), 0) == 0)
            return kept;
        if (errno != EEXIST)
            break;
    }
    setError(error);
    return QString();
}

bool FileEntryOps::entryExists(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

bool FileEntryOps::isRealDirectory(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool FileEntryOps::removeEntry(const QString &path)
{
    // QDir::removeRecursively removes links inside as links; it never follows them out of the tree.
    if (isRealDirectory(path))
        return QDir(path).removeRecursively();
    return ::unlink(QFile::encodeName(path).constData()) == 0;
}

QString FileEntryOps::lastErrorText()
{
    return qt_error_string(errno);
}
