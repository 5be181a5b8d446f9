#ifndef INSTALLLEFTOVERS_H
#define INSTALLLEFTOVERS_H

#include <QString>

class QObject;

// Removes from the installation directory what an earlier run of the update left there when it was killed:
// staged new content, partial output, and kept-aside copies of replaced or deleted files and directories
// (every name that carries InstallNames::marker()).
//
// Why a successful later run of the same session then leaves exactly the new version, whatever moment the
// crash hit: the installation only ever changes by renames within a directory, each of which is atomic,
// and every name that is not the product's own carries the marker.
//  - Before a file's rename into place, the target still holds its previous content (a kept hard link
//    beside it changes nothing); without hard links the target may be missing. Either way the next run's
//    plan hashes it, finds it outdated or missing, and installs it again.
//  - After the rename the target holds the new content, and the plan finds it up to date.
//  - A deletion is one rename aside: before it the path is still there and planned again, after it the
//    path is gone and not planned.
//  - Directories created for new files stay; the next run installs the same files into them.
//  - A crash during a playback or a commit leaves a mix of the above, which the same reasoning covers.
// What remains are marked names only, never a product file under its own name, and this function
// removes exactly those. It must run after the journal of the run was committed (it would otherwise take
// that run's kept copies away from under the journal), and only after a successful installation.
//
// Walks the directory tree without following symbolic links; a marked directory is removed with its
// contents, a marked link as the link. Sends one warning per entry it could not remove to the receiver's
// message (none with a null receiver) and returns false then. Touches directory entries only; synchronous.
// GUI thread.
class InstallLeftovers {
public:
    InstallLeftovers() = delete;

    static bool remove(const QString &installDir, QObject *receiver);
};

#endif // INSTALLLEFTOVERS_H
