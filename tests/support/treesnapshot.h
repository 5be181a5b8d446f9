#ifndef TREESNAPSHOT_H
#define TREESNAPSHOT_H

// A whole directory tree as a value: every entry below a root with its kind, permission bits and
// content (a digest for files, the target for links), so that two states of an installation can be
// compared byte for byte and mode for mode, and a difference is shown as readable lines.

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>
#include <QStringList>

#include <sys/stat.h>

namespace TreeSnapshot {

struct Entry {
    char kind = '?'; // 'f' file, 'd' directory, 'l' symbolic link, '?' anything else
    unsigned mode = 0;
    qint64 size = 0;
    QByteArray digest; // SHA-256 of a file's content
    QString linkTarget;

    bool operator==(const Entry &other) const
    {
        return kind == other.kind && mode == other.mode && size == other.size && digest == other.digest &&
               linkTarget == other.linkTarget;
    }
    bool operator!=(const Entry &other) const { return !(*this == other); }

    QString describe() const
    {
        QString text = QStringLiteral("%1 %2").arg(QLatin1Char(kind)).arg(mode, 4, 8, QLatin1Char('0'));
        if (kind == 'f')
            text += QStringLiteral(" %1 bytes %2").arg(size).arg(QString::fromLatin1(digest.toHex().left(12)));
        if (kind == 'l')
            text += QStringLiteral(" -> ") + linkTarget;
        return text;
    }
};

// Relative path (with "/") to entry; the root itself is not included.
typedef QMap<QString, Entry> Tree;

inline Entry entryOf(const QString &path)
{
    Entry entry;
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return entry;
    entry.mode = info.st_mode & 07777;
    if (S_ISDIR(info.st_mode)) {
        entry.kind = 'd';
    } else if (S_ISLNK(info.st_mode)) {
        entry.kind = 'l';
        entry.linkTarget = QFileInfo(path).symLinkTarget();
        entry.mode = 0; // not meaningful for links on Linux
    } else if (S_ISREG(info.st_mode)) {
        entry.kind = 'f';
        entry.size = info.st_size;
        QFile file(path);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (file.open(QIODevice::ReadOnly) && hash.addData(&file))
            entry.digest = hash.result();
    }
    return entry;
}

inline Tree take(const QString &root)
{
    Tree tree;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const int prefix = root.size() + 1;
    while (it.hasNext()) {
        const QString path = it.next();
        tree.insert(path.mid(prefix), entryOf(path));
    }
    return tree;
}

// One line per path that is missing, extra or different; empty when the trees are equal.
inline QStringList differences(const Tree &expected, const Tree &actual)
{
    QStringList lines;
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
        const auto found = actual.constFind(it.key());
        if (found == actual.constEnd())
            lines << QStringLiteral("missing   %1 (%2)").arg(it.key(), it.value().describe());
        else if (found.value() != it.value())
            lines << QStringLiteral("different %1 (expected %2, found %3)")
                         .arg(it.key(), it.value().describe(), found.value().describe());
    }
    for (auto it = actual.constBegin(); it != actual.constEnd(); ++it) {
        if (!expected.contains(it.key()))
            lines << QStringLiteral("extra     %1 (%2)").arg(it.key(), it.value().describe());
    }
    return lines;
}

} // namespace TreeSnapshot

#endif // TREESNAPSHOT_H
