/*
 * Builds the in-memory listing of one product version. scan() empties the tree and walks the root
 * depth-first, filling m_Files (keyed by relative path) and m_Directories. computeDigests() then
 * fills in each file's digest with ParallelFileHasher, so it only makes sense after a successful
 * scan. remove() prunes a path, and everything below it, from both sets afterwards.
 */
#include "producttree.h"

#include "parallelfilehasher.h"

#include <QDir>
#include <QFileInfo>

#include <iterator>

namespace vt3release {

bool ProductTree::scan(const QString &root, QString *errorText)
{
    // The root is made absolute and cleaned, so every absolutePath built from it is absolute. Both
    // sets are cleared before the checks, so a failed scan leaves an empty tree rather than the
    // previous one.
    m_Root = QDir::cleanPath(QFileInfo(root).absoluteFilePath());
    m_Files.clear();
    m_Directories.clear();
    const QFileInfo info(m_Root);
    if (!info.exists()) {
        *errorText = QStringLiteral("%1 does not exist").arg(root);
        return false;
    }
    if (!info.isDir()) {
        *errorText = QStringLiteral("%1 is not a directory").arg(root);
        return false;
    }
    return scanDirectory(QString(), errorText);
}

bool ProductTree::scanDirectory(const QString &relativePath, QString *errorText)
{
    // An empty relativePath stands for the root itself; "bin" becomes the root + "/bin".
    const QString absolute = relativePath.isEmpty() ? m_Root : m_Root + QLatin1Char('/') + relativePath;
    QDir dir(absolute);
    if (!dir.isReadable()) {
        *errorText = QStringLiteral("cannot read the directory %1").arg(absolute);
        return false;
    }
    // Hidden and system entries are listed too, so dot-files are carried like any other file.
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString path =
            relativePath.isEmpty() ? entry.fileName() : relativePath + QLatin1Char('/') + entry.fileName();
        const QString where = entry.absoluteFilePath();
        // exists() and isDir() follow a link to its target, so a link whose target is gone reports
        // that it does not exist.
        if (entry.isSymLink() && !entry.exists()) {
            *errorText = QStringLiteral("%1 is a symbolic link to nothing").arg(where);
            return false;
        }
        if (entry.isSymLink() && entry.isDir()) {
            *errorText = QStringLiteral("%1 is a symbolic link to a directory, which a manifest cannot carry; "
                                        "copy the directory instead")
                             .arg(where);
            return false;
        }
        // A directory is recorded before its contents, even when it turns out empty. The first
        // failure anywhere below stops the whole scan.
        if (entry.isDir()) {
            m_Directories.insert(path);
            if (!scanDirectory(path, errorText))
                return false;
        } else if (entry.isFile()) {
            ProductFile file;
            file.path = path;
            file.absolutePath = where;
            file.size = entry.size();
            // Only the owner's execute bit counts.
            file.executable = entry.permission(QFileDevice::ExeOwner);
            m_Files.insert(path, file);
        } else {
            *errorText = QStringLiteral("%1 is not a regular file").arg(where);
            return false;
        }
    }
    return true;
}

bool ProductTree::computeDigests(int jobs, QString *errorText)
{
    QStringList paths;
    for (const ProductFile &file : qAsConst(m_Files))
        paths << file.absolutePath;
    // Files that the hasher could not read come back without a value, so an empty digest is taken
    // as a read failure.
    const QHash<QString, QString> digests = ParallelFileHasher::hashFiles(paths, ParallelFileHasher::Progress(), jobs);
    for (ProductFile &file : m_Files) {
        file.digest = digests.value(file.absolutePath);
        if (file.digest.isEmpty()) {
            *errorText = QStringLiteral("cannot read %1").arg(file.absolutePath);
            return false;
        }
    }
    return true;
}

void ProductTree::remove(const QString &path)
{
    // The trailing "/" keeps "lib" from also removing "library", while "lib/x.so" matches.
    const QString prefix = path + QLatin1Char('/');
    m_Files.remove(path);
    m_Directories.remove(path);
    for (auto it = m_Files.begin(); it != m_Files.end();)
        it = it.key().startsWith(prefix) ? m_Files.erase(it) : std::next(it);
    for (auto it = m_Directories.begin(); it != m_Directories.end();)
        it = it->startsWith(prefix) ? m_Directories.erase(it) : std::next(it);
}

quint64 ProductTree::totalSize() const
{
    quint64 total = 0;
    for (const ProductFile &file : m_Files)
        total += quint64(file.size);
    return total;
}

} // namespace vt3release
