#ifndef FILEDELETETASKSPECIFICATION_H
#define FILEDELETETASKSPECIFICATION_H

#include "fastfileoptaskspecification.h"

// Deletes a file or a directory.
//
// A directory is removed with its contents only when `recursive` is set; otherwise it must be
// empty, and parents that become empty are removed as well, up to but never including `boundary`
// when one is given (the installation directory), else as far as they go. A symbolic link is
// removed as the link itself, never followed.
//
// Without a journal the deletion is final. With a journal it can be undone: whatever goes (the
// file, the directory with its contents, or the emptied chain of directories from its topmost
// member) is renamed aside in its own directory (InstallNames::keptPath) in one step and recorded
// as PATH_DELETE; a playback renames it back unchanged and the journal's commit removes it.
//
// Outcome: a failed deletion fails the task only when `failIfNotDeleted` is set; otherwise it is
// tolerated (and only logged). Without a journal a missing path or a directory that is not empty
// counts as failed. With a journal those two mean there is nothing this task may delete, and the
// task finishes: only a path that exists and could not be moved aside is a failed deletion.
class FileDeleteTaskSpecification : public FastFileOpTaskSpecification {
    Q_OBJECT
    Q_DISABLE_COPY(FileDeleteTaskSpecification)

public:
    FileDeleteTaskSpecification(bool failIfNotDeleted, const QString &path, bool recursive, QObject *parent,
                                qreal weight);
    // The journal may be null; `boundary` may be empty.
    FileDeleteTaskSpecification(bool failIfNotDeleted, const QString &path, bool recursive, RollbackDataList *journal,
                                const QString &boundary, QObject *parent, qreal weight);

protected:
    bool doOp() override;

private:
    enum class Result { Deleted, NothingToDelete, Failed };

    Result deleteEntry(const QString &what);
    Result deleteEmptyDirectory();
    // The outermost directory of the chain that deleting m_Path would leave empty.
    QString topOfEmptiedChain() const;

    bool m_FailIfNotDeleted;
    bool m_Recursive;
    QString m_Boundary;
};

#endif // FILEDELETETASKSPECIFICATION_H
