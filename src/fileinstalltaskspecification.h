#ifndef FILEINSTALLTASKSPECIFICATION_H
#define FILEINSTALLTASKSPECIFICATION_H

#include "fastfileoptaskspecification.h"

#include <QString>

// Puts a finished file (the staged file, complete and checked, under its InstallNames::stagingPath name
// beside the target) into place under the target name, in one rename: the target changes from its old
// content to the new one atomically, is never missing or half written, and a running program at the
// target keeps running from its old file (nothing ever opens the target for writing, so there is no
// "text file busy").
//
// Before the rename the staged file gets its final permission bits: those of the file it replaces (at
// least; owner and group too where the system allows), or for a new file those it was produced with
// (0666 minus the umask), plus execute wherever read is granted when ExecutableRule applies to the
// target's name.
//
// A target that exists is kept aside first (InstallNames::keptPath, a hard link where the file system
// allows it, so the target never goes missing; a rename otherwise), and the journal gets FILE_REPLACE,
// which brings the previous content back byte for byte. A new target gets FILE_CREATE. Either record
// takes the place of the producer's FILE_CREATE record of the staged name in the journal, because that
// name no longer exists: a playback then undoes exactly what is there, without false warnings.
//
// A directory at the target name is never replaced by a file: the task fails and changes nothing. On any
// failure the target is left as it was, and the staged file stays for the journal's playback to remove.
// Failure text: "Could not install '<staged>' as '<target>': <reason>".
class FileInstallTaskSpecification : public FastFileOpTaskSpecification {
    Q_OBJECT
    Q_DISABLE_COPY(FileInstallTaskSpecification)

public:
    FileInstallTaskSpecification(const QString &stagedPath, const QString &targetPath, RollbackDataList *rollback,
                                 QObject *parent, qreal weight);

protected:
    bool doOp() override;

private:
    bool fail(const QString &reason);
    bool prepareStagedFile();
    bool putInPlace(QString *keptPath);
    void journal(const QString &keptPath);

    const QString m_StagedPath;
};

#endif // FILEINSTALLTASKSPECIFICATION_H
