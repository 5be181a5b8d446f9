#ifndef ENGINETESTHELPERS_H
#define ENGINETESTHELPERS_H

// An update engine that runs a hand-driven task instead of the update pipeline, so that tests of the
// engine and the window decide when and how the session ends. No signals or slots of its own: no moc.

#include "tasktesthelpers.h"
#include "updateengine.h"

#include <QPointer>

// A ManualTask that reports fixed download figures and counts the engine's polls.
class PolledTask : public ManualTask {
public:
    using ManualTask::ManualTask;

    void getDownloadStatus(quint64 &bytesDone, quint64 &bytesTotal, quint64 &speed, bool &downloading) override
    {
        ++polls;
        bytesDone = done;
        bytesTotal = total;
        speed = bytesPerSecond;
        downloading = isDownloading;
    }

    quint64 done = 0;
    quint64 total = 0;
    quint64 bytesPerSecond = 0;
    bool isDownloading = false;
    int polls = 0;
};

class ManualTaskEngine : public UpdateEngine {
public:
    using UpdateEngine::UpdateEngine;

    // The task of the running session; null once the engine released it.
    QPointer<PolledTask> task;
    // How the next task reacts to cancel(): by default it ends cancelled at once, like a pipeline whose
    // one running download was aborted.
    ManualTask::OnCancel onCancel = ManualTask::OnCancel::EndCanceled;

protected:
    TaskSpecification *createMainTask() override
    {
        auto *created = new PolledTask(this, 1.0);
        created->onCancel = onCancel;
        task = created;
        return created;
    }
};

#endif // ENGINETESTHELPERS_H
