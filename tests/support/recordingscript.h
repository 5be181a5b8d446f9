#ifndef RECORDINGSCRIPT_H
#define RECORDINGSCRIPT_H

// A shell script standing in for a program the updater starts (the client's start script, the new
// updater): it records how it was started, so that a test can check the working directory, the
// arguments and whether it was started detached.

#include "testfiles.h"

#include <QFile>
#include <QString>
#include <QStringList>

namespace RecordingScript {

struct Record {
    QString workingDirectory;
    QStringList arguments; // each as "[argument]"
    qint64 parentPid = 0;
};

// Writes an executable script to path that records into output its working directory, its arguments
// one per line in brackets, and its parent's process id. The record is written whole and then renamed,
// so a reader never sees half of it.
inline bool write(const QString &path, const QString &output)
{
    const QByteArray out = output.toUtf8();
    const QByteArray script = "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"[$a]\"; done; echo \"$PPID\"; } > '" + out +
                              ".part' && mv '" + out + ".part' '" + out + "'\n";
    return TestFiles::writeFile(path, script) &&
           QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner);
}

// What the script wrote into output; empty when it has not run.
inline Record read(const QString &output)
{
    QStringList lines = QString::fromUtf8(TestFiles::readFile(output)).split('\n', Qt::SkipEmptyParts);
    Record record;
    if (lines.size() < 2)
        return record;
    record.workingDirectory = lines.takeFirst();
    record.parentPid = lines.takeLast().toLongLong();
    record.arguments = lines;
    return record;
}

} // namespace RecordingScript

#endif // RECORDINGSCRIPT_H
