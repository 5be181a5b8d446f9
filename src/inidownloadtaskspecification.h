#ifndef INIDOWNLOADTASKSPECIFICATION_H
#define INIDOWNLOADTASKSPECIFICATION_H

#include "composedtaskspecification.h"

#include <QString>

class CheckSignatureTaskSpecification;
class Configuration;
class QNetworkAccessManager;

// Brings the product manifest of the session's version into the temporary directory and proves it
// comes from the publisher: downloads its LZMA container and unpacks it, downloads the detached
// signature, and checks the signature, one step after another. What an earlier run of the session
// left in the temporary directory is used again. A signature that does not verify ends the task at
// once with "Could not verify the product ini file. Aborting"; the manifest, its container and the
// signature are then removed, so that the next run fetches them afresh instead of failing on the
// same bytes for ever.
//
// Result: the verified manifest at temporary directory + "/" + manifestName().
//
// The network access manager and the configuration are not owned. Threads: GUI thread only.
class IniDownloadTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
    Q_DISABLE_COPY(IniDownloadTaskSpecification)

public:
    IniDownloadTaskSpecification(QNetworkAccessManager *manager, Configuration *config, QObject *parent, qreal weight);

    // The manifest's file name for a client update (1) or an updater update (0).
    static QString manifestName(int clientUpdate);
    // Suffixes of the container and the signature on the server and in the temporary directory.
    static QString containerSuffix() { return QStringLiteral("._lzma2_"); }
    static QString signatureSuffix() { return QStringLiteral(".sig"); }

    // Builds the steps that are still needed and starts them.
    void makeSubtasksAndStart();

public slots:
    void execute() override;
    // Drops the steps; the next execute() looks at the temporary directory again.
    void reset() override;

private slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification *task);

private:
    QString localPath(const QString &name) const;

    QNetworkAccessManager *m_Manager;
    Configuration *m_Config;
};

#endif // INIDOWNLOADTASKSPECIFICATION_H
