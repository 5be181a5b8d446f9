/*
 * Fetches and verifies the product manifest in the temporary directory. If the manifest is absent,
 * it adds a container download plus unpack. If the signature is absent, it adds a signature
 * download. A signature check of the manifest is always added last. Check progress weights shrink
 * by a download's share for each download added. A failed check while the task runs removes all
 * three files and fails the task.
 */
#include "inidownloadtaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "fileunpacktaskspecification_lzma2.h"

#include <QDebug>
#include <QFile>

namespace {
// Shares of the task's progress: a download is a third of the work, the check the rest. The unpack
// counts in full, so the sum can pass 1; the end of the run reports exactly the task's weight.
constexpr qreal DownloadWeight = 0.3333;
constexpr qreal UnpackWeight = 1;
constexpr qreal CheckWeightAfterManifestDownload = 0.6667;
constexpr qreal CheckWeightAlone = 1;
} // namespace

IniDownloadTaskSpecification::IniDownloadTaskSpecification(QNetworkAccessManager *manager, Configuration *config,
                                                           QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Manager(manager), m_Config(config)
{
}

QString IniDownloadTaskSpecification::manifestName(int clientUpdate)
{
    return clientUpdate == 1 ? QStringLiteral("vt3_client_linux_amd64.ini") : QStringLiteral("update_linux_amd64.ini");
}

QString IniDownloadTaskSpecification::localPath(const QString &name) const
{
    return m_Config->m_TempDir + QLatin1Char('/') + name;
}

void IniDownloadTaskSpecification::execute()
{
    emit message(QStringLiteral("Download / check product ini"));
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::makeSubtasksAndStart()
{
    // m_ClientUpdate of 1 picks the client manifest; any other value picks the updater manifest.
    const QString manifest = manifestName(m_Config->m_ClientUpdate);
    const QString container = manifest + containerSuffix();
    const QString signature = manifest + signatureSuffix();
    qDebug() << "makeSubtasksAndStart" << manifest << container;

    // Worked weights: both files missing gives 0.6667 - 0.3333 = 0.3334, only the signature
    // missing gives 1 - 0.3333 = 0.6667, and nothing missing gives 1. The unpack's weight of 1
    // comes on top.
    qreal checkWeight = CheckWeightAlone;
    if (!QFile::exists(localPath(manifest))) {
        qDebug() << "Requesting" << container;
        addSubtask(new DownloadTaskSpecification(m_Manager, container, m_Config->m_VersionNumber, localPath(container),
                                                 -1, this, DownloadWeight));
        // No journal is passed for the unpacked manifest.
        addSubtask(new FileUnpackTaskSpecification_lzma2(nullptr, localPath(container), localPath(manifest), this,
                                                         UnpackWeight));
        checkWeight = CheckWeightAfterManifestDownload;
    }
    if (!QFile::exists(localPath(signature))) {
        qDebug() << "Requesting" << signature;
        addSubtask(new DownloadTaskSpecification(m_Manager, signature, m_Config->m_VersionNumber, localPath(signature),
                                                 -1, this, DownloadWeight));
        checkWeight -= DownloadWeight;
    }
    auto *check = new CheckSignatureTaskSpecification(localPath(manifest), QString(), true, this, checkWeight);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this, &IniDownloadTaskSpecification::onSigCheckDone);
    addSubtask(check);
    startSubtasks();
}

void IniDownloadTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification *task)
{
    Q_UNUSED(task)
    if (pass || m_TaskState != TASK_RUNNING)
        return;
    qDebug() << "Failed to verify product ini, aborting";
    emit message(QStringLiteral("Could not verify the product ini file. Aborting"));
    const QString manifest = manifestName(m_Config->m_ClientUpdate);
    // All three are removed so that the next run downloads them again rather than checking the
    // same bytes.
    for (const QString &name : {manifest, manifest + containerSuffix(), manifest + signatureSuffix()})
        QFile::remove(localPath(name));
    reportFailed();
}

void IniDownloadTaskSpecification::reset()
{
    // The steps are dropped before the base reset, so none of them reports into a reset task.
    discardSubtasks();
    TaskSpecification::reset();
}
