/*
 * Builds one version's files in a staging tree under OUT/.vt3-release and swaps them into OUT/N,
 * with an flock on OUT/.vt3-release/lock keeping other builds out. Calls run in this order:
 * construct, prepare() (directories, lock, leftover removal, empty staging and scratch trees),
 * fill the staging tree through stageFromPublished and plain writes, then publish(). The
 * destructor cleans up according to the flags those two set. m_LockDescriptor >= 0 means this
 * object holds the lock, and only then does it remove staging and scratch trees, so a build that
 * lost the lock never deletes another build's work. publish() first compares the trees byte by
 * byte, so an identical rebuild leaves OUT/N untouched.
 */
#include "versionfolder.h"

#include "fileutil.h"
#include "releaselayout.h"
#include "releasetreereader.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vt3release {

namespace {
// Converts to the local file-name encoding that the POSIX calls below (stat, mkdir, open, link,
// rename) take.
QByteArray nativePath(const QString &path)
{
    return QFile::encodeName(path);
}

// Every file and directory below root, by relative path (directories end in "/").
QSet<QString> listTree(const QString &root)
{
    QSet<QString> entries;
    // Hidden and System make dot files and special files count. Without FollowSymlinks, a link to
    // a directory is listed once, without "/", and its contents are not walked.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    // Strips root and its slash: for root "/o/x" the prefix is 5, so "/o/x/a/b" becomes "a/b".
    const int prefix = root.size() + 1;
    while (it.hasNext()) {
        it.next();
        const QString relative = it.filePath().mid(prefix);
        entries.insert(it.fileInfo().isDir() && !it.fileInfo().isSymLink() ? relative + QLatin1Char('/') : relative);
    }
    return entries;
}

bool sameFile(const QString &a, const QString &b)
{
    struct stat sa;
    struct stat sb;
    // stat follows symbolic links; if either side cannot be stat'ed, the files count as different.
    if (::stat(nativePath(a).constData(), &sa) != 0 || ::stat(nativePath(b).constData(), &sb) != 0)
        return false;
    // Hard links made by stageFromPublished share an inode and end here without being read.
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino)
        return true;
    if (sa.st_size != sb.st_size)
        return false;
    QFile fa(a);
    QFile fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly))
        return false;
    while (!fa.atEnd()) {
        // The sizes were already found equal, so reads of 1 MiB from both files stay in step until
        // the end.
        if (fa.read(1 << 20) != fb.read(1 << 20))
            return false;
    }
    return true;
}

bool sameTree(const QString &a, const QString &b)
{
    const QSet<QString> entries = listTree(a);
    // The sets of relative paths must match exactly; the trailing "/" makes a file and a directory
    // of the same name differ.
    if (entries != listTree(b))
        return false;
    for (const QString &entry : entries) {
        // Only files are compared by content; a directory only has to exist on both sides.
        if (!entry.endsWith(QLatin1Char('/')) && !sameFile(a + QLatin1Char('/') + entry, b + QLatin1Char('/') + entry))
            return false;
    }
    return true;
}

void removeTree(const QString &path)
{
    if (QFileInfo::exists(path))
        QDir(path).removeRecursively();
}
} // namespace

VersionFolder::VersionFolder(const QString &outDir, int version)
    : m_OutDir(QDir::cleanPath(QFileInfo(outDir).absoluteFilePath())), m_Version(version)
{
}

VersionFolder::~VersionFolder()
{
    // The staging and scratch trees are removed only while the lock is held; without the lock they
    // may belong to the build that holds it.
    if (m_LockDescriptor >= 0) {
        removeTree(stagingPath());
        removeTree(scratchPath());
    }
    // A first build that never published removes the whole tool directory, lock file included,
    // before the descriptor is closed below; POSIX allows removing an open file.
    if (!m_Published && m_CreatedToolDir)
        removeTree(toolDir());
    if (m_LockDescriptor >= 0)
        ::close(m_LockDescriptor);
    if (!m_Published && m_CreatedOutDir)
        QDir().rmdir(m_OutDir); // only when empty
}

QString VersionFolder::toolDir() const
{
    return m_OutDir + QLatin1Char('/') + ReleaseLayout::toolDirectoryName();
}

QString VersionFolder::publishedPath() const
{
    return m_OutDir + QLatin1Char('/') + QString::number(m_Version);
}

QString VersionFolder::stagingPath() const
{
    return toolDir() + QStringLiteral("/staging-%1").arg(m_Version);
}

QString VersionFolder::scratchPath() const
{
    return toolDir() + QStringLiteral("/scratch-%1").arg(m_Version);
}

QString VersionFolder::recordPath() const
{
    return toolDir() + QStringLiteral("/%1.json").arg(m_Version);
}

bool VersionFolder::hasPublished() const
{
    return QFileInfo(publishedPath()).isDir();
}

bool VersionFolder::makePath(const QString &path, QString *errorText)
{
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    // Starting at 1 skips the leading slash. For "/o/x" the prefixes are "/o" and then "/o/x",
    // each created if it is not a directory.
    int from = 1;
    for (;;) {
        const int slash = clean.indexOf(QLatin1Char('/'), from);
        const QString prefix = slash < 0 ? clean : clean.left(slash);
        if (!QFileInfo(prefix).isDir()) {
            // EEXIST is tolerated because another process may create the directory between the
            // isDir check and mkdir; the 0777 mode is reduced by the umask.
            if (::mkdir(nativePath(prefix).constData(), 0777) != 0 && errno != EEXIST) {
                *errorText = QStringLiteral("cannot create the directory %1: %2").arg(prefix, systemError());
                return false;
            }
        }
        if (slash < 0)
            return true;
        from = slash + 1;
    }
}

bool VersionFolder::prepare(QString *errorText)
{
    // Recorded before makePath creates anything. True together with an existing path means
    // something other than a directory is there.
    m_CreatedOutDir = !QFileInfo(m_OutDir).isDir();
    if (QFileInfo::exists(m_OutDir) && m_CreatedOutDir) {
        *errorText = QStringLiteral("the output %1 is not a directory").arg(m_OutDir);
        return false;
    }
    if (!makePath(m_OutDir, errorText))
        return false;
    m_CreatedToolDir = !QFileInfo(toolDir()).isDir();
    if (m_CreatedToolDir && ::mkdir(nativePath(toolDir()).constData(), 0777) != 0) {
        *errorText = QStringLiteral("cannot write to the output directory %1: %2").arg(m_OutDir, systemError());
        // Reset so that the destructor leaves alone a tool directory that this object did not
        // manage to create.
        m_CreatedToolDir = false;
        return false;
    }
    const QString lockPath = toolDir() + QStringLiteral("/lock");
    // O_CLOEXEC keeps programs started by this process from inheriting the descriptor, and with it
    // the flock.
    m_LockDescriptor = ::open(nativePath(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (m_LockDescriptor < 0) {
        *errorText = QStringLiteral("cannot write to the output directory %1: %2").arg(m_OutDir, systemError());
        return false;
    }
    // LOCK_NB fails at once instead of waiting. The lock lasts until the descriptor is closed in
    // the destructor.
    if (::flock(m_LockDescriptor, LOCK_EX | LOCK_NB) != 0) {
        *errorText = QStringLiteral("another vt3-release build is writing to %1").arg(m_OutDir);
        ::close(m_LockDescriptor);
        // With -1 the destructor neither closes the descriptor again nor removes staging and
        // scratch trees that belong to the running build.
        m_LockDescriptor = -1;
        return false;
    }
    const QFileInfo published(publishedPath());
    // An existing OUT/N is accepted only as a directory that is a release tree or is empty;
    // anything else stops the build before any tree is touched.
    if (published.exists() &&
        (!published.isDir() ||
         (!ReleaseTreeReader::isReleaseTree(publishedPath()) &&
          !QDir(publishedPath()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)))) {
        *errorText = QStringLiteral("%1 exists and is not a version folder that vt3-release made; it is left as "
                                    "it is (move it away to build version %2 here)")
                         .arg(publishedPath())
                         .arg(m_Version);
        return false;
    }
    removeLeftovers();
    // The scratch tree is made only when the staging tree was made; either failure leaves its
    // message in errorText.
    return makePath(stagingPath(), errorText) && makePath(scratchPath(), errorText);
}

void VersionFolder::removeLeftovers()
{
    // What an interrupted build may have left: its staging and scratch trees, and a previous tree
    // that was swapped out but not yet removed. The lock says no build is running now.
    const QStringList leftovers = QDir(toolDir()).entryList(
        {QStringLiteral("staging-*"), QStringLiteral("scratch-*"), QStringLiteral("previous-*")},
        QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    // The patterns match every version number, so leftovers of other versions are removed too;
    // this is done only under the lock.
    for (const QString &name : leftovers)
        removeTree(toolDir() + QLatin1Char('/') + name);
}

bool VersionFolder::stageFromPublished(const QString &publishedRelative, const QString &stagedRelative,
                                       QString *errorText)
{
    const QString from = publishedPath() + QLatin1Char('/') + publishedRelative;
    const QString to = stagingPath() + QLatin1Char('/') + stagedRelative;
    // Creates the missing parent directories of the target inside the staging tree.
    if (!makePath(QFileInfo(to).absolutePath(), errorText))
        return false;
    // link() fails with EEXIST and QFile::copy does not overwrite, so an existing target has to go
    // first.
    QFile::remove(to);
    // link() fails across file systems or where hard links are not supported. The copy then gets
    // its own inode, and sameFile compares its bytes.
    if (::link(nativePath(from).constData(), nativePath(to).constData()) == 0 || QFile::copy(from, to))
        return true;
    *errorText = QStringLiteral("cannot copy %1 to %2").arg(from, to);
    return false;
}

bool VersionFolder::publish(bool *changed, QString *errorText)
{
    const QString staging = stagingPath();
    const QString published = publishedPath();
    *changed = true;
    // An unchanged tree stays unpublished in staging, and the destructor removes it. m_Published
    // is still set so that OUT and the tool directory are kept.
    if (hasPublished() && sameTree(staging, published)) {
        *changed = false;
        m_Published = true;
        return true;
    }
    if (!hasPublished()) {
        QDir().rmdir(published); // an empty directory would stop the rename
        // Both paths lie under OUT, so this is a rename within one directory tree rather than a
        // copy.
        if (::rename(nativePath(staging).constData(), nativePath(published).constData()) != 0) {
            *errorText = QStringLiteral("cannot move %1 to %2: %3").arg(staging, published, systemError());
            return false;
        }
        m_Published = true;
        return true;
    }
    // RENAME_EXCHANGE swaps the two directories in one step, so the old tree ends up at the
    // staging path.
    if (::renameat2(AT_FDCWD, nativePath(staging).constData(), AT_FDCWD, nativePath(published).constData(),
                    RENAME_EXCHANGE) == 0) {
        m_Published = true;
        return true; // the previous tree is now the staging tree, which the destructor removes
    }
    // These three errors mean the kernel or file system offers no exchange; any other error is a
    // real failure, and OUT/N is left as it was.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        *errorText = QStringLiteral("cannot replace %1 with %2: %3").arg(published, staging, systemError());
        return false;
    }
    // Without an exchange, the version folder is missing for the moment between two renames.
    const QString previous = toolDir() + QStringLiteral("/previous-%1").arg(m_Version);
    if (::rename(nativePath(published).constData(), nativePath(previous).constData()) != 0) {
        *errorText = QStringLiteral("cannot move %1 aside: %2").arg(published, systemError());
        return false;
    }
    if (::rename(nativePath(staging).constData(), nativePath(published).constData()) != 0) {
        *errorText = QStringLiteral("cannot move %1 to %2: %3").arg(staging, published, systemError());
        ::rename(nativePath(previous).constData(), nativePath(published).constData());
        return false;
    }
    // The old tree is deleted only after the new one is in place at OUT/N.
    removeTree(previous);
    m_Published = true;
    return true;
}

bool VersionFolder::writeIfChanged(const QString &path, const QByteArray &bytes, bool *changed, QString *errorText)
{
    QFile existing(path);
    // Comparing sizes first avoids reading a file of the wrong length. A missing or unreadable
    // file counts as changed and is written.
    if (existing.open(QIODevice::ReadOnly) && existing.size() == bytes.size() && existing.readAll() == bytes) {
        if (changed)
            *changed = false;
        return true;
    }
    if (changed)
        *changed = true;
    // *changed is already true even when this write then fails.
    return writeFileAtomically(path, bytes, errorText);
}

} // namespace vt3release
