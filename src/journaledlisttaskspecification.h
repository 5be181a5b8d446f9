#ifndef JOURNALEDLISTTASKSPECIFICATION_H
#define JOURNALEDLISTTASKSPECIFICATION_H

#include "composedtaskspecification.h"

#include <QString>

class RollbackDataList;

// A list step of the installation stage whose subtasks record their changes in a journal that belongs
// to the caller (the pipeline keeps one for the whole stage, commits it when the update succeeded and
// plays it back when a later step fails or is cancelled). The step only appends to it:
//  - Success: the records stay in the journal; the step never commits them.
//  - Failure or cancellation: the step plays back, newest first, exactly the records appended in this
//    run (after emitting its rollback text), so the journal and the installation are as they were when
//    the run started; records of earlier steps stay for the journal's owner.
//  - reset() while running does the same after discarding the running subtasks (which undo their own
//    unfinished work first). After the run has ended its records belong to the journal's owner and a
//    reset leaves them alone.
// Without a journal (null) nothing is recorded and nothing can be undone.
//
// Subclasses build their subtasks in execute() after calling beginRun(). The journal is not owned and
// must outlive the task. GUI thread only.
class JournaledListTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
    Q_DISABLE_COPY(JournaledListTaskSpecification)

public:
    JournaledListTaskSpecification(int maxParallel, RollbackDataList *journal, const QString &rollbackText,
                                   QObject *parent, qreal weight);

public slots:
    // Drops the subtasks (the next execute() builds them afresh), undoing a run cut short, then the base
    // task reset.
    void reset() override;
    // Rolls back this run's records unless every subtask finished; then reports the outcome.
    void subtasksDone() override;

protected:
    // Marks where this run's records begin.
    void beginRun();

    RollbackDataList *const m_Journal;

private:
    const QString m_RollbackText;
    int m_JournalStart = 0; // journal size when this run started
};

#endif // JOURNALEDLISTTASKSPECIFICATION_H
