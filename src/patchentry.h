#ifndef PATCHENTRY_H
#define PATCHENTRY_H

#include <QString>

// One patch line of a manifest section: a patch file in the section's folder that turns the installed
// file named by installName into its new version, when that file's digest is sourceDigest. Lives only
// while the plan is made. A plain value.
struct PatchEntry {
    QString section;
    QString deliveredName; // the patch file's path below the section folder and in the temporary directory
    QString digest;        // SHA-512 (hexadecimal) of the patch file
    quint64 size = 0;      // size of the patch file in bytes
    QString installName;   // path, relative to the installation directory, of the file it applies to
    QString sourceDigest;  // SHA-512 the installed file must have for the patch to apply
    QString sourceNumber;  // the publisher's number of the source version; logged only
};

#endif // PATCHENTRY_H
