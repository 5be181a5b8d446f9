#ifndef VT3_RELEASE_MANIFESTWRITER_H
#define VT3_RELEASE_MANIFESTWRITER_H

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace vt3release {

// The text of one product manifest, as the updater reads it with Qt's INI settings reader: a
// section per server folder, whose keys are delivered names ("/" between directories) with
// "::"-separated fields, plus the sections "delete", "preinstall" and "postinstall".
//
// Keys are written with the reader's escapes ("%20" for a space, "%U00E4" for "ä"), values quoted
// and escaped as the reader expects, so any name that passes nameProblem() arrives unchanged; the
// file is checked by reading it back (readsBack) before it is published. A plain value; one
// thread at a time.
class ManifestWriter {
public:
    // The sections with a meaning of their own to the updater.
    static const QString DeleteSection;
    static const QString PreInstallSection;
    static const QString PostInstallSection;

    // Why name (a path relative to the installation, "/" between directories) cannot be a key of
    // a manifest, or an empty string when it can. Refused are names the reader would take for
    // something else: an "=" (the key would end there), a line break or other control character,
    // a leading "#" or ";" (a comment), an ending "_patch_" (a patch line), a "::" (a field
    // separator where the name is a value), the marker of the updater's temporary names
    // (InstallNames), and empty, "." or ".." components.
    static QString nameProblem(const QString &name);

    // A file delivered as it is installed: "digest::size".
    void addPlainFile(const QString &section, const QString &name, const QString &digest, quint64 size);
    // A file delivered packed (LZMA container or gzip) under deliveredName:
    // "digest::size::installed digest::installed size::install name".
    void addPackedFile(const QString &section, const QString &deliveredName, const QString &digest, quint64 size,
                       const QString &installedDigest, quint64 installedSize, const QString &installName);
    // A patch that turns the installed file whose digest is sourceDigest into the new version:
    // "digest::size::source digest::source number::install name" under patchName ("..._patch_").
    void addPatch(const QString &section, const QString &patchName, const QString &digest, quint64 size,
                  const QString &sourceDigest, int sourceNumber, const QString &installName);
    // A deletion: code 2 removes a directory with its contents, code 0 a file.
    void addDeletion(const QString &path, bool directory);
    // A command: its OS list, its arguments and whether a failure may be ignored.
    void addCommand(const QString &section, const QString &program, const QStringList &osNames,
                    const QStringList &arguments, bool optional);

    bool isEmpty() const { return m_Sections.isEmpty(); }
    // Number of keys in all sections.
    int keyCount() const;

    // The INI text, sections and keys in sorted order (the order the reader visits them).
    QByteArray text() const;

    // Reads path (text() written there) with the updater's reader and compares every key and value
    // with what was meant. False with the first difference, naming the file.
    bool readsBack(const QString &path, QString *errorText) const;

private:
    QMap<QString, QMap<QString, QVariant>> m_Sections; // a value is a QString or a QStringList
};

} // namespace vt3release

#endif // VT3_RELEASE_MANIFESTWRITER_H
