#ifndef INIFILEEDIT_H
#define INIFILEEDIT_H

#include <QLockFile>
#include <QSettings>
#include <QString>

#include <memory>

// One change of an INI file in the settings class's format, made so that a crash at any moment leaves the
// file's name with either its old content or its new one, and beside it nothing but names that carry the
// updater's leftover marker (InstallNames), which the next successful update removes.
//
// Written straight, the settings class would put a temporary file named after the file beside it
// ("update.ini.AbC123"), which a crash leaves behind as an unknown file for good. Here the settings class
// works on a copy under an InstallNames::stagingPath name (its temporary and lock files are then named
// after the copy and carry the marker too), and commit() renames the copy over the file in one step.
// Meanwhile the file's own lock ("<file>.lock", the one every writer through the settings class takes) is
// held, so such writers keep to their turn; a lock file that a crash leaves is taken over by the next
// writer once its owner is gone, and removed by it.
//
// A file name that is a symbolic link is followed, as the settings class does, so that the link stays and
// its target is what changes. The copy starts with the file's content and permission bits (empty when
// there is no file). An edit that is not committed changes nothing and leaves nothing.
//
// Use: begin(), then change settings(), then commit(). One object per change; GUI thread only.
class IniFileEdit {
    Q_DISABLE_COPY(IniFileEdit)

public:
    explicit IniFileEdit(const QString &path);
    ~IniFileEdit();

    // Takes the file's lock and makes the copy. False when the file cannot be read, locked or copied.
    bool begin();
    // The settings over the copy, holding the file's current content. Only between begin() and commit().
    QSettings &settings();
    // Writes the copy and renames it over the file. Returns the settings class's status after writing
    // (FormatError: the old content had lines it could not read, and this write dropped them); AccessError
    // also when the copy could not replace the file, which then keeps its old content.
    QSettings::Status commit();

private:
    void discard();

    const QString m_Path; // the file itself, links followed
    QLockFile m_Lock;
    QString m_Copy;
    std::unique_ptr<QSettings> m_Settings;
};

#endif // INIFILEEDIT_H
