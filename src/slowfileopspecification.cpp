#include "slowfileopspecification.h"

#include "asyncfunc.h"
#include "rollback.h"

SlowFileOpSpecification::SlowFileOpSpecification(const QString &failureText, RollbackDataList *rollback,
                                                 const QString &source, const QString &destination, QObject *parent,
                                                 qreal weight)
    : SlowFileOpSpecification(failureText, rollback, source, QString(), destination, parent, weight)
{
}

SlowFileOpSpecification::SlowFileOpSpecification(const QString &failureText, RollbackDataList *rollback,
                                                 const QString &source, const QString &patchPath,
                                                 const QString &destination, QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), m_Rollback(rollback), m_Source(source), m_PatchPath(patchPath),
      m_Destination(destination), m_FailureText(failureText)
{
}

void SlowFileOpSpecification::reset()
{
    const bool workerStarted = m_TaskState == TASK_RUNNING;
    // Waits until the worker has ended, so the flag below is final.
    ASyncTaskSpecification::reset();
    if (workerStarted && m_WorkerSucceeded && m_WorkerSucceeded->load()) {
        journalDestination();
    }
    m_WorkerSucceeded.reset();
}

void SlowFileOpSpecification::connectFunc(ASyncFunc *func)
{
    ASyncTaskSpecification::connectFunc(func);
    auto succeeded = std::make_shared<std::atomic<bool>>(false);
    m_WorkerSucceeded = succeeded;
    // No context object: runs on the worker's thread as the result is emitted, and touches only the
    // shared flag, never this task.
    connect(func, &ASyncFunc::runResult, [succeeded](bool res) { succeeded->store(res); });
}

void SlowFileOpSpecification::runDone(bool res)
{
    // Journaled whether or not a file was there before: the worker wrote the destination either way.
    if (res) {
        journalDestination();
    }
    if (!res) {
        emit message(m_FailureText);
    }
    ASyncTaskSpecification::runDone(res);
}

void SlowFileOpSpecification::journalDestination()
{
    if (m_Rollback != nullptr) {
        m_Rollback->append(RollbackData(RollbackData::FILE_CREATE, m_Destination));
    }
}
