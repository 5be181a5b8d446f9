#ifndef MAKEDOWNLOADREPLACELISTFUNC_H
#define MAKEDOWNLOADREPLACELISTFUNC_H

#include "asyncfunc.h"
#include "commandentry.h"
#include "productmanifest.h"

#include <QHash>
#include <QMultiMap>
#include <QString>

struct InstallPlan;

// The work of MakeDownloadReplaceListTaskSpecification, on a pool thread: reads the manifest in the
// temporary directory and fills the plan record its task owns.
//
// A file needs an update when it is not installed, when a patch line's source digest matches the
// installed file (the patch is downloaded instead of the whole file), or when the installed digest
// differs from the manifest's; it is downloaded unless an intact copy already lies in the temporary
// directory. In an updater update, unchanged files are copied into the temporary directory, which
// then holds the complete new updater. Every installed file and every earlier download is hashed up
// front, on all cores at once; progress follows the bytes hashed.
//
// Fails ("No files in product ini", "Warning: product ini contains invalid line in section %1", or a
// copy that cannot be made) before anything changed for the first two.
class MakeDownloadReplaceListFunc : public ASyncFunc {
    Q_OBJECT
    Q_DISABLE_COPY(MakeDownloadReplaceListFunc)

public:
    // clientUpdate: 1 for the client, 0 for the updater. plan: the task's record, filled by run().
    MakeDownloadReplaceListFunc(int clientUpdate, const QString &tempDir, const QString &installDir, InstallPlan *plan);

    bool run() override;

    // The operating system code of this build in command OS lists.
    static constexpr int OwnOsCode = 4;
    // The code of an OS name of a command's OS list (compared in lower case); 0 when unknown.
    static int osCode(const QString &name);

private:
    typedef QMultiMap<QString, PatchEntry> PatchMap;

    void hashKnownFiles(const ProductManifest &manifest);
    PatchMap patchMap(const ProductManifest::Section &section) const;
    bool addFiles(const ProductManifest::Section &section);
    void addDeletions(const ProductManifest::Section &section);
    void addCommands(const ProductManifest::Section &section, CommandList &list) const;
    // Copies an unchanged installed file into the temporary directory under its target name.
    bool copyToTempDir(const QString &installedPath, const QString &targetName);

    QString installedPath(const QString &name) const { return m_InstallDir + QLatin1Char('/') + name; }
    QString tempPath(const QString &name) const { return m_TempDir + QLatin1Char('/') + name; }
    // The digest of a file hashed up front; empty when it was not there or could not be read.
    QString digestOf(const QString &path) const { return m_Digests.value(path); }

    const int m_ClientUpdate;
    const QString m_TempDir;
    const QString m_InstallDir;
    InstallPlan *const m_Plan;
    QHash<QString, QString> m_Digests;
};

#endif // MAKEDOWNLOADREPLACELISTFUNC_H
