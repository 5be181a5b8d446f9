#ifndef FILEDELETELISTTASKSPECIFICATION_H
#define FILEDELETELISTTASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "deleteentry.h"

class Configuration;
class RollbackDataList;

// The pipeline step that deletes what the install plan lists, one path after another, each resolved
// against the installation directory (an absolute path is used as it is). A non-recursive directory
// deletion takes emptied parents along, up to but never including the installation directory.
//
// With a journal (the installation stage's, owned by the pipeline) every deletion can be undone: what
// goes is kept aside in its own directory and recorded (FileDeleteTaskSpecification), to be restored
// by a playback or removed by the journal's commit. A path that no longer exists, or a directory
// without the recursive flag that still holds entries, is left alone; a path that exists and cannot
// be deleted fails the list. Then, and on cancellation, the list plays back exactly the records it
// appended in this run ("rolling back file deletions"), so the installation and the journal are as
// they were when it started; earlier steps' records stay for the journal's owner. A reset while it runs
// does the same; after the run has ended its records belong to the journal's owner. The list never
// commits.
//
// Without a journal deletions are final and a failed one never fails the list (it is only logged).
//
// The delete list, the journal and the configuration are not owned and must outlive the task; the list
// is read when execute() builds the subtasks. GUI thread only.
class FileDeleteListTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
    Q_DISABLE_COPY(FileDeleteListTaskSpecification)

public:
    FileDeleteListTaskSpecification(const DeleteList *deletions, RollbackDataList *journal, Configuration *config,
                                    QObject *parent, qreal weight);

public slots:
    // Emits "Starting deleting files", builds one delete task per entry (weight 1/n each) and starts
    // them; an empty list finishes at once.
    void execute() override;
    // Drops the subtasks (the next execute() builds them afresh), undoing a run cut short, then the base
    // task reset.
    void reset() override;
    // Rolls back this run's records unless every deletion finished; then reports the outcome.
    void subtasksDone() override;

private:
    const DeleteList *m_DeleteList;
    RollbackDataList *m_Journal;
    Configuration *m_Config;
    int m_JournalStart = 0; // journal size when this run started
};

#endif // FILEDELETELISTTASKSPECIFICATION_H
