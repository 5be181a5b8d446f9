#include "downloadtaskspecification.h"

#include "configuration.h"
#include "growingfiledigest.h"
#include "sha512.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <cstdio>

namespace {
int s_RetryDelayUnitMs = 1000;

// The process-wide base set by the configuration; before it has been set, the stable channel's base.
QString downloadBaseUrl()
{
    return Configuration::downloadBaseUrl.isEmpty() ? Configuration::defaultDownloadBaseUrl()
                                                    : Configuration::downloadBaseUrl;
}

// The range of a 206 answer ("bytes FIRST-LAST/TOTAL"); false when the header is not of that form.
bool parseContentRange(const QByteArray &header, qint64 &first, qint64 &last, qint64 &total)
{
    const QByteArray value = header.trimmed();
    if (!value.startsWith("bytes "))
        return false;
    const QList<QByteArray> rangeAndTotal = value.mid(6).trimmed().split('/');
    if (rangeAndTotal.size() != 2)
        return false;
    const QList<QByteArray> bounds = rangeAndTotal.at(0).split('-');
    if (bounds.size() != 2)
        return false;
    bool ok[3] = {false, false, false};
    first = bounds.at(0).toLongLong(&ok[0]);
    last = bounds.at(1).toLongLong(&ok[1]);
    total = rangeAndTotal.at(1).toLongLong(&ok[2]);
    return ok[0] && ok[1] && ok[2];
}
} // namespace

DownloadTaskSpecification::DownloadTaskSpecification(QNetworkAccessManager *manager, const QString &serverPath,
                                                     int versionNumber, const QString &targetPath, qint64 expectedSize,
                                                     QObject *parent, qreal weight)
    : TaskSpecification(parent, weight), m_Manager(manager), m_ServerPath(serverPath), m_VersionNumber(versionNumber),
      m_TargetPath(targetPath), m_File(targetPath + partSuffix()), m_ExpectedTotal(expectedSize),
      m_InitialExpectedTotal(expectedSize)
{
    m_RetryTimer.setSingleShot(true);
    connect(&m_RetryTimer, &QTimer::timeout, this, &DownloadTaskSpecification::onRetryTimeout);
}

DownloadTaskSpecification::~DownloadTaskSpecification()
{
    // A running transfer dies with the task; its partial file stays for the next run. No signals here:
    // the receivers may be going away too.
    if (m_Reply) {
        m_Reply->disconnect(this);
        m_Reply->deleteLater();
        m_Reply = nullptr;
    }
    m_Digest.reset();
}

void DownloadTaskSpecification::setExpectedSha512(const QString &digest)
{
    m_ExpectedSha512 = digest;
}

int DownloadTaskSpecification::retryDelayMs(int failedAttempts)
{
    return s_RetryDelayUnitMs << qBound(0, failedAttempts - 1, MaxRetries - 1);
}

void DownloadTaskSpecification::setRetryDelayUnit(int milliseconds)
{
    s_RetryDelayUnitMs = qMax(0, milliseconds);
}

int DownloadTaskSpecification::pendingRetryMs() const
{
    return m_RetryTimer.isActive() ? m_RetryTimer.interval() : -1;
}

QString DownloadTaskSpecification::url() const
{
    return downloadBaseUrl() + QString::number(m_VersionNumber) + QLatin1Char('/') + m_ServerPath;
}

void DownloadTaskSpecification::execute()
{
    qDebug() << "Downloading" << m_ServerPath;
    emit message(QStringLiteral("Downloading %1").arg(m_ServerPath));
    m_TaskState = TASK_RUNNING;
    startDownload();
}

void DownloadTaskSpecification::startDownload()
{
    if (!m_File.open(QIODevice::WriteOnly | QIODevice::Append)) {
        emit error(QStringLiteral("Unable to create file %1 for saving").arg(m_TargetPath));
        reportFailed();
        return;
    }
    qint64 offset = m_File.size();
    // A partial file that is already as long as the whole cannot be continued (the server would have
    // no bytes to send); it is fetched again.
    if (m_InitialExpectedTotal >= 0 && offset >= m_InitialExpectedTotal && offset > 0) {
        m_File.resize(0);
        offset = 0;
    }
    m_ResumeOffset = offset;
    m_BytesReceived = offset;
    m_BytesAtLastPoll = offset;
    if (!m_ExpectedSha512.isEmpty())
        startDigest();
    if (offset > 0 && m_ExpectedTotal > 0)
        setProgress(qMin(qreal(1), qreal(offset) / qreal(m_ExpectedTotal)));

    const QUrl url(this->url(), QUrl::TolerantMode);
    QNetworkRequest request(url);
    // Qt 5 does not follow redirects by default; say so, because a redirect must count as a failure.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (offset > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(offset) + '-');
        // Ranges count the bytes of the file as stored; a compressed transfer would count others.
        request.setRawHeader("Accept-Encoding", "identity");
    }
    qDebug() << "Requesting download of" << url.toString() << "from byte" << offset;
    m_Reply = m_Manager ? m_Manager->get(request) : nullptr;

    if (!m_Reply) {
        cleanupAttempt(KeepPart);
        emit error(QStringLiteral("Download failed to initialize"));
        reportFailed();
        return;
    }
    if (m_Reply->isFinished()) {
        failedAttempt(m_Reply->errorString(), KeepPart);
        return;
    }
    connect(m_Reply, &QNetworkReply::downloadProgress, this, &DownloadTaskSpecification::onDownloadProgress);
    connect(m_Reply, &QNetworkReply::readyRead, this, &DownloadTaskSpecification::onReadyRead);
    connect(m_Reply, &QNetworkReply::finished, this, &DownloadTaskSpecification::onDownloadFinished);
    connect(m_Reply, &QNetworkReply::metaDataChanged, this, &DownloadTaskSpecification::onMetaDataChanged);
}

void DownloadTaskSpecification::startDigest()
{
    Sha512::initialize();
    m_Digest.reset(new GrowingFileDigest(m_File.fileName()));
    const quint64 attempt = m_Attempt;
    connect(
        m_Digest.get(), &GrowingFileDigest::digestReady, this,
        [this, attempt](const QString &digest) { onDigestReady(attempt, digest); }, Qt::QueuedConnection);
    m_Digest->setAvailable(m_BytesReceived);
}

void DownloadTaskSpecification::restartFromZero()
{
    qDebug() << "Download restarts from byte 0:" << m_ServerPath;
    m_Digest.reset();
    m_File.resize(0);
    m_ResumeOffset = 0;
    m_BytesReceived = 0;
    m_BytesAtLastPoll = 0;
    m_ExpectedTotal = m_InitialExpectedTotal;
    if (!m_ExpectedSha512.isEmpty())
        startDigest();
    setProgress(0);
}

QString DownloadTaskSpecification::oversizeReason() const
{
    return QStringLiteral("%1 is larger than the expected %2 bytes").arg(m_ServerPath).arg(m_InitialExpectedTotal);
}

bool DownloadTaskSpecification::acceptsRange()
{
    qint64 first = 0;
    qint64 last = 0;
    qint64 total = 0;
    if (!parseContentRange(m_Reply->rawHeader("Content-Range"), first, last, total))
        return false;
    // The rest of the file from where ours ends, of the size the manifest names when it names one.
    if (first != m_ResumeOffset || last != total - 1 ||
        (m_InitialExpectedTotal >= 0 && total != m_InitialExpectedTotal))
        return false;
    m_ExpectedTotal = total;
    return true;
}

void DownloadTaskSpecification::onMetaDataChanged()
{
    if (!m_Reply)
        return;
    const QVariant statusAttribute = m_Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (statusAttribute.isNull())
        return;
    const int status = statusAttribute.toInt();
    if (status == 206 && m_ResumeOffset > 0) {
        if (!acceptsRange()) {
            failedAttempt(QStringLiteral("%1 returned an unusable range").arg(m_ServerPath), DropPart);
            return;
        }
    } else if (status == 200) {
        if (m_ResumeOffset > 0)
            restartFromZero();
    } else {
        // 416: the server has no bytes past ours, so ours cannot be the start of its file.
        failedAttempt(QStringLiteral("%1 returned %2").arg(m_ServerPath).arg(status),
                      status == 416 ? DropPart : KeepPart);
        return;
    }
    // An announced length past the known size fails before a byte is written.
    const QVariant length = m_Reply->header(QNetworkRequest::ContentLengthHeader);
    if (m_InitialExpectedTotal >= 0 && length.isValid() &&
        m_ResumeOffset + length.toLongLong() > m_InitialExpectedTotal)
        failedAttempt(oversizeReason(), DropPart);
}

void DownloadTaskSpecification::onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    Q_UNUSED(bytesReceived)
    // The transfer's total is what is left after the bytes the file already held.
    if (bytesTotal > 0 && m_ExpectedTotal == -1)
        m_ExpectedTotal = m_ResumeOffset + bytesTotal;
}

void DownloadTaskSpecification::onReadyRead()
{
    drainReply();
}

bool DownloadTaskSpecification::drainReply()
{
    char buffer[ChunkSize];
    QNetworkReply *const reply = m_Reply;
    bool wrote = false;
    while (m_Reply && m_Reply == reply) {
        m_IdleTicks = 0;
        if (m_Reply->bytesAvailable() <= 0)
            break;
        const qint64 read = m_Reply->read(buffer, ChunkSize);
        if (read == 0)
            break;
        if (read < 0) {
            failedAttempt(m_Reply->errorString(), KeepPart);
            return false;
        }
        if (m_InitialExpectedTotal >= 0 && m_BytesReceived + read > m_InitialExpectedTotal) {
            failedAttempt(oversizeReason(), DropPart);
            return false;
        }
        const qint64 written = m_File.write(buffer, read);
        if (written < 0) {
            failedAttempt(m_File.errorString(), DropPart);
            return false;
        }
        if (written != read) {
            failedAttempt(QStringLiteral("Error writing to file %1. Should write %2 bytes but wrote %3 bytes")
                              .arg(m_File.fileName())
                              .arg(read)
                              .arg(written),
                          DropPart);
            return false;
        }
        m_BytesReceived += read;
        wrote = true;
    }
    // The attempt ended under us (cancelled, aborted, failed): nothing more to do for it.
    if (!m_Reply || m_Reply != reply)
        return false;
    if (!wrote)
        return true;
    // Written through to the file, where the digest's reader sees it; a buffered write can fail here.
    if (!m_File.flush()) {
        failedAttempt(m_File.errorString(), DropPart);
        return false;
    }
    if (m_Digest)
        m_Digest->setAvailable(m_BytesReceived);
    // One progress report per piece of the transfer, not per chunk: a parent may end this attempt
    // from its handler.
    if (m_ExpectedTotal > 0)
        setProgress(qMin(qreal(1), qreal(m_BytesReceived) / qreal(m_ExpectedTotal)));
    return m_Reply && m_Reply == reply;
}

void DownloadTaskSpecification::onDownloadFinished()
{
    if (!m_Reply)
        return;
    if (m_Reply->error() != QNetworkReply::NoError) {
        failedAttempt(m_Reply->errorString(), KeepPart);
        return;
    }
    if (!drainReply())
        return;
    m_Reply->disconnect(this);
    m_Reply->close();
    m_Reply->deleteLater();
    m_Reply = nullptr;
    if (m_Digest) {
        // The end follows when the digest has caught up with the body (onDigestReady).
        m_Digest->finish(m_BytesReceived);
        return;
    }
    completeDownload();
}

void DownloadTaskSpecification::onDigestReady(quint64 attempt, const QString &digest)
{
    if (attempt != m_Attempt || m_TaskState != TASK_RUNNING)
        return;
    const bool equal = Sha512::sameDigest(digest, m_ExpectedSha512);
    qDebug() << "SHA512 check:" << m_ExpectedSha512 << digest << equal;
    if (!equal) {
        failedAttempt(QStringLiteral("Signature check failed for %1").arg(m_TargetPath), DropPart);
        return;
    }
    completeDownload();
}

void DownloadTaskSpecification::completeDownload()
{
    m_Digest.reset();
    m_File.close();
    // A rename within the directory replaces an older file of that name in one step.
    if (std::rename(QFile::encodeName(m_File.fileName()).constData(), QFile::encodeName(m_TargetPath).constData()) !=
        0) {
        failedAttempt(QStringLiteral("Could not rename %1 to %2").arg(m_File.fileName(), m_TargetPath), DropPart);
        return;
    }
    downloadFinished();
}

void DownloadTaskSpecification::downloadFinished()
{
    qDebug() << "Download finished:" << m_ServerPath << m_TargetPath << m_File.isOpen() << QFile::exists(m_TargetPath);
    emit message(QStringLiteral("Downloading %1 finished").arg(m_ServerPath));
    reportFinished();
}

void DownloadTaskSpecification::cleanupAttempt(PartFate fate)
{
    m_RetryTimer.stop();
    ++m_Attempt;
    if (m_Reply) {
        m_Reply->disconnect(this);
        m_Reply->deleteLater();
        m_Reply = nullptr;
    }
    m_Digest.reset();
    m_IdleTicks = 0;
    if (m_File.isOpen())
        m_File.close();
    // A partial file is only worth keeping when it holds something.
    if (fate == DropPart || m_File.size() == 0)
        m_File.remove();
    m_BytesAtLastPoll = 0;
    m_ExpectedTotal = m_InitialExpectedTotal;
    m_BytesReceived = 0;
    m_ResumeOffset = 0;
    setProgress(0);
}

void DownloadTaskSpecification::failedAttempt(const QString &reason, PartFate fate)
{
    cleanupAttempt(fate);
    qDebug() << "Download attempt failed:" << reason;
    emit message(reason);
    if (m_Attempts < MaxRetries) {
        ++m_Attempts;
        m_RetryTimer.start(retryDelayMs(m_Attempts));
        return;
    }
    emit message(QStringLiteral("Unable to download %1").arg(m_ServerPath));
    reportFailed();
}

void DownloadTaskSpecification::onRetryTimeout()
{
    if (m_TaskState == TASK_RUNNING)
        startDownload();
}

void DownloadTaskSpecification::getDownloadStatus(quint64 &bytesDone, quint64 &bytesTotal, quint64 &speed,
                                                  bool &downloading)
{
    bytesDone = quint64(m_BytesReceived);
    bytesTotal = m_ExpectedTotal < 0 ? 0 : quint64(m_ExpectedTotal);
    // After a restart the count can be below the last poll's; the speed is then 0, not a wrapped value.
    speed = m_BytesReceived > m_BytesAtLastPoll ? quint64(m_BytesReceived - m_BytesAtLastPoll) : 0;
    m_BytesAtLastPoll = m_BytesReceived;
    downloading = false;

    if (m_TaskState != TASK_RUNNING || !m_Reply)
        return;
    if (m_IdleTicks++ < StallPolls) {
        downloading = true;
        return;
    }
    failedAttempt(QStringLiteral("file %1 timed out").arg(m_ServerPath), KeepPart);
}

void DownloadTaskSpecification::cancel()
{
    TaskSpecification::cancel();
    if (m_TaskState != TASK_RUNNING)
        return;
    cleanupAttempt(KeepPart);
    reportCanceled();
}

void DownloadTaskSpecification::handleOtherTaskCancelled(TaskSpecification *other)
{
    Q_UNUSED(other)
    if (m_Reply)
        emit message(QStringLiteral("Abort downloading %1").arg(m_ServerPath));
    cleanupAttempt(KeepPart);
    reportFailed();
}

void DownloadTaskSpecification::reset()
{
    cleanupAttempt(KeepPart);
    m_Attempts = 0;
    TaskSpecification::reset();
}
