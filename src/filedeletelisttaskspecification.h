#ifndef FILEDELETELISTTASKSPECIFICATION_H
#define FILEDELETELISTTASKSPECIFICATION_H

#include "deleteentry.h"
#include "journaledlisttaskspecification.h"

class Configuration;

// The pipeline step that deletes what the install plan lists, one path after another, each resolved
// against the installation directory (an absolute path is used as it is). A non-recursive directory
// deletion takes emptied parents along, up to but never including the installation directory.
//
// With a journal (the installation stage's, owned by the pipeline) every deletion can be undone: what
// goes is kept aside in its own directory and recorded (FileDeleteTaskSpecification), to be restored
// by a playback or removed by the journal's commit. A path that no longer exists, or a directory
// without the recursive flag that still holds entries, is left alone; a path that exists and cannot
// be deleted fails the list. Then, on cancellation and on a reset while it runs, the list undoes the
// deletions of this run ("rolling back file deletions"), never more (JournaledListTaskSpecification
// says how the journal is shared).
//
// Without a journal deletions are final and a failed one never fails the list (it is only logged).
//
// The delete list, the journal and the configuration are not owned and must outlive the task; the list
// is read when execute() builds the subtasks. GUI thread only.
class FileDeleteListTaskSpecification : public JournaledListTaskSpecification {
    Q_OBJECT
    Q_DISABLE_COPY(FileDeleteListTaskSpecification)

public:
    FileDeleteListTaskSpecification(const DeleteList *deletions, RollbackDataList *journal, Configuration *config,
                                    QObject *parent, qreal weight);

public slots:
    // Emits "Starting deleting files", builds one delete task per entry (weight 1/n each) and starts
    // them; an empty list finishes at once.
    void execute() override;

private:
    const DeleteList *m_DeleteList;
    Configuration *m_Config;
};

#endif // FILEDELETELISTTASKSPECIFICATION_H
