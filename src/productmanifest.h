#ifndef PRODUCTMANIFEST_H
#define PRODUCTMANIFEST_H

#include "patchentry.h"

#include <QList>
#include <QString>
#include <QStringList>

// The product manifest as read from its INI file: sections in name order, each with its file lines,
// patch lines, delete lines and command lines in key order. Reading checks what can make the whole
// manifest unusable before anything acts on it: every patch line has exactly five fields, and every
// path the manifest names (file keys, install names, patch keys and their install names, delete keys,
// command names) stays inside its directory. A file line with the wrong number of fields is kept
// as it is; the plan drops it on its own.
//
// Section kinds, by name: "delete", "preinstall", "postinstall", and file sections (any other name).
// Keys ending in "_patch_" are patch lines in every section. A key with "/" is a path below its
// section (the INI reader treats "/" as a group separator; all keys below the section are its keys).
//
// A plain value; reading uses QSettings and may run on any thread.
class ProductManifest {
public:
    enum Status {
        Ok,
        NoKeys,      // no keys at all, or the file cannot be read
        InvalidLine, // a malformed patch line or a path leaving its directory; see invalidSection()
    };

    enum SectionKind { FileSection, DeleteSection, PreInstallSection, PostInstallSection };

    struct FileLine {
        QString deliveredName; // the key
        QStringList fields;    // the value split at "::"; two or five make a usable line
    };
    struct DeleteLine {
        QString path;
        int code = 0; // not a number reads as 0
    };
    struct CommandLine {
        QString command;    // the key
        QStringList values; // the value split at its commas
    };
    struct Section {
        QString name;
        SectionKind kind = FileSection;
        QList<PatchEntry> patches; // in reading order, so the last one read comes last
        QList<FileLine> files;     // file sections only
        QList<DeleteLine> deletions;
        QList<CommandLine> commands;
    };

    Status read(const QString &path);

    const QList<Section> &sections() const { return m_Sections; }
    // The section of the line that made read() return InvalidLine.
    const QString &invalidSection() const { return m_InvalidSection; }

    // Whether the path may name a product file: strictly inside the directory it is relative to (not
    // empty, not absolute, not the directory itself, without a ".." component, without a NUL that
    // would cut it short in a system call), and free of the marker
    // that the updater's own temporary and kept-aside names carry (InstallNames), so that everything
    // with the marker is known to be a leftover of an interrupted run.
    static bool isContainedPath(const QString &path);
    // A value split into its "::"-separated fields; empty fields count.
    static QStringList fields(const QString &value) { return value.split(QStringLiteral("::")); }

private:
    static SectionKind kindOf(const QString &name);

    QList<Section> m_Sections;
    QString m_InvalidSection;
};

#endif // PRODUCTMANIFEST_H
