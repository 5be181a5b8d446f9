/*
 * Runs one download subtask per planned entry, with at most the configured number of streams in
 * parallel. Every subfolder the entries need is made in the temporary directory first. Each
 * subtask's weight is an equal share of this task. The download total shown is the sum of the
 * planned sizes, taken in execute(). reset() discards the subtasks, so a later execute() rebuilds
 * them from the list as it then stands.
 */
#include "downloadfilelisttaskspecification.h"

#include "configuration.h"
#include "downloadfiletaskspecification.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace {
// The streams the list runs with: the configured number, or the default when that is not positive.
int streamsOf(const Configuration *config)
{
    constexpr int DefaultStreams = 6;
    // A configured count of 0 or less gives 6 streams.
    return config->m_Streams > 0 ? config->m_Streams : DefaultStreams;
}
} // namespace

DownloadFileListTaskSpecification::DownloadFileListTaskSpecification(const DownloadList *downloads,
                                                                     QNetworkAccessManager *manager,
                                                                     Configuration *config, QObject *parent,
                                                                     qreal weight)
    : ComposedTaskSpecification(streamsOf(config), parent, weight), m_Downloads(downloads), m_Manager(manager),
      m_Config(config)
{
}

void DownloadFileListTaskSpecification::execute()
{
    // An empty list ends at once without touching the temporary directory. The state is still set
    // to running first, as on the normal path.
    if (m_Downloads->isEmpty()) {
        m_TaskState = TASK_RUNNING;
        emit message(QStringLiteral("No downloads needed"));
        reportFinished();
        return;
    }
    m_TaskState = TASK_RUNNING;
    // createDirectories() has already emitted the message and reported the failure, so no subtask
    // is made.
    if (!createDirectories())
        return;
    emit message(QStringLiteral("Downloading files"));
    // For example, 4 entries give each subtask a weight of 0.25.
    const qreal share = qreal(1) / qreal(m_Downloads->size());
    m_PlannedBytes = 0;
    for (const DownloadEntry &entry : *m_Downloads) {
        addSubtask(new DownloadFileTaskSpecification(entry, m_Manager, m_Config, this, share));
        m_PlannedBytes += entry.size;
    }
    startSubtasks();
}

bool DownloadFileListTaskSpecification::createDirectories()
{
    // "." is preset because the path() of a name without a folder is ".", the temporary directory
    // itself, which needs no mkpath.
    QSet<QString> made{QStringLiteral(".")};
    const QDir tempDir(m_Config->m_TempDir);
    for (const DownloadEntry &entry : *m_Downloads) {
        const QString directory = QFileInfo(entry.deliveredName).path();
        if (made.contains(directory))
            continue;
        if (!tempDir.mkpath(directory)) {
            emit message(
                QStringLiteral("Could not create dir %1").arg(tempDir.canonicalPath() + QLatin1Char('/') + directory));
            reportFailed();
            return false;
        }
        made.insert(directory);
    }
    return true;
}

void DownloadFileListTaskSpecification::getDownloadStatus(quint64 &bytesDone, quint64 &bytesTotal, quint64 &speed,
                                                          bool &downloading)
{
    ComposedTaskSpecification::getDownloadStatus(bytesDone, bytesTotal, speed, downloading);
    // Keeps the base's done, speed and downloading figures but replaces its total with the planned
    // sum.
    bytesTotal = m_PlannedBytes;
}

void DownloadFileListTaskSpecification::reset()
{
    // The subtasks go first so that none of them outlives the planned total they were counted in.
    discardSubtasks();
    m_PlannedBytes = 0;
    TaskSpecification::reset();
}
