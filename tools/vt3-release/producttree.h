#ifndef VT3_RELEASE_PRODUCTTREE_H
#define VT3_RELEASE_PRODUCTTREE_H

#include <QMap>
#include <QSet>
#include <QString>

namespace vt3release {

// One file of a version of the product.
struct ProductFile {
    QString path;         // relative to the tree's root, "/" between directories
    QString absolutePath; // where its bytes are read
    qint64 size = 0;
    bool executable = false; // its owner may execute it
    QString digest;          // SHA-512, lower-case hexadecimal; empty until ProductTree::computeDigests()
};

// The files and directories of one version of the product, as a directory holds them.
//
// A symbolic link to a file counts as a file with its target's bytes (an installation holds
// copies); a link to a directory, a dangling link and a special file are refused, as the
// manifest cannot carry them. A plain value; one thread at a time.
class ProductTree {
public:
    // Lists everything below root. False with a message naming the path when root is missing or
    // no directory, or something below it cannot be listed or carried.
    bool scan(const QString &root, QString *errorText);

    // Computes every file's digest, with up to `jobs` threads. False with a message naming the file
    // that cannot be read.
    bool computeDigests(int jobs, QString *errorText);

    // Leaves out path (a file or a directory with everything in it), for names that belong to an
    // installation rather than to the product.
    void remove(const QString &path);

    const QString &root() const { return m_Root; }
    const QMap<QString, ProductFile> &files() const { return m_Files; }
    const QSet<QString> &directories() const { return m_Directories; }
    bool hasFile(const QString &path) const { return m_Files.contains(path); }
    bool hasDirectory(const QString &path) const { return m_Directories.contains(path); }
    quint64 totalSize() const;

private:
    bool scanDirectory(const QString &relativePath, QString *errorText);

    QString m_Root;
    QMap<QString, ProductFile> m_Files;
    QSet<QString> m_Directories; // every directory below the root, by relative path
};

} // namespace vt3release

#endif // VT3_RELEASE_PRODUCTTREE_H
