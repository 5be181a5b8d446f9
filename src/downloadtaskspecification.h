#ifndef DOWNLOADTASKSPECIFICATION_H
#define DOWNLOADTASKSPECIFICATION_H

#include "taskspecification.h"

#include <QFile>
#include <QString>
#include <QTimer>

#include <memory>

class GrowingFileDigest;
class QNetworkAccessManager;
class QNetworkReply;

// Downloads one file of a version folder on the file server into a local file: base URL + version
// number + "/" + server path. Runs in the GUI thread's event loop through the session's shared network
// access manager (not owned). The body goes to disk in pieces as it arrives and is never held whole.
//
// The bytes go to the target path + ".part" first; only a complete body (with the expected digest, when
// one is set) is renamed to the target path, so the target never exists half-written. A partial file
// survives a failed attempt, a cancellation and the end of the process, and the next attempt, also in
// a later run of the session, continues it with an HTTP Range request: a 206 answer whose Content-Range
// starts where the file ends is appended, a 200 answer starts the file over, anything else is a failed
// attempt.
//
// A failed attempt (HTTP status other than 200 or a usable 206, network, read or write error, a stall of
// 16 status polls, a body longer than the expected size, a wrong digest) is retried after 1, 2, 4 and
// 8 seconds; the fifth failed attempt of a run fails the task. Where the bytes written are known bad
// (wrong digest, too long, unusable range, write error) the partial file is removed and the next attempt
// starts from byte 0.
//
// Stall detection has no timer of its own: it counts getDownloadStatus() calls, which the update engine
// makes once per second, so tests drive it by calling getDownloadStatus() themselves.
//
// Threads: GUI thread only; the digest is computed on a thread of its own (GrowingFileDigest).
class DownloadTaskSpecification : public TaskSpecification {
    Q_OBJECT
    Q_DISABLE_COPY(DownloadTaskSpecification)

public:
    // expectedSize: the size the manifest names, or -1 when unknown. When known (>= 0), a body that
    // would go past it is a failed attempt, so a broken or hostile server cannot fill the disk.
    DownloadTaskSpecification(QNetworkAccessManager *manager, const QString &serverPath, int versionNumber,
                              const QString &targetPath, qint64 expectedSize, QObject *parent, qreal weight);
    ~DownloadTaskSpecification() override;

    // When set (hexadecimal SHA-512, any letter case), the finished body must have this digest; a body
    // that does not is removed and counts as a failed attempt ("Signature check failed for %1"). The
    // digest is computed while the body streams to disk, so the check costs no second pass at the end.
    void setExpectedSha512(const QString &digest);

    // The URL this task requests.
    QString url() const;
    QString serverPath() const { return m_ServerPath; }
    QString targetPath() const { return m_TargetPath; }
    // Appended to the target path for the file the bytes go to until the body is complete.
    static QString partSuffix() { return QStringLiteral(".part"); }

    // Polls after which a transfer without incoming data counts as stalled (the 16th poll fails it).
    static constexpr int StallPolls = 15;
    // Failed attempts after which the next failure ends the run: five tries in all.
    static constexpr int MaxRetries = 4;
    // Largest piece read from the reply and written to disk at once.
    static constexpr qint64 ChunkSize = 4096;

    // The wait before the retry that follows the given number of failed attempts (1 to MaxRetries):
    // 1, 2, 4 and 8 times the retry delay unit.
    static int retryDelayMs(int failedAttempts);
    // The retry delay unit in milliseconds, 1000 unless set: the seam that lets tests retry at once.
    // Process-wide; GUI thread only.
    static void setRetryDelayUnit(int milliseconds);
    // The wait, in milliseconds, before the pending retry; -1 when none is pending.
    int pendingRetryMs() const;

public slots:
    void execute() override;
    void reset() override;
    void getDownloadStatus(quint64 &bytesDone, quint64 &bytesTotal, quint64 &speed, bool &downloading) override;
    void cancel() override;
    void handleOtherTaskCancelled(TaskSpecification *other) override;

    // The body is complete and in place at the target path; reports the end of the run.
    virtual void downloadFinished();

private slots:
    void onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void onReadyRead();
    void onDownloadFinished();
    void onMetaDataChanged();
    void onRetryTimeout();

private:
    // What a failed attempt does with the bytes written so far.
    enum PartFate { KeepPart, DropPart };

    void startDownload();
    void startDigest();
    // A 200 answer to a Range request: the file starts over.
    void restartFromZero();
    bool acceptsRange();
    // Writes what the reply has to the file. False when the attempt ended meanwhile (failed, cancelled
    // or aborted; the reply may by then belong to the next attempt), so callers must return at once.
    bool drainReply();
    void onDigestReady(quint64 attempt, const QString &digest);
    void completeDownload();
    void cleanupAttempt(PartFate fate);
    void failedAttempt(const QString &reason, PartFate fate);
    QString oversizeReason() const;

    QNetworkAccessManager *m_Manager;
    QNetworkReply *m_Reply = nullptr;
    int m_IdleTicks = 0;
    QString m_ServerPath;
    int m_VersionNumber;
    const QString m_TargetPath;
    QFile m_File; // the ".part" file
    int m_Attempts = 0;
    qint64 m_BytesAtLastPoll = 0;
    qint64 m_ExpectedTotal;
    const qint64 m_InitialExpectedTotal;
    // Bytes in the part file in this attempt, those of earlier attempts or runs included.
    qint64 m_BytesReceived = 0;
    // Bytes the part file held when the attempt started: where the Range request begins.
    qint64 m_ResumeOffset = 0;
    QString m_ExpectedSha512;
    std::unique_ptr<GrowingFileDigest> m_Digest;
    // Numbers the attempts, so that a digest of an attempt that was given up is recognised and dropped.
    quint64 m_Attempt = 0;
    QTimer m_RetryTimer;
};

#endif // DOWNLOADTASKSPECIFICATION_H
