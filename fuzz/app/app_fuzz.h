#ifndef FUZZ_APP_APP_FUZZ_H
#define FUZZ_APP_APP_FUZZ_H

// What the fuzz targets of the updater application share: one Qt application object for the
// process with the updater's log lines dropped (they cost time and tell a fuzzer nothing), a fresh
// scratch directory for every input (the INI reader caches what it parsed by path and file time, so
// no path may be reused within the process), and a check that stops the fuzzer naming the promise
// that broke.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>

namespace AppFuzz {

inline void dropMessage(QtMsgType, const QMessageLogContext &, const QString &) {}

// For LLVMFuzzerInitialize: the application object the updater's classes expect.
inline void startApplication()
{
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *const application = new QCoreApplication(argc, argv);
    (void)application;
    qInstallMessageHandler(dropMessage);
}

// Ends the process with the promise's text when the condition does not hold; libFuzzer keeps the input.
inline void check(bool condition, const char *promise)
{
    if (!condition) {
        std::fprintf(stderr, "broken promise: %s\n", promise);
        __builtin_trap();
    }
}

// A new empty directory for one input, removed with the object. All of them lie in one temporary
// directory of the process, which goes when the process ends normally; in memory where the system
// has a shared-memory file system, since every settings write ends in an fsync that a disk makes slow.
class Scratch {
public:
    Scratch() : m_Path(root() + QLatin1Char('/') + QString::number(++counter())) { QDir().mkpath(m_Path); }
    ~Scratch() { QDir(m_Path).removeRecursively(); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    QString path(const QString &name = QString()) const
    {
        return name.isEmpty() ? m_Path : m_Path + QLatin1Char('/') + name;
    }
    // Writes a file below the scratch directory, making its parent directories; false if it cannot.
    bool write(const QString &name, const QByteArray &content) const
    {
        const QString file = path(name);
        QDir().mkpath(file.left(file.lastIndexOf(QLatin1Char('/'))));
        QFile out(file);
        return out.open(QIODevice::WriteOnly) && out.write(content) == content.size();
    }

private:
    static QString root()
    {
        static QTemporaryDir directory(QDir(QStringLiteral("/dev/shm")).exists()
                                           ? QStringLiteral("/dev/shm/vt3-fuzz-XXXXXX")
                                           : QDir::tempPath() + QStringLiteral("/vt3-fuzz-XXXXXX"));
        return directory.path();
    }
    static quint64 &counter()
    {
        static quint64 value = 0;
        return value;
    }

    const QString m_Path;
};

} // namespace AppFuzz

#endif // FUZZ_APP_APP_FUZZ_H
