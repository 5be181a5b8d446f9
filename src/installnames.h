#ifndef INSTALLNAMES_H
#define INSTALLNAMES_H

#include <QString>

// The names under which the installation keeps files that are not (or no longer) part of the product:
// new content on its way into place, previous content kept aside until the update is final, and the
// partial output of a file that is still being written. Each lies beside the path it belongs to, so that
// moving it into place or back is a rename within one directory (atomic, and never across file systems).
//
// Every such name is the path it belongs to, the marker ".vt3~", a kind ("new", "old" or "part") and a
// random tag: "lib/libfoo.so.5.vt3~new.k3x9qa". Product files never carry the marker (the install plan
// rejects manifest names that contain it), so a name with the marker is always something an updater left;
// after a crash, InstallLeftovers finds and removes them by this alone. Whatever a helper appends to one
// of these names (the patch engine writes "<output>.vtpatch-..." before renaming) keeps the marker.
//
// The names are not created here: the caller creates the file (exclusively) or renames onto the name
// without overwriting, and asks for another name if it was taken. Thread-safe.
class InstallNames {
public:
    InstallNames() = delete;

    // ".vt3~": the part of the name that identifies leftovers.
    static QString marker();

    // Where new content for `target` is produced before it is moved into place.
    static QString stagingPath(const QString &target);
    // Where the previous content of `path` (a replaced file, a deleted file or directory) is kept.
    static QString keptPath(const QString &path);
    // Where a file that will become `destination` is written until it is complete.
    static QString partialPath(const QString &destination);

    // True when the file name (last path component) carries the marker.
    static bool isLeftover(const QString &fileName);

private:
    static QString withTag(const QString &path, const char *kind);
};

#endif // INSTALLNAMES_H
