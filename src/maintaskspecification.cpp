#include "maintaskspecification.h"

#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "inidownloadtaskspecification.h"
#include "installleftovers.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "prepostinstalllisttaskspecification.h"
#include "updateselfunziptaskspecification.h"

#include <QDebug>

namespace {
// The stages' shares of the pipeline. They add up to more than 1 (1.2 in step two, 1.15 in step one),
// so the reported progress may pass 1 near the end; finishing reports exactly the full weight.
constexpr qreal ManifestWeight = 0.1;
constexpr qreal PlanWeight = 0.05;
constexpr qreal DownloadWeight = 0.4;
constexpr qreal CommandsWeight = 0.1;
constexpr qreal InstallWeight = 0.4;
constexpr qreal DeleteWeight = 0.05;
} // namespace

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager *networkAccessManager, Configuration *configuration,
                                             QObject *parent, qreal weight)
    // One stage at a time: each stage reads what the one before produced.
    : ComposedTaskSpecification(1, parent, weight), m_NetworkAccessManager(networkAccessManager),
      m_Configuration(configuration)
{
}

void MainTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting update process for ") +
                 (m_Configuration->m_ClientUpdate ? QStringLiteral("client") : QStringLiteral("updater")));
    makeSubtasksAndStart();
}

void MainTaskSpecification::makeSubtasksAndStart()
{
    // The stages after the plan read the pipeline's lists through pointers: they are empty now and
    // filled by the planning stage before the next stage starts.
    addSubtask(new IniDownloadTaskSpecification(m_NetworkAccessManager, m_Configuration, this, ManifestWeight));
    addSubtask(new MakeDownloadReplaceListTaskSpecification(m_Configuration, &m_Plan, this, PlanWeight));
    addSubtask(new DownloadFileListTaskSpecification(&m_Plan.downloads, m_NetworkAccessManager, m_Configuration, this,
                                                     DownloadWeight));
    addSubtask(new PrePostInstallListTaskSpecification(&m_Plan.preInstall, m_Configuration, this, CommandsWeight));
    if (m_Configuration->m_ClientUpdate) {
        addSubtask(new FileReplaceListTaskSpecification(&m_Plan.replacements, &m_Journal, m_Configuration, this,
                                                        InstallWeight));
        addSubtask(
            new FileDeleteListTaskSpecification(&m_Plan.deletions, &m_Journal, m_Configuration, this, DeleteWeight));
    } else {
        // Step one never touches the installation: the new updater is assembled in the session directory.
        addSubtask(new UpdateSelfUnzipTaskSpecification(&m_Plan.replacements, m_Configuration, this, InstallWeight));
    }
    addSubtask(new PrePostInstallListTaskSpecification(&m_Plan.postInstall, m_Configuration, this, CommandsWeight));
    startSubtasks();
}

void MainTaskSpecification::reset()
{
    discardSubtasks();
    m_Journal.rollback(this);
    m_Plan.clear();
    TaskSpecification::reset();
}

void MainTaskSpecification::subtasksDone()
{
    if (computeOutcome() == TASK_FINISHED) {
        if (!m_Journal.commit(this))
            qWarning() << "MainTaskSpecification: some kept copies could not be removed";
        // What an earlier, killed run of this session left in the installation; only now, with this
        // run's own kept copies gone, is every marked name a leftover.
        if (m_Configuration->m_ClientUpdate && !InstallLeftovers::remove(m_Configuration->m_InstallDir, this))
            qWarning() << "MainTaskSpecification: some leftovers of an earlier run could not be removed";
    } else if (!m_Journal.isEmpty()) {
        qDebug() << "MainTaskSpecification: rolling back" << m_Journal.size() << "changes";
        m_Journal.rollback(this);
    }
    ComposedTaskSpecification::subtasksDone();
}
