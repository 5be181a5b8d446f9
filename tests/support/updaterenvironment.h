#ifndef UPDATERENVIRONMENT_H
#define UPDATERENVIRONMENT_H

// Where and how a test starts the `update` program the build made, so that it touches nothing outside
// the test's own directories.

#include "testpaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QString>

namespace UpdaterEnvironment {

// The updater the build made (the tests' programs are collected in build/bin, it stays in build/src).
inline QString builtBinary()
{
    return QFileInfo(TestPaths::binDir()).absolutePath() + QStringLiteral("/src/update");
}

// The environment for a run: the offscreen platform, and its own temporary ("tmp"), home ("home"),
// configuration ("config") and runtime ("runtime", mode 0700) directories below root, which this
// creates. Nothing listens at the version server's address, so a query that was not meant to happen
// fails at once. Empty when the directories cannot be made.
inline QProcessEnvironment make(const QString &root)
{
    for (const char *dir : {"tmp", "home", "config", "runtime"}) {
        if (!QDir().mkpath(root + QLatin1Char('/') + QLatin1String(dir)))
            return QProcessEnvironment();
    }
    const QString runtime = root + QStringLiteral("/runtime");
    if (!QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
        return QProcessEnvironment();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("TMPDIR"), root + QStringLiteral("/tmp"));
    environment.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
    environment.insert(QStringLiteral("VT3_CONFIG_DIR"), root + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    // Sanitizer builds: Qt's offscreen plugin leaks its screen at exit; ignore exactly that.
    environment.insert(QStringLiteral("LSAN_OPTIONS"),
                       QStringLiteral("suppressions=") + TestPaths::dataFile(QStringLiteral("lsan_qt_offscreen.supp")) +
                           QStringLiteral(":print_suppressions=0"));
    const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"), (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) +
                                                           QStringLiteral("fast_unwind_on_malloc=0"));
    environment.insert(QStringLiteral("VT3_VERSION_SERVER_URL"), QStringLiteral("http://127.0.0.1:1/vt3-client-2"));
    return environment;
}

} // namespace UpdaterEnvironment

#endif // UPDATERENVIRONMENT_H
