/*
 * Builds and starts the subtasks of the file-update step: one directory task per missing target
 * directory, then one file-replacement task per replace-list entry, all sharing the step's
 * journal. beginRun() comes first, then the directory tasks are added ahead of the file tasks, so
 * a file is never copied before its directory exists.
 */
#include "filereplacelisttaskspecification.h"

#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "filereplacetaskspecification.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(const ReplaceList *replacements,
                                                                   RollbackDataList *journal, Configuration *config,
                                                                   QObject *parent, qreal weight)
    : JournaledListTaskSpecification(2, journal, QStringLiteral("rolling back file updates"), parent, weight),
      m_ReplaceList(replacements), m_Config(config)
{
}

void FileReplaceListTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting file updates"));
    beginRun();
    // The directory count decides the weight the file tasks share: 0.9 when any directory is made,
    // 1.0 otherwise.
    const int dirTasks = makeDirTasks();
    makeFileTasks(dirTasks > 0);
    startSubtasks();
}

int FileReplaceListTaskSpecification::makeDirTasks()
{
    const QDir install(m_Config->m_InstallDir);
    QSet<QString> seen;
    QStringList missing;
    for (const ReplaceEntry &entry : *m_ReplaceList) {
        // The directory part of the target, under the install directory: an entry "bin/tool" gives
        // the install directory's "bin".
        const QString dir = QFileInfo(install, entry.targetName()).path();
        if (seen.contains(dir)) {
            continue;
        }
        seen.insert(dir);
        // Anything but a directory counts as missing, so that a file in the way fails with its own
        // message instead of every copy into it failing.
        if (!QFileInfo(dir).isDir()) {
            missing << dir;
        }
    }
    // Plain string order puts a parent before its subdirectories.
    missing.sort(Qt::CaseSensitive);
    // With 4 missing directories each task weighs 0.1 / 4 = 0.025. With none, the loop never runs,
    // so the division by zero is never used.
    const int n = missing.size();
    for (const QString &dir : qAsConst(missing)) {
        addSubtask(new DirCreateTaskSpecification(dir, m_Journal, this, 0.1 / n));
    }
    return n;
}

void FileReplaceListTaskSpecification::makeFileTasks(bool haveDirTasks)
{
    // Example: directories were needed and there are 3 entries, so each file task weighs 0.9 / 3 =
    // 0.3. An empty list adds nothing.
    const qreal total = haveDirTasks ? 0.9 : 1.0;
    const int m = m_ReplaceList->size();
    for (const ReplaceEntry &entry : *m_ReplaceList) {
        addSubtask(new FileReplaceTaskSpecification(entry, m_Journal, m_Config, this, total / m));
    }
}
