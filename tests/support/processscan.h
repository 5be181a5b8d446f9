#ifndef PROCESSSCAN_H
#define PROCESSSCAN_H

// Finds processes by the program they run, for tests whose programs start others detached (the
// updater's second step, the client's start script), which are no children of the test.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>

#include <signal.h>

namespace ProcessScan {

// Processes whose executable lies below dir (also when it has been deleted since it started).
inline QList<qint64> runningBelow(const QString &dir)
{
    QList<qint64> pids;
    const QString prefix = QDir::cleanPath(dir) + QLatin1Char('/');
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/") + entry + QStringLiteral("/exe"));
        if (exe.startsWith(prefix))
            pids << pid;
    }
    return pids;
}

// The process's arguments, the program first; empty when it is gone.
inline QStringList commandLine(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return QStringList();
    QStringList args;
    for (const QByteArray &arg : file.readAll().split('\0'))
        args << QString::fromLocal8Bit(arg);
    if (!args.isEmpty() && args.last().isEmpty())
        args.removeLast();
    return args;
}

// SIGKILL to every process whose executable lies below dir; returns how many there were.
inline int killBelow(const QString &dir)
{
    const QList<qint64> pids = runningBelow(dir);
    for (qint64 pid : pids)
        ::kill(pid_t(pid), SIGKILL);
    return pids.size();
}

} // namespace ProcessScan

#endif // PROCESSSCAN_H
