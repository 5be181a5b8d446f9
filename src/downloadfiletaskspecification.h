#ifndef DOWNLOADFILETASKSPECIFICATION_H
#define DOWNLOADFILETASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "downloadentry.h"

class Configuration;
class QNetworkAccessManager;

// Fetches one planned file from its section's folder on the file server into the temporary directory
// under its delivered name. The download itself checks the manifest's SHA-512 digest as the bytes
// arrive: a file with another digest is removed and counts as a failed attempt, so a file this task
// finished with is always the one the manifest names, and it is read only once.
//
// The network access manager and the configuration are not owned. Threads: GUI thread only.
class DownloadFileTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
    Q_DISABLE_COPY(DownloadFileTaskSpecification)

public:
    DownloadFileTaskSpecification(const DownloadEntry &entry, QNetworkAccessManager *manager, Configuration *config,
                                  QObject *parent, qreal weight);

    // Path of the file in the temporary directory.
    QString targetPath() const;

    void makeSubtasksAndStart();

public slots:
    void execute() override;
    // Drops the download step; the next execute() builds a fresh one.
    void reset() override;

private:
    const DownloadEntry m_Entry;
    QNetworkAccessManager *m_Manager;
    Configuration *m_Config;
};

#endif // DOWNLOADFILETASKSPECIFICATION_H
