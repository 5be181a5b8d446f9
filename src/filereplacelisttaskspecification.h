#ifndef FILEREPLACELISTTASKSPECIFICATION_H
#define FILEREPLACELISTTASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "replaceentry.h"

class Configuration;
class RollbackDataList;

// The installation step of the client update: brings every file of the plan's replace list up to date in
// the installation directory from the session's temporary directory. It first creates the missing
// target directories (one DirCreateTaskSpecification per directory, parents first, sharing a tenth of
// the weight), then runs one FileReplaceTaskSpecification per entry, at most two at once (the rest of the
// weight, split evenly).
//
// The journal belongs to the caller (the pipeline keeps one for the whole installation stage, commits it
// when the update succeeded and plays it back when a later step fails or is cancelled). This task only
// appends to it: the directories it creates, and each file's records once that file is in place.
//  - Success: the records stay in the journal; the task never commits them.
//  - Failure or cancellation: the task plays back, newest first, exactly the records it appended in this
//    run ("rolling back file updates"), so the journal and the installation are as they were when the
//    run started; records of earlier steps stay for the journal's owner.
//  - reset() while running does the same after discarding the running file tasks (which undo their own
//    unfinished work first). After the run has ended its records belong to the journal's owner and a
//    reset leaves them alone.
//
// The replace list, the journal and the configuration are not owned and must outlive the task; the list
// is read when execute() builds the subtasks. The journal must not be null. GUI thread only.
class FileReplaceListTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
    Q_DISABLE_COPY(FileReplaceListTaskSpecification)

public:
    FileReplaceListTaskSpecification(const ReplaceList *replacements, RollbackDataList *journal, Configuration *config,
                                     QObject *parent, qreal weight);

public slots:
    // Emits "Starting file updates", builds the directory and file tasks and starts them; an empty list
    // finishes at once without any change.
    void execute() override;
    // Discards the subtasks (undoing a run cut short, see above), then the base task reset.
    void reset() override;
    // Rolls back this run's records unless every subtask finished; then reports the outcome.
    void subtasksDone() override;

private:
    // Adds one directory task per missing target directory; returns how many.
    int makeDirTasks();
    void makeFileTasks(bool haveDirTasks);

    const ReplaceList *m_ReplaceList;
    RollbackDataList *m_Journal;
    Configuration *m_Config;
    // Size of the journal when this run started: the records from here on are this run's.
    int m_JournalStart = 0;
};

#endif // FILEREPLACELISTTASKSPECIFICATION_H
