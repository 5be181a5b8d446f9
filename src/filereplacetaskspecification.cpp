#include "filereplacetaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "deliveryform.h"
#include "fileinstalltaskspecification.h"
#include "installnames.h"
#include "slowfileopspecification.h"

#include <QDebug>
#include <QDir>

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
    const QString src = QDir(m_Config->m_TempDir).filePath(m_Entry.deliveredName);
    const QString dst = install.filePath(m_Entry.targetName());
    // A fresh name for every run: a staged file of an earlier run that never got cleaned up is not ours.
    const QString staged = InstallNames::stagingPath(dst);
    qDebug() << "FileReplaceTaskSpecification: spec:" << m_Entry.deliveredName << " src:" << src << " dstFile:" << dst
             << " hasPatch:" << (m_Entry.hasPatch() ? "true" : "false") << " patchFile:" << m_Entry.patchName
             << " staged:" << staged;

    if (m_Entry.hasPatch()) {
        qDebug() << "HAS PATCH" << m_Entry.patchName;
        emit message(QStringLiteral("Patching %1").arg(m_Entry.targetName()));
    }
    // A patch reads the installed file as its old version: the engine only ever reads it. Plain files
    // were checked against their digest when they were downloaded.
    const bool plain = m_Entry.installName.isEmpty();
    addSubtask(
        DeliveryForm::makeProducer(m_Entry, m_Config->m_TempDir, dst, staged, &m_Journal, this, plain ? 1.0 : 0.8));
    if (!plain) {
        addSubtask(new CheckSignatureTaskSpecification(staged, m_Entry.expectedDigest, true, this, 0.2));
    }
    addSubtask(new FileInstallTaskSpecification(staged, dst, &m_Journal, this, 0.0));
    startSubtasks();
}

void FileReplaceTaskSpecification::subtasksDone()
{
    if (computeOutcome() == TASK_FINISHED) {
        if (m_ParentJournal != nullptr) {
            m_ParentJournal->append(m_Journal);
            m_Journal.clear();
        } else {
            // Nobody will undo this file: its change is final, and the kept previous content goes.
            m_Journal.commit(this);
        }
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
