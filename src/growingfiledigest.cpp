#include "growingfiledigest.h"

#include "fileblockreader.h"
#include "sha512.h"

namespace {
// The hashing thread looks for a stop request between slices of this size, which bounds the wait of
// the destructor.
constexpr qint64 SliceBytes = 4 * 1024 * 1024;
// A waiting hashing thread is woken when this much is new, not for every piece the writer adds:
// waking it costs more than hashing a small piece.
constexpr qint64 WakeBytes = 1024 * 1024;
} // namespace

GrowingFileDigest::GrowingFileDigest(const QString &path, QObject *parent)
    : QObject(parent), m_Path(path), m_Thread(&GrowingFileDigest::run, this)
{
}

GrowingFileDigest::~GrowingFileDigest()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stop = true;
    }
    m_Wake.notify_one();
    m_Thread.join();
}

void GrowingFileDigest::setAvailable(qint64 bytes)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Available = qMax(m_Available, bytes);
        // Up to m_WokenAt the hashing thread has taken its work already.
        if (m_Available - m_WokenAt < WakeBytes)
            return;
        m_WokenAt = m_Available;
    }
    m_Wake.notify_one();
}

void GrowingFileDigest::finish(qint64 bytes)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Available = qMax(m_Available, bytes);
        m_Finished = true;
    }
    m_Wake.notify_one();
}

void GrowingFileDigest::run()
{
    FileBlockReader reader(m_Path);
    Sha512 hash;
    bool ok = reader.open();
    qint64 hashed = 0;
    for (;;) {
        qint64 available = 0;
        bool finished = false;
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            m_Wake.wait(lock, [&] { return m_Stop || m_Finished || m_Available > hashed; });
            available = m_Available;
            m_WokenAt = available;
            finished = m_Finished;
        }
        while (hashed < available && !m_Stop) {
            const qint64 slice = qMin(available - hashed, SliceBytes);
            ok = ok && reader.read(slice, [&hash](const char *data, qint64 n) { hash.addData(data, n); }) ==
                           FileBlockReader::Ok;
            hashed += slice;
        }
        if (m_Stop)
            return;
        if (finished && hashed >= available)
            break;
    }
    emit digestReady(ok ? hash.hexResult() : QString());
}
