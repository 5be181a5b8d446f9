/*
 * Wraps a single DownloadTaskSpecification for one manifest entry. Its server path is
 * section/deliveredName under the configured version number, its target is the same name under the
 * temporary directory, and the manifest's size and digest bound the transfer.
 */
#include "downloadfiletaskspecification.h"

#include "configuration.h"
#include "downloadtaskspecification.h"

DownloadFileTaskSpecification::DownloadFileTaskSpecification(const DownloadEntry &entry, QNetworkAccessManager *manager,
                                                             Configuration *config, QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Entry(entry), m_Manager(manager), m_Config(config)
{
}

QString DownloadFileTaskSpecification::targetPath() const
{
    return m_Config->m_TempDir + QLatin1Char('/') + m_Entry.deliveredName;
}

void DownloadFileTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void DownloadFileTaskSpecification::makeSubtasksAndStart()
{
    // Weight 1, because this is the only subtask.
    auto *download =
        new DownloadTaskSpecification(m_Manager, m_Entry.section + QLatin1Char('/') + m_Entry.deliveredName,
                                      m_Config->m_VersionNumber, targetPath(), qint64(m_Entry.size), this, 1);
    download->setExpectedSha512(m_Entry.digest);
    addSubtask(download);
    startSubtasks();
}

void DownloadFileTaskSpecification::reset()
{
    // Discarding the step also discards its retry count, so the next execute() gets a fresh set of
    // attempts.
    discardSubtasks();
    TaskSpecification::reset();
}
