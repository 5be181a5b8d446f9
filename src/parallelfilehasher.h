#ifndef PARALLELFILEHASHER_H
#define PARALLELFILEHASHER_H

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>

// SHA-512 digests of many files at once, spread over several threads, each file streamed in blocks.
// Files are taken largest first, so that one large file does not keep a thread busy after the others
// ran out of work. Used where the updater must know the digest of every installed file.
//
// Threads: hashFiles() blocks its calling thread until every digest is known; the calling thread hashes
// too and is the only one that calls the progress function.
class ParallelFileHasher {
public:
    // Done fraction of the bytes to hash, 0 to 1.
    typedef std::function<void(double)> Progress;

    // Digest of each path (each hashed once) as lower-case hexadecimal text; empty for a file that
    // cannot be read whole. threads <= 0 means one per core.
    static QHash<QString, QString> hashFiles(const QStringList &paths, const Progress &progress, int threads = 0);
};

#endif // PARALLELFILEHASHER_H
