#ifndef VT3_RELEASE_DELETIONLIST_H
#define VT3_RELEASE_DELETIONLIST_H

#include <QMap>
#include <QString>

namespace vt3release {

// The publisher's own list of paths an update deletes from installations, besides the files and
// directories that earlier versions had and this one has not (those are found by comparison):
//
//   # comment
//   logs/old.log         a file (code 0)
//   cache/               a directory with everything in it (code 2): the trailing "/"
//
// Paths are relative to the installation directory. A plain value; one thread at a time.
class DeletionList {
public:
    // False with "FILE:LINE: problem" or a message naming the file when it cannot be read or a
    // path cannot be carried by a manifest.
    bool load(const QString &path, QString *errorText);

    // Path -> whether it is a directory.
    const QMap<QString, bool> &paths() const { return m_Paths; }

private:
    QMap<QString, bool> m_Paths;
};

} // namespace vt3release

#endif // VT3_RELEASE_DELETIONLIST_H
