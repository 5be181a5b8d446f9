#ifndef PARTIALFILE_H
#define PARTIALFILE_H

#include <QFile>
#include <QString>

// A file that becomes `destination` only once it is complete: it is written under an
// InstallNames::partialPath name in the destination's directory and renamed into place by commit().
// Until then the destination is untouched, and whatever happens on the way (a failed read, a full disk,
// a crash) never leaves it truncated, half written or deleted. The partial file goes when the object does,
// unless it was committed; after a crash its marked name lets InstallLeftovers find it.
//
// One object per file, used on one thread (the workers of the slow file operations use it).
class PartialFile {
    Q_DISABLE_COPY(PartialFile)

public:
    explicit PartialFile(const QString &destination);
    ~PartialFile();

    // Creates the partial file exclusively (mode 0666 minus the umask). False when it cannot be created.
    bool open();
    // The open partial file, for writing.
    QFile &file() { return m_File; }

    // Flushes to disk, closes and renames the partial file to the destination. With `overwrite` an existing
    // destination is replaced atomically and its permission bits carry over; without, an existing
    // destination fails the commit and stays as it is. On failure the partial file is removed.
    bool commit(bool overwrite);

private:
    void discard();

    const QString m_Destination;
    QFile m_File;
    bool m_Pending = false; // a partial file exists that is not yet committed
};

#endif // PARTIALFILE_H
