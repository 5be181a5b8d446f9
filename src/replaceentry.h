#ifndef REPLACEENTRY_H
#define REPLACEENTRY_H

#include <QList>
#include <QString>

// One installed file the plan brings up to date from what lies in the temporary directory: a plain
// file (no install name), a packed file (install name, no patch) or a patch against the installed
// file (install name and patch name). A plain value.
struct ReplaceEntry {
    QString section;
    QString deliveredName;  // the manifest key: the delivered file's path in the temporary directory
    QString expectedDigest; // SHA-512 of the installed file after installation; empty for plain files
    quint64 installedSize = 0;
    QString installName; // path in the installation directory when it differs from the delivered name
    QString patchName;   // delivered name of the patch to apply instead; empty when none was chosen
    quint64 sourceSize = 0;

    // The path, relative to the installation directory, under which the file is installed.
    QString targetName() const { return installName.isEmpty() ? deliveredName : installName; }
    bool hasPatch() const { return !patchName.isEmpty(); }
};

typedef QList<ReplaceEntry> ReplaceList;

#endif // REPLACEENTRY_H
