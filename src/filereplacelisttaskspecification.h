#ifndef FILEREPLACELISTTASKSPECIFICATION_H
#define FILEREPLACELISTTASKSPECIFICATION_H

#include "journaledlisttaskspecification.h"
#include "replaceentry.h"

class Configuration;

// The installation step of the client update: brings every file of the plan's replace list up to date in
// the installation directory from the session's temporary directory. It first creates the missing
// target directories (one DirCreateTaskSpecification per directory, parents first, sharing a tenth of
// the weight), then runs one FileReplaceTaskSpecification per entry, at most two at once (the rest of the
// weight, split evenly).
//
// Its journal records are the directories it creates and each file's records once that file is in place;
// on failure, cancellation or a reset while it runs it undoes them ("rolling back file updates"), never
// more (JournaledListTaskSpecification says how the journal is shared).
//
// Without a journal every file that is in place is final at once, and a failure undoes only the file it
// happened to.
//
// The replace list, the journal and the configuration are not owned and must outlive the task; the list
// is read when execute() builds the subtasks. GUI thread only.
class FileReplaceListTaskSpecification : public JournaledListTaskSpecification {
    Q_OBJECT
    Q_DISABLE_COPY(FileReplaceListTaskSpecification)

public:
    FileReplaceListTaskSpecification(const ReplaceList *replacements, RollbackDataList *journal, Configuration *config,
                                     QObject *parent, qreal weight);

public slots:
    // Emits "Starting file updates", builds the directory and file tasks and starts them; an empty list
    // finishes at once without any change.
    void execute() override;

private:
    // Adds one directory task per missing target directory; returns how many.
    int makeDirTasks();
    void makeFileTasks(bool haveDirTasks);

    const ReplaceList *m_ReplaceList;
    Configuration *m_Config;
};

#endif // FILEREPLACELISTTASKSPECIFICATION_H
