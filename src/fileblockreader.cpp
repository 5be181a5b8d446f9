/*
 * Reads a file front to back through one reusable buffer and hands each filled block to the
 * consumer. readFile takes the size once and reads that many bytes, capped by maxBytes.
 */
#include "fileblockreader.h"

#include <fcntl.h>

FileBlockReader::FileBlockReader(const QString &path) : m_File(path) {}

bool FileBlockReader::open()
{
    if (!m_File.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    // Files are read once, front to back: let the kernel read ahead generously.
    posix_fadvise(m_File.handle(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
}

FileBlockReader::Status FileBlockReader::read(qint64 bytes, const Consumer &consume)
{
    // The buffer is sized once, on the first nonempty read: a first read of 100 bytes fixes a
    // 100-byte buffer for later reads.
    if (bytes > 0 && m_Buffer.empty())
        m_Buffer.resize(size_t(qMin(bytes, BlockSize)));
    while (bytes > 0) {
        const qint64 got = m_File.read(m_Buffer.data(), qMin(bytes, qint64(m_Buffer.size())));
        // Zero means the file ended early; it is reported as ReadFailed.
        if (got <= 0)
            return ReadFailed;
        consume(m_Buffer.data(), got);
        bytes -= got;
    }
    return Ok;
}

FileBlockReader::Status FileBlockReader::readFile(const QString &path, const Consumer &consume, qint64 maxBytes)
{
    FileBlockReader reader(path);
    if (!reader.open())
        return OpenFailed;
    const qint64 size = reader.size();
    return reader.read(maxBytes >= 0 ? qMin(size, maxBytes) : size, consume);
}
