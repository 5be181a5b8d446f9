#ifndef CRASHPOINT_H
#define CRASHPOINT_H

// The test side of the crash point library (tests/support/crashpoint.c, built as libvt3crashpoint.so next
// to the test programs): the environment that makes an updater process kill itself at its N-th call that
// changes a directory, or only write every such call down, and what the library reported afterwards.

#include "testfiles.h"
#include "testpaths.h"

#include <QFile>
#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace CrashPoint {

inline QString library()
{
    return TestPaths::binDir() + QStringLiteral("/libvt3crashpoint.so");
}

// Which calls count: those of step 1 or 2 (0: both), and of those only the ones naming a path that
// starts with `prefix` (empty: all).
struct Scope {
    int step = 0;
    QString prefix;
};

// One call of a counting run: a counted one (number 1 and up), or one that forced a file to disk (0).
struct Call {
    long number = 0;
    int step = 0;
    QString name; // "renameat2", "unlink", ...
    QStringList paths;
};

// The environment for a run that kills the counted process right before or right after its call number
// `at` (1-based) in the scope; with at == 0 the calls are only written to `log` (when given). `report`
// gets a line when the kill comes.
inline QProcessEnvironment environment(const Scope &scope, long at, bool before, const QString &report,
                                       const QString &log = QString())
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("LD_PRELOAD"), library());
    environment.insert(QStringLiteral("VT3_CRASH_STEP"),
                       scope.step == 0 ? QStringLiteral("any") : QString::number(scope.step));
    if (!scope.prefix.isEmpty())
        environment.insert(QStringLiteral("VT3_CRASH_PREFIX"), scope.prefix);
    environment.insert(QStringLiteral("VT3_CRASH_AT"), QString::number(at));
    environment.insert(QStringLiteral("VT3_CRASH_BEFORE"), before ? QStringLiteral("1") : QStringLiteral("0"));
    environment.insert(QStringLiteral("VT3_CRASH_REPORT"), report);
    if (!log.isEmpty())
        environment.insert(QStringLiteral("VT3_CRASH_LOG"), log);
    return environment;
}

// The calls a counting run wrote to its log, in the order written.
inline QList<Call> readLog(const QString &log)
{
    QList<Call> calls;
    for (const QByteArray &line : TestFiles::readFile(log).split('\n')) {
        const QStringList fields = QString::fromLocal8Bit(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() < 4)
            continue;
        Call call;
        call.number = fields.at(0).toLong();
        call.step = fields.at(1).mid(4).toInt();
        call.name = fields.at(2);
        call.paths = fields.mid(3);
        calls << call;
    }
    return calls;
}

// What the library reported when it killed a process ("after 12 step2 renameat2 /path"), and forgets it;
// empty when nothing was killed.
inline QString takeReport(const QString &report)
{
    const QString text = QString::fromLocal8Bit(TestFiles::readFile(report)).trimmed();
    QFile::remove(report);
    return text;
}

} // namespace CrashPoint

#endif // CRASHPOINT_H
