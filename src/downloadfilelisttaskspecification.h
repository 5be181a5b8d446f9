#ifndef DOWNLOADFILELISTTASKSPECIFICATION_H
#define DOWNLOADFILELISTTASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "downloadentry.h"

class Configuration;
class QNetworkAccessManager;

// Fetches every planned file into the temporary directory, as many at once as the configuration's
// number of download streams. The directories are made once, before the first transfer; the first
// file that cannot be fetched stops the list (the transfers still running abort, and their partial
// files stay for the next run of the session).
//
// The download figures report the sum of the manifest's sizes as the total from the start, so the
// window's total does not move while the done figure grows.
//
// downloads points to the pipeline plan's list and is read when the task executes, so the list may
// be filled after construction. Nothing is owned but the subtasks. Threads: GUI thread only.
class DownloadFileListTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
    Q_DISABLE_COPY(DownloadFileListTaskSpecification)

public:
    DownloadFileListTaskSpecification(const DownloadList *downloads, QNetworkAccessManager *manager,
                                      Configuration *config, QObject *parent, qreal weight);

    // Sum of the planned sizes of this run; 0 before execute().
    quint64 plannedBytes() const { return m_PlannedBytes; }

public slots:
    void execute() override;
    // Drops the file tasks and the planned total; the next execute() reads the list again.
    void reset() override;
    void getDownloadStatus(quint64 &bytesDone, quint64 &bytesTotal, quint64 &speed, bool &downloading) override;

private:
    bool createDirectories();

    const DownloadList *m_Downloads;
    QNetworkAccessManager *m_Manager;
    Configuration *m_Config;
    quint64 m_PlannedBytes = 0;
};

#endif // DOWNLOADFILELISTTASKSPECIFICATION_H
