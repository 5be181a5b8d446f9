/*
 * Keeps each run's journal records undoable: beginRun notes the journal size, and a failed finish
 * or a reset during a run plays back only the records past that mark, before the base class
 * reports or resets.
 */
#include "journaledlisttaskspecification.h"

#include "rollback.h"

JournaledListTaskSpecification::JournaledListTaskSpecification(int maxParallel, RollbackDataList *journal,
                                                               const QString &rollbackText, QObject *parent,
                                                               qreal weight)
    : ComposedTaskSpecification(maxParallel, parent, weight), m_Journal(journal), m_RollbackText(rollbackText)
{
}

void JournaledListTaskSpecification::beginRun()
{
    // Records before this index belong to earlier steps and are never played back here.
    m_JournalStart = m_Journal != nullptr ? m_Journal->size() : 0;
}

void JournaledListTaskSpecification::subtasksDone()
{
    if (m_Journal != nullptr && computeOutcome() != TASK_FINISHED) {
        emit message(m_RollbackText);
        m_Journal->rollbackFrom(m_JournalStart, this);
    }
    ComposedTaskSpecification::subtasksDone();
}

void JournaledListTaskSpecification::reset()
{
    const bool cutShort = m_TaskState == TASK_RUNNING;
    // Discarding resets the running subtasks first, so their unfinished work is journaled or undone.
    discardSubtasks();
    // A reset after the run ended leaves its records to the journal's owner.
    if (cutShort && m_Journal != nullptr) {
        m_Journal->rollbackFrom(m_JournalStart, this);
    }
    TaskSpecification::reset();
}
