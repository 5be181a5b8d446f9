#include "filedeletelisttaskspecification.h"

#include "configuration.h"
#include "filedeletetaskspecification.h"

#include <QDir>
#include <QFileInfo>

FileDeleteListTaskSpecification::FileDeleteListTaskSpecification(const DeleteList *deletions, RollbackDataList *journal,
                                                                 Configuration *config, QObject *parent, qreal weight)
    : JournaledListTaskSpecification(1, journal, QStringLiteral("rolling back file deletions"), parent, weight),
      m_DeleteList(deletions), m_Config(config)
{
}

void FileDeleteListTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting deleting files"));
    beginRun();
    const int n = m_DeleteList->size();
    const QString installDir = m_Config->m_InstallDir;
    // With a journal a failed deletion can be undone along with everything before it, so it fails the
    // update; without one, failing would leave the update half done.
    const bool failIfNotDeleted = m_Journal != nullptr;
    for (const DeleteEntry &entry : *m_DeleteList) {
        // QFileInfo(QDir, path) keeps an absolute path as it is.
        const QString resolved = QFileInfo(QDir(installDir), entry.path).filePath();
        addSubtask(new FileDeleteTaskSpecification(failIfNotDeleted, resolved, entry.recursive, m_Journal, installDir,
                                                   this, 1.0 / n));
    }
    startSubtasks();
}
