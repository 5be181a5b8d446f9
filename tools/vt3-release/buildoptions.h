#ifndef VT3_RELEASE_BUILDOPTIONS_H
#define VT3_RELEASE_BUILDOPTIONS_H

#include <QString>
#include <QStringList>

namespace vt3release {

// What `vt3-release build` was asked to do; see its --help.
struct BuildOptions {
    QString newDir;
    int version = -1;
    QString versionText;
    QString outDir;
    QString keyPath;
    QString publicKeyPath; // empty: the key compiled into this build's updater
    QStringList fromDirs;
    QStringList channels;
    QStringList updaterPatterns;
    QStringList gzipPatterns;
    QString commandFile;
    QString deleteListFile;
    int jobs = 0;                 // 0: one per processor
    int licenceAgreement = -1;    // -1: keep the reply's
    int licenceAgreementMin = -1; // -1: keep the reply's

    // The files of the updater itself when no --updater-file is given.
    static QStringList defaultUpdaterPatterns()
    {
        return {QStringLiteral("update"), QStringLiteral("translations/update_*.qm")};
    }
};

} // namespace vt3release

#endif // VT3_RELEASE_BUILDOPTIONS_H
