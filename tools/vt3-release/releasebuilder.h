#ifndef VT3_RELEASE_RELEASEBUILDER_H
#define VT3_RELEASE_RELEASEBUILDER_H

#include "artifactmaker.h"
#include "buildoptions.h"
#include "buildprogress.h"
#include "buildrecord.h"
#include "commandfile.h"
#include "producttree.h"
#include "versionreply.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

namespace vt3release {

class ManifestWriter;
class SigningKey;
class VersionFolder;

// Builds what a file server holds for one version of the product (see releaselayout.h): every
// file in the smallest form that pays, patches from the earlier versions, both manifests with
// their containers and signatures, and the version reply.
//
// The slow work (packing, patching) runs on `jobs` threads; everything else, and all decisions,
// on the calling thread. Every input is checked before anything is written, and the output
// changes in one step at the end (VersionFolder), so a failed or interrupted build leaves the
// output as it was. One object per build; not copyable.
class ReleaseBuilder {
public:
    explicit ReleaseBuilder(const BuildOptions &options);
    ~ReleaseBuilder();
    ReleaseBuilder(const ReleaseBuilder &) = delete;
    ReleaseBuilder &operator=(const ReleaseBuilder &) = delete;

    // The whole build. False with a message naming the file or directory at fault.
    bool run(QString *errorText);

    // What was built and what it costs to download, for standard output.
    QString summary() const;

private:
    struct EarlierVersion {
        QString dir; // as named on the command line
        int number = 0;
        ProductTree tree;
        QString label() const { return number > 0 ? QString::number(number) : dir; }
    };

    // One form of one file the server may hold: its packed form or a patch from one earlier
    // content. Sizes and digests come from making it, or from the record of an earlier build.
    struct Artifact {
        bool isPatch = false;
        int delivery = -1;
        QString key;       // the delivered name in its section
        QString recordKey; // BuildRecord key
        QString sourcePath;
        QString sourceDigest;
        int sourceNumber = 0;
        QString sourceLabel; // the earlier version as people know it: its number, else its directory
        qint64 size = -1;
        QString digest;
        QString recordedFile; // where an earlier build published it, relative to OUT/N
        bool staged = false;  // its checked bytes lie in the staging tree
        bool made = false;    // made by this build rather than taken from an earlier one
        bool needed = false;
    };

    // One file of the new version and how it is delivered.
    struct Delivery {
        ProductFile file;
        QString section;
        PackForm form = PackForm::Lzma2;
        int packed = -1; // artifact index, -1 when the file is only ever delivered plain
        QList<int> patches;
        bool plain = true;
    };

    // A unit of slow work for the thread pool. `work` reports progress through the function it
    // is given (share of its weight done, 0 to 1).
    struct Job {
        int delivery = -1;
        quint64 weight = 0;
        QString description;
        std::function<bool(const std::function<void(double)> &, QString *)> work;
    };

    bool checkInputs(QString *errorText);
    bool readVersions(QString *errorText);
    bool readEarlierVersion(const QString &dir, int index, QString *errorText);
    bool scanNewVersion(QString *errorText);
    bool checkCommands(QString *errorText);
    bool planDeletions(QString *errorText);
    void planArtifacts();
    bool makeArtifacts(QString *errorText);
    void decide(Delivery &delivery, bool final);
    bool stagePlainFiles(QString *errorText);
    bool writeManifest(const QString &name, const ManifestWriter &manifest, QString *errorText);
    void fillManifests(ManifestWriter *client, ManifestWriter *updater) const;
    bool publish(QString *errorText);

    bool runJobs(QList<Job> &jobs, QString *errorText);
    Job makeJob(int artifact);
    Job reuseJob(int artifact);
    Job copyJob(int delivery, const ProductFile &file, const QString &stagedPath);
    bool makeArtifact(Artifact &artifact, const std::function<void(double)> &progress, QString *errorText);
    bool reuseArtifact(Artifact &artifact, QString *errorText);
    QString stagedRelativePath(const Artifact &artifact) const;
    quint64 deliveredBytes(const Delivery &delivery) const;
    const Artifact *patchFrom(const Delivery &delivery, const QString &sourceDigest) const;

    BuildOptions m_Options;
    std::unique_ptr<SigningKey> m_Key;
    std::unique_ptr<VersionFolder> m_Folder;
    VersionReply m_Reply;
    CommandFile m_CommandFile;
    QMap<QString, bool> m_Deletions; // path -> whole directory
    ProductTree m_New;
    QList<EarlierVersion> m_Earlier;
    QList<Delivery> m_Deliveries;
    QSet<QString> m_CommandPrograms; // files of the new version that install commands run
    QList<Artifact> m_Artifacts;
    BuildRecord m_Record;
    BuildProgress m_Progress;
    QStringList m_Notes;
    bool m_TreeChanged = false;
    bool m_ReplyChanged = false;
    quint64 m_ManifestBytes = 0; // the client manifest's container and signature
};

} // namespace vt3release

#endif // VT3_RELEASE_RELEASEBUILDER_H
