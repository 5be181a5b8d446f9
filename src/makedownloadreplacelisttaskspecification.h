#ifndef MAKEDOWNLOADREPLACELISTTASKSPECIFICATION_H
#define MAKEDOWNLOADREPLACELISTTASKSPECIFICATION_H

#include "asynctaskspecification.h"
#include "installplan.h"

class Configuration;

// Turns the verified product manifest in the temporary directory into the install plan, on a pool
// thread (MakeDownloadReplaceListFunc): what to download, replace, delete and run. On success the
// pipeline's plan is replaced by the one the worker built; a failed run leaves it as it was.
//
// The configuration and the pipeline's plan are not owned; the configuration's update type and
// directories are copied when the worker is built. Threads: GUI thread; the work runs on the global
// thread pool.
class MakeDownloadReplaceListTaskSpecification : public ASyncTaskSpecification {
    Q_OBJECT
    Q_DISABLE_COPY(MakeDownloadReplaceListTaskSpecification)

public:
    MakeDownloadReplaceListTaskSpecification(Configuration *config, InstallPlan *pipelinePlan, QObject *parent,
                                             qreal weight);

public slots:
    ASyncFunc *createFunc() override;
    void runDone(bool res) override;

private:
    Configuration *m_Config;
    InstallPlan *m_PipelinePlan;
    InstallPlan m_Plan;
};

#endif // MAKEDOWNLOADREPLACELISTTASKSPECIFICATION_H
