#ifndef VT3_RELEASE_BUILDRECORD_H
#define VT3_RELEASE_BUILDRECORD_H

#include <QByteArray>
#include <QMap>
#include <QString>

namespace vt3release {

// What an earlier build of a version made, so that building it again does not repeat the slow
// work: for every packed form and patch, keyed by the digests of the bytes it was made from, its
// size and digest and where it lies in the version folder (nothing when it was not worth
// publishing). A record is only a hint: whatever it points to is checked again before it is used,
// so a stale or damaged record costs time, never correctness.
//
// Kept as JSON in the tool's own directory of the output (OUT/.vt3-release/N.json). A plain value;
// one thread at a time.
class BuildRecord {
public:
    struct Entry {
        qint64 size = -1;
        QString digest; // SHA-512 of the made bytes
        QString file;   // relative to the version folder; empty when not published
    };

    // The kinds of work, part of every key.
    static QString packedKey(const QString &form, const QString &targetDigest);
    static QString patchKey(const QString &sourceDigest, const QString &targetDigest);

    // Reads the record at path; a missing or unreadable one is an empty record.
    void load(const QString &path);
    bool find(const QString &key, Entry *entry) const;
    void insert(const QString &key, const Entry &entry);

    // The same entries give the same bytes.
    QByteArray toJson() const;

private:
    QMap<QString, Entry> m_Entries;
};

} // namespace vt3release

#endif // VT3_RELEASE_BUILDRECORD_H
