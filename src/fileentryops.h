#ifndef FILEENTRYOPS_H
#define FILEENTRYOPS_H

#include <QString>

// Operations on directory entries that Qt's file classes do not offer exactly: renames that do or do not
// replace their target, hard links, and existence and removal that treat a symbolic link as the link
// itself. They touch names only, never file contents, so they are cheap enough for the GUI thread.
//
// Failures return false (or an empty path) and, where an `error` pointer is given, the system's reason
// as text. Thread-safe: no state of their own.
class FileEntryOps {
public:
    FileEntryOps() = delete;

    // Renames `from` to `to` within one file system. With `overwrite` an existing `to` is replaced
    // atomically (rename(2)); without, an existing `to` makes the rename fail and stays untouched.
    static bool rename(const QString &from, const QString &to, bool overwrite, QString *error = nullptr);

    // Keeps `path` aside under a fresh InstallNames::keptPath name in the same directory: moved there by a
    // rename, so `path` is gone afterwards. Works for files, links and whole directories. Returns the kept
    // name, or an empty string when nothing was moved.
    static QString moveAside(const QString &path, QString *error = nullptr);
    // The same for a file that must stay where it is until something else takes its name: the kept name
    // becomes a second hard link to it. Returns an empty string when the file system refuses the link.
    static QString linkAside(const QString &path, QString *error = nullptr);

    // True when anything is there, also a symbolic link that points nowhere.
    static bool entryExists(const QString &path);
    // True for a real directory (not a link to one).
    static bool isRealDirectory(const QString &path);
    // Removes a file or a link (never what the link points to), or a directory with everything in it.
    static bool removeEntry(const QString &path);

    // The system's text for the current errno.
    static QString lastErrorText();
};

#endif // FILEENTRYOPS_H
