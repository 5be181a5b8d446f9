#ifndef UPDATESANDBOX_H
#define UPDATESANDBOX_H

// A product in several versions with the real `update` program as its updater, released with
// `vt3-release build`, and an installation of it that the real program updates as a user's would: the
// same processes, the same file server protocol (served by nginx, NginxServer), the same two steps.
// Everything lives below one temporary root, which the updater's environment also points at (its
// temporary, home and configuration directories), so nothing outside it is touched.
//
// The product's client start script and its post-install command append a line to the record file,
// so a test sees which of them ran, where and with which arguments.

#include "executablerule.h"
#include "processscan.h"
#include "releasefixture.h"
#include "testfiles.h"
#include "testpaths.h"
#include "toolrunner.h"
#include "treesnapshot.h"
#include "updaterenvironment.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

#include <sys/stat.h>

class UpdateSandbox {
public:
    UpdateSandbox()
    {
        if (!m_Root.isValid())
            return;
        root = QFileInfo(m_Root.path()).canonicalFilePath();
        install = root + QStringLiteral("/install");
        www = root + QStringLiteral("/www");
        products = root + QStringLiteral("/products");
        temp = root + QStringLiteral("/tmp");
        config = root + QStringLiteral("/config");
        record = root + QStringLiteral("/record.txt");
        environment = UpdaterEnvironment::make(root);
        environment.insert(QStringLiteral("VT3_E2E_RECORD"), record);
    }
    ~UpdateSandbox() { ProcessScan::killBelow(root); }
    UpdateSandbox(const UpdateSandbox &) = delete;
    UpdateSandbox &operator=(const UpdateSandbox &) = delete;

    bool isValid() const { return !environment.isEmpty(); }

    QString versionDir(int version) const { return products + QStringLiteral("/v%1").arg(version); }

    // The updater of every version: the built program, stripped (as a publisher ships it), with a
    // trailer of the version's own so that each version's updater has other bytes (and runs the same).
    static QByteArray updater(int version)
    {
        static QByteArray stripped;
        if (stripped.isEmpty()) {
            QTemporaryDir scratch;
            const QString out = scratch.filePath(QStringLiteral("update"));
            if (QProcess::execute(QStringLiteral("strip"),
                                  {QStringLiteral("-o"), out, UpdaterEnvironment::builtBinary()}) == 0)
                stripped = TestFiles::readFile(out);
        }
        return stripped + QByteArray("\0vt3 test updater, version ", 27) + QByteArray::number(version) + '\n';
    }

    // Writes version 1, 2 or 3 of the product into versionDir(version), with the modes the updater
    // gives installed files:
    //   update, translations/update_de.qm       the updater and its German texts (the same in all)
    //   vt3client_runscript.sh                  records "client started in <dir> with <n> arguments"
    //   bin/vt3client_linux_amd64               an ELF program: v1, v2, v2 with a trailer
    //   lib/libvt3core.so.1                     an ELF library: the same pattern
    //   data/readme.txt                         text that changes a little in every version
    //   data/big.dat                            ~600 KB of random bytes, a few KB new in each version
    //   tools/postinstall.sh                    records "postinstall <arguments>"
    //   gone.txt, gonedir/...                   version 1 only
    //   notes.txt, new/nested/dir/new.txt       from version 2 on
    bool writeVersion(int version) const
    {
        const QString dir = versionDir(version);
        const QString client = version == 1 ? QStringLiteral("elf-x64-v1") : QStringLiteral("elf-x64-v2");
        const QString library = version == 1 ? QStringLiteral("elf-x64-pie-v1") : QStringLiteral("elf-x64-pie-v2");
        const int trailer = version == 3 ? 3 : 0;
        QByteArray big = TestFiles::randomBytes(600 * 1024, 42);
        big.replace(version * 100 * 1024, 4096, TestFiles::randomBytes(4096, quint32(version)));
        const QByteArray qm = TestFiles::readFile(QFileInfo(UpdaterEnvironment::builtBinary()).absolutePath() +
                                                  QStringLiteral("/translations/update_de.qm"));
        const QByteArray updaterBytes = updater(version);
        if (qm.isEmpty() || updaterBytes.size() < 1000)
            return false;
        QList<QPair<QString, QByteArray>> files = {
            {QStringLiteral("update"), updaterBytes},
            {QStringLiteral("translations/update_de.qm"), qm},
            {QStringLiteral("vt3client_runscript.sh"),
             "#!/bin/sh\necho \"client started in $(pwd) with $# arguments\" >> \"$VT3_E2E_RECORD\"\n"},
            {QStringLiteral("bin/vt3client_linux_amd64"), ReleaseFixture::exe(client, trailer)},
            {QStringLiteral("lib/libvt3core.so.1"), ReleaseFixture::exe(library, trailer)},
            {QStringLiteral("data/readme.txt"), ReleaseFixture::evolvingText(version, 3000)},
            {QStringLiteral("data/big.dat"), big},
            {QStringLiteral("tools/postinstall.sh"), "#!/bin/sh\necho \"postinstall $*\" >> \"$VT3_E2E_RECORD\"\n"},
        };
        if (version == 1) {
            files.append({QStringLiteral("gone.txt"), "only in version 1\n"});
            files.append({QStringLiteral("gonedir/a.txt"), "a\n"});
            files.append({QStringLiteral("gonedir/sub/b.txt"), "b\n"});
        } else {
            files.append({QStringLiteral("notes.txt"), "new in version 2\n"});
            files.append({QStringLiteral("new/nested/dir/new.txt"), "deep and new\n"});
        }
        for (const auto &file : files) {
            const QString path = dir + QLatin1Char('/') + file.first;
            if (!TestFiles::writeFile(path, file.second) ||
                ::chmod(QFile::encodeName(path).constData(), ExecutableRule::appliesTo(path) ? 0755 : 0644) != 0)
                return false;
        }
        return true;
    }

    // vt3-release build of versionDir(version) into out (default: www) with the post-install command,
    // plus the extra arguments (--from, --channel ...).
    ToolRunner::Run release(int version, const QStringList &extra, const QString &out = QString()) const
    {
        const QString commands = root + QStringLiteral("/commands.txt");
        TestFiles::writeFile(commands, "postinstall tools/postinstall.sh linux64 -- __VT3_DIR__ done\n");
        return ReleaseFixture::build(versionDir(version), version, out.isEmpty() ? www : out,
                                     QStringList{QStringLiteral("--commands"), commands} + extra);
    }

    // Replaces the installation by a copy of the version, modes included.
    bool installVersion(int version) const
    {
        QDir(install).removeRecursively();
        return QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), versionDir(version), install}) == 0;
    }

    // Starts the installation's updater with the arguments, as a user would from the installation.
    std::unique_ptr<QProcess> startUpdater(const QStringList &args = QStringList(),
                                           const QProcessEnvironment &extra = QProcessEnvironment()) const
    {
        QProcessEnvironment env = environment;
        env.insert(extra);
        std::unique_ptr<QProcess> process(new QProcess);
        process->setProcessEnvironment(env);
        process->setWorkingDirectory(install);
        process->start(install + QStringLiteral("/update"), args);
        return process;
    }

    // Runs the installation's updater to its end (the step it runs; the detached second step it may
    // start is not waited for). The exit code, or -1 when it did not end normally within the time.
    int runUpdater(const QStringList &args = QStringList(), QByteArray *errors = nullptr,
                   const QProcessEnvironment &extra = QProcessEnvironment(), int timeoutMs = 600000) const
    {
        std::unique_ptr<QProcess> process = startUpdater(args, extra);
        const bool ended = process->waitForFinished(timeoutMs);
        if (errors)
            *errors = process->readAllStandardError();
        if (!ended) {
            process->kill();
            process->waitForFinished(5000);
            return -1;
        }
        return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    }

    // Waits until no program of the sandbox runs any more (the detached second step and the client's
    // start script included). False when one still runs after the time.
    bool waitUntilNothingRuns(int timeoutMs = 600000) const
    {
        QElapsedTimer clock;
        clock.start();
        while (!ProcessScan::runningBelow(root).isEmpty()) {
            if (clock.elapsed() > timeoutMs)
                return false;
            QThread::msleep(50);
        }
        return true;
    }

    // Waits until a file of the session directories matches and holds at least minSize bytes (for
    // example a partial download that is under way); with a time of 0, looks once.
    bool waitForSessionFile(const QString &nameFilter, int timeoutMs = 600000, qint64 minSize = 0) const
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            for (const QString &dir : sessionDirectories()) {
                QDirIterator it(dir, {nameFilter}, QDir::Files, QDirIterator::Subdirectories);
                while (it.hasNext()) {
                    it.next();
                    if (it.fileInfo().size() >= minSize)
                        return true;
                }
            }
            if (clock.elapsed() >= timeoutMs)
                return false;
            QThread::msleep(20);
        }
    }

    QStringList recordLines() const
    {
        QStringList lines = QString::fromUtf8(TestFiles::readFile(record)).split(QLatin1Char('\n'));
        lines.removeAll(QString());
        return lines;
    }

    // The session directories in the updater's temporary directory.
    QStringList sessionDirectories() const
    {
        QStringList dirs;
        for (const QString &name :
             QDir(temp).entryList({QStringLiteral("vantorel_temp_*")}, QDir::Dirs | QDir::NoDotAndDotDot))
            dirs << temp + QLatin1Char('/') + name;
        return dirs;
    }

    // How the installation differs from the version (files, directories, modes); the state file
    // update.ini is left out. Empty when they are equal.
    QStringList differencesFrom(int version) const
    {
        TreeSnapshot::Tree installed = TreeSnapshot::take(install);
        installed.remove(QStringLiteral("update.ini"));
        return TreeSnapshot::differences(TreeSnapshot::take(versionDir(version)), installed);
    }

    QString root, install, www, products, temp, config, record;
    QProcessEnvironment environment;

private:
    QTemporaryDir m_Root;
};

#endif // UPDATESANDBOX_H
