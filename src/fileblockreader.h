#ifndef FILEBLOCKREADER_H
#define FILEBLOCKREADER_H

#include <QFile>
#include <QString>

#include <functional>
#include <vector>

// Reads a file front to back in blocks and hands each block to a consumer, so that a digest or a
// signature check of any file size needs one block of memory. The one file-reading loop behind every
// digest the updater computes; a file that is still growing can be read on as it grows.
//
// Threads: an object belongs to one thread at a time; readFile() may run on any number of threads.
class FileBlockReader {
public:
    enum Status {
        Ok,
        OpenFailed, // the file cannot be opened for reading
        ReadFailed, // a read failed, or the file ended before the bytes asked for
    };

    // Consumer of one block: the bytes and their count (always > 0).
    typedef std::function<void(const char *, qint64)> Consumer;

    explicit FileBlockReader(const QString &path);
    FileBlockReader(const FileBlockReader &) = delete; // owns an open file
    FileBlockReader &operator=(const FileBlockReader &) = delete;

    // Opens the file for reading at its start. False when that fails.
    bool open();
    // Size of the open file.
    qint64 size() const { return m_File.size(); }
    // Reads the next `bytes` bytes into consume.
    Status read(qint64 bytes, const Consumer &consume);

    // Reads the whole file (at most maxBytes of it when maxBytes >= 0) into consume.
    static Status readFile(const QString &path, const Consumer &consume, qint64 maxBytes = -1);

    // Large enough that per-call costs vanish next to the work on the bytes, small enough to stay in
    // the core's cache while it is consumed.
    static constexpr qint64 BlockSize = 256 * 1024;

private:
    QFile m_File;
    std::vector<char> m_Buffer;
};

#endif // FILEBLOCKREADER_H
