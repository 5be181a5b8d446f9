#include "filereplacetaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "filecopytaskspecification.h"
#include "fileinstalltaskspecification.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "installnames.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

FileReplaceTaskSpecification::FileReplaceTaskSpecification(const ReplaceEntry &entry, RollbackDataList *parentJournal,
                                                           Configuration *config, QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Entry(entry), m_ParentJournal(parentJournal), m_Config(config)
{
}

void FileReplaceTaskSpecification::execute()
{
    emit message(QStringLiteral("add/replace %1").arg(m_Entry.deliveredName));
    makeSubtasksAndStart();
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    const QDir install(m_Config->m_InstallDir);
    const QDir temp(m_Config->m_TempDir);
    const QString src = temp.filePath(m_Entry.deliveredName);
    const QString dst = install.filePath(m_Entry.targetName());
    // A fresh name for every run: a staged file of an earlier run that never got cleaned up is not ours.
    const QString staged = InstallNames::stagingPath(dst);
    qDebug() << "FileReplaceTaskSpecification: spec:" << m_Entry.deliveredName << " src:" << src << " dstFile:" << dst
             << " hasPatch:" << (m_Entry.hasPatch() ? "true" : "false") << " patchFile:" << m_Entry.patchName
             << " staged:" << staged;

    if (m_Entry.installName.isEmpty()) {
        // Plain files were checked against their digest when they were downloaded.
        addSubtask(new FileCopyTaskSpecification(&m_Journal, src, staged, this, 1.0));
    } else {
        if (m_Entry.hasPatch()) {
            qDebug() << "HAS PATCH" << m_Entry.patchName;
            emit message(QStringLiteral("Patching %1").arg(m_Entry.targetName()));
            // The engine only reads its old file, so the installed file serves as it is.
            addSubtask(
                new FileTaskSpecification_patch(&m_Journal, dst, temp.filePath(m_Entry.patchName), staged, this, 0.8));
        } else if (QFileInfo(src).suffix() == QLatin1String("_lzma2_")) {
            addSubtask(new FileUnpackTaskSpecification_lzma2(&m_Journal, src, staged, this, 0.8));
        } else {
            addSubtask(new FileUnpackTaskSpecification_zip(&m_Journal, src, staged, this, 0.8));
        }
        addSubtask(new CheckSignatureTaskSpecification(staged, m_Entry.expectedDigest, true, this, 0.2));
    }
    addSubtask(new FileInstallTaskSpecification(staged, dst, &m_Journal, this, 0.0));
    startSubtasks();
}

void FileReplaceTaskSpecification::subtasksDone()
{
    if (computeOutcome() == TASK_FINISHED) {
        m_ParentJournal->append(m_Journal);
        m_Journal.clear();
    } else {
        m_Journal.rollback(this);
    }
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceTaskSpecification::reset()
{
    // Discarding resets a running step first, which journals a file it already wrote.
    discardSubtasks();
    m_Journal.rollback(this);
    TaskSpecification::reset();
}
