#include "installleftovers.h"

#include "fileentryops.h"
#include "installnames.h"
#include "rollback.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QStringList>

bool InstallLeftovers::remove(const QString &installDir, QObject *receiver)
{
    // Collected first and removed afterwards, so the walk never runs over entries it is removing; a marked
    // directory is not walked into, since it goes as a whole.
    QStringList marked;
    QStringList pending{installDir};
    while (!pending.isEmpty()) {
        const QString dir = pending.takeLast();
        QDirIterator entries(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        while (entries.hasNext()) {
            const QString path = entries.next();
            const QFileInfo info = entries.fileInfo();
            if (InstallNames::isLeftover(info.fileName())) {
                marked << path;
            } else if (info.isDir() && !info.isSymLink()) {
                pending << path;
            }
        }
    }

    bool result = true;
    for (const QString &path : qAsConst(marked)) {
        const bool ok = FileEntryOps::removeEntry(path);
        qDebug() << "InstallLeftovers: removed" << path << ok;
        if (!ok) {
            RollbackData::message(receiver, QStringLiteral("warning: could not remove leftover %1").arg(path));
            result = false;
        }
    }
    return result;
}
