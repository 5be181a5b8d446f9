#ifndef VT3_RELEASE_VERSIONFOLDER_H
#define VT3_RELEASE_VERSIONFOLDER_H

#include <QByteArray>
#include <QString>

namespace vt3release {

// The output directory's folder of one version (OUT/N), which a file server may be serving while
// it is built. Everything is made in a staging tree beside it (OUT/.vt3-release/staging-N) and
// published in one step: an exchange of the two directories where the file system can, else two
// renames. So a server sees the old tree or the new one, never a mixture and never a half-written
// file, and an interrupted build leaves only the staging tree, which the next build removes.
//
// One build at a time per output directory: prepare() takes a lock that the object holds until it
// goes. Not copyable (owns the lock); one thread.
class VersionFolder {
public:
    VersionFolder(const QString &outDir, int version);
    // Without a successful publish() removes the staging and scratch trees, and the output and
    // tool directories when this object created them, so a failed first build leaves nothing.
    ~VersionFolder();
    VersionFolder(const VersionFolder &) = delete;
    VersionFolder &operator=(const VersionFolder &) = delete;

    // Creates OUT and OUT/.vt3-release when missing, takes the lock, removes what an interrupted
    // build left and makes empty staging and scratch trees. False with a message naming the
    // directory when OUT cannot be written (a read-only file system, say), another build holds
    // the lock, or OUT/N exists and is not a version folder.
    bool prepare(QString *errorText);

    QString outDir() const { return m_OutDir; }
    QString publishedPath() const; // OUT/N
    QString stagingPath() const;   // the tree being built
    QString scratchPath() const;   // room for intermediate files, removed at the end
    QString recordPath() const;    // the build record of this version
    bool hasPublished() const;     // whether OUT/N exists

    // Puts the published file publishedRelative into the staging tree as stagedRelative: a hard
    // link (the same bytes, time stamps and inode), or a copy where links fail.
    bool stageFromPublished(const QString &publishedRelative, const QString &stagedRelative, QString *errorText);

    // Makes the staging tree OUT/N. *changed is false when the staging tree held exactly what
    // OUT/N holds: then OUT/N is left as it was, time stamps and all.
    bool publish(bool *changed, QString *errorText);

    // Writes bytes to path atomically unless the file already holds exactly them. *changed (when
    // given) tells whether it was written.
    static bool writeIfChanged(const QString &path, const QByteArray &bytes, bool *changed, QString *errorText);

    // Creates path and its missing parents; false with the system's reason naming the directory.
    static bool makePath(const QString &path, QString *errorText);

private:
    QString toolDir() const;
    void removeLeftovers();

    const QString m_OutDir;
    const int m_Version;
    int m_LockDescriptor = -1;
    bool m_CreatedOutDir = false;
    bool m_CreatedToolDir = false;
    bool m_Published = false;
};

} // namespace vt3release

#endif // VT3_RELEASE_VERSIONFOLDER_H
