#ifndef VT3_RELEASE_COMMANDFILE_H
#define VT3_RELEASE_COMMANDFILE_H

#include <QList>
#include <QString>
#include <QStringList>

namespace vt3release {

// One pre- or post-install command a publisher asks for.
struct InstallCommand {
    bool postInstall = false;
    QString program;     // a file of the product: its path relative to the version's directory, "/" between
                         // directories, as the manifest names it
    QString origin;      // "FILE:LINE" of the command's line, for messages
    QStringList osNames; // lower case: win32, win64, linux32, linux64, mac
    QStringList arguments;
    bool optional = false;   // a failure is reported and the update goes on
    bool forClient = true;   // listed by the client manifest (the update's second step)
    bool forUpdater = false; // listed by the updater's manifest (the first step)
};

// The publisher's file of install commands, one per line:
//
//   # comment
//   preinstall|postinstall PROGRAM OS[::OS]... [optional] [client|updater|both] [-- ARGUMENT...]
//
// PROGRAM is a file of the product, named by its path relative to the version's directory. Words
// are separated by blanks; "double quotes" keep blanks in a word, with \" and \\ inside them. The
// updater puts "--" in front of every argument and replaces "__VT3_DIR__" with the installation
// directory. Whether PROGRAM is in the version is for the builder to check, which knows the version.
// A plain value; one thread at a time.
class CommandFile {
public:
    // False with "FILE:LINE: problem" (or a message naming the file) when it cannot be read or a
    // line is wrong: an unknown phase, OS or word, a program path that is absolute or that a
    // manifest cannot carry, an argument holding "::", a program that already runs in that phase
    // of the same manifest.
    bool load(const QString &path, QString *errorText);

    const QList<InstallCommand> &commands() const { return m_Commands; }

    // The OS names the updater knows.
    static const QStringList &knownOsNames();

private:
    bool parseLine(const QString &line, const QString &where, QString *errorText);

    QList<InstallCommand> m_Commands;
};

} // namespace vt3release

#endif // VT3_RELEASE_COMMANDFILE_H
