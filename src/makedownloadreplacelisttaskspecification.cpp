/*
 * Builds the plan step's worker and hands its result to the pipeline. createFunc gives the worker
 * this object's own plan to fill, and runDone copies that plan to the pipeline only after a
 * successful run.
 */
#include "makedownloadreplacelisttaskspecification.h"

#include "configuration.h"
#include "makedownloadreplacelistfunc.h"
#include "sha512.h"

MakeDownloadReplaceListTaskSpecification::MakeDownloadReplaceListTaskSpecification(Configuration *config,
                                                                                   InstallPlan *pipelinePlan,
                                                                                   QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), m_Config(config), m_PipelinePlan(pipelinePlan)
{
}

ASyncFunc *MakeDownloadReplaceListTaskSpecification::createFunc()
{
    // Done on this thread before the worker exists.
    Sha512::initialize();
    return new MakeDownloadReplaceListFunc(m_Config->m_ClientUpdate, m_Config->m_TempDir, m_Config->m_InstallDir,
                                           &m_Plan);
}

void MakeDownloadReplaceListTaskSpecification::runDone(bool res)
{
    // A run that finishes after the task left the running state leaves the pipeline's plan
    // untouched.
    if (res && m_TaskState == TASK_RUNNING && m_PipelinePlan)
        *m_PipelinePlan = m_Plan;
    ASyncTaskSpecification::runDone(res);
}
