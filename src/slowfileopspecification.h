#ifndef SLOWFILEOPSPECIFICATION_H
#define SLOWFILEOPSPECIFICATION_H

#include "asynctaskspecification.h"

#include <QString>

#include <atomic>
#include <memory>

class RollbackDataList;

// Base of the file operations that read or write file contents (copy, unpack, patch). The work
// runs on the global thread pool; the result comes back to the GUI thread, where runDone journals
// the destination (FILE_CREATE) on success or sends the failure text as `message` on failure.
//
// The journal, when given, is not owned and is touched only in the GUI thread. Subclasses only
// build their worker (createFunc) from copies of the paths and their failure text.
//
// A reset while the worker runs waits for it (ASyncTaskSpecification::reset) and drops its queued
// result, but not the file it wrote: if the worker succeeded, the destination is journaled all the
// same, so that whoever plays back the journal undoes it instead of leaving it orphaned.
class SlowFileOpSpecification : public ASyncTaskSpecification {
    Q_OBJECT
    Q_DISABLE_COPY(SlowFileOpSpecification)

public:
    SlowFileOpSpecification(const QString &failureText, RollbackDataList *rollback, const QString &source,
                            const QString &destination, QObject *parent, qreal weight);
    SlowFileOpSpecification(const QString &failureText, RollbackDataList *rollback, const QString &source,
                            const QString &patchPath, const QString &destination, QObject *parent, qreal weight);

    const QString &source() const { return m_Source; }
    const QString &patchPath() const { return m_PatchPath; }
    const QString &destination() const { return m_Destination; }
    const QString &failureText() const { return m_FailureText; }

public slots:
    // Waits for a running worker; journals its destination if it succeeded. Then the base reset.
    void reset() override;
    // Also records, on the worker's thread, whether the worker succeeded, for reset().
    void connectFunc(ASyncFunc *func) override;
    void runDone(bool res) override;

protected:
    RollbackDataList *m_Rollback; // may be null: the destination is then not journaled
    const QString m_Source;
    const QString m_PatchPath; // empty except for patching
    const QString m_Destination;
    const QString m_FailureText; // finished user-visible text, built by the subclass

private:
    void journalDestination();

    // The latest worker's result as seen on its own thread: set by a direct connection to runResult,
    // so it is known even when the queued result is dropped by a reset. Shared with that connection,
    // which may outlive this task's interest in it.
    std::shared_ptr<std::atomic<bool>> m_WorkerSucceeded;
};

#endif // SLOWFILEOPSPECIFICATION_H
