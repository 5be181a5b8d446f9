#ifndef GROWINGFILEDIGEST_H
#define GROWINGFILEDIGEST_H

#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// The SHA-512 digest of a file that another party is still writing, computed on a thread of its own
// that reads the file behind the writer. The writer says how far the file is written (and visible to
// other readers) with setAvailable() and where it ends with finish(); digestReady follows once
// everything up to the end is hashed. Bytes already in the file when it starts are hashed the same way,
// so a download that continues a partial file covers it too. Hashing thus runs on another core than the
// writer and never holds its thread up; the bytes are read back from the page cache, and memory stays at
// one block however far the hashing lags.
//
// Owner: the writer, in the thread the object was created in. Destruction stops the hashing thread and
// waits for it (at most one slice of reading); no digestReady is emitted afterwards.
class GrowingFileDigest : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY(GrowingFileDigest)

public:
    explicit GrowingFileDigest(const QString &path, QObject *parent = nullptr);
    ~GrowingFileDigest() override;

    // The first `bytes` bytes of the file are written and may be hashed.
    void setAvailable(qint64 bytes);
    // The file ends after `bytes` bytes; digestReady follows.
    void finish(qint64 bytes);

signals:
    // Emitted once from the hashing thread (receivers use a queued connection): lower-case hexadecimal
    // digest of the file's first `bytes` bytes, or empty when they could not be read.
    void digestReady(QString hexDigest);

private:
    void run();

    const QString m_Path;
    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    qint64 m_Available = 0;  // guarded by m_Mutex
    qint64 m_WokenAt = 0;    // how far the hashing thread last took its work; guarded by m_Mutex
    bool m_Finished = false; // guarded by m_Mutex
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

#endif // GROWINGFILEDIGEST_H
