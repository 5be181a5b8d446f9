/*
 * Picks the files that must be executable, by whole name or by shared-library suffix. For those
 * files it adds execute permission wherever read is granted. makeExecutable reads the current bits
 * with stat and writes withExecute's result back with chmod.
 */
#include "executablerule.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

const QStringList ExecutableRule::EXECUTABLE_NAMES = {
    QStringLiteral("vt3client_linux_x86"),    QStringLiteral("vt3client_linux_amd64"),
    QStringLiteral("vt3client_runscript.sh"), QStringLiteral("update"),
    QStringLiteral("error_report"),           QStringLiteral("package_inst"),
    QStringLiteral("QtWebEngineProcess"),
};

const QStringList ExecutableRule::EXECUTABLE_SUFFIXES = {
    QStringLiteral("so"),   QStringLiteral("so.0"), QStringLiteral("so.1"),
    QStringLiteral("so.4"), QStringLiteral("so.5"),
};

bool ExecutableRule::appliesTo(const QString &path)
{
    const QFileInfo info(path);
    // completeSuffix takes everything after the first dot: libfoo.so.5 gives so.5 and matches,
    // while libfoo.so.5.15 gives so.5.15 and does not.
    return EXECUTABLE_NAMES.contains(info.fileName()) || EXECUTABLE_SUFFIXES.contains(info.completeSuffix());
}

unsigned ExecutableRule::withExecute(unsigned mode)
{
    unsigned result = mode;
    if (mode & S_IRUSR)
        result |= S_IXUSR;
    if (mode & S_IRGRP)
        result |= S_IXGRP;
    if (mode & S_IROTH)
        result |= S_IXOTH;
    return result;
}

bool ExecutableRule::makeExecutable(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info;
    if (::stat(name.constData(), &info) != 0)
        return false;
    // Masking with 07777 drops the file-type bits of st_mode, so chmod receives permission bits
    // only.
    return ::chmod(name.constData(), withExecute(info.st_mode & 07777)) == 0;
}
