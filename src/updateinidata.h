#ifndef UPDATEINIDATA_H
#define UPDATEINIDATA_H

#include <QString>

class IniFileEdit;
class QSettings;

// The session state file: the group "current" of "update.ini" beside the running updater, which
// records the target version, the session's temporary directory, the installation directory and the
// client type. With it an interrupted session is continued and the second step finds the session the
// first step began. Other groups of the file ("update", "Channel") belong to the user and the client:
// they are read elsewhere, preserved by every write, and the file itself is never deleted while it
// still holds one of them.
//
// Every write goes through IniFileEdit: a crash in the middle leaves the file as it was or as written, and
// nothing beside it that the next successful update does not remove.
//
// Static operations only; each opens the file anew, so the file is the only shared state.
// GUI thread only; the single-instance guard keeps other writers away.
class UpdateIniData {
public:
    UpdateIniData() = delete;

    // ProgramDirectory::path() + "/update.ini".
    static QString fileName();

    // True when the group "current" is valid: "version" is a number, "type" and "dir" are not empty
    // and something exists at "dir". Only then are the non-null outputs written.
    static bool get(int *version, QString *type, QString *dir, QString *vt3dir);
    // Writes the group "current". True when the write reached the disk, also when the old content had
    // lines the settings class could not parse (a hand-garbled file is healed, not a reason to stop the
    // update).
    static bool modify(int version, const QString &dir, const QString &vt3dir, const QString &type);
    // Copies the session into tempDir + "/update.ini" with the second step's client type, together with
    // the groups "update" and "Channel", so that the second step uses the same proxy, number of
    // downloads and channel as the first.
    static bool modifyTempIni(const QString &tempDir);
    // Ends the session recorded in the INI file at path: removes its group "current", and the file
    // itself when no other key is left. True when no session group remains (also when there was no
    // file).
    static bool removeSession(const QString &path);

private:
    static void setSession(QSettings &settings, int version, const QString &dir, const QString &vt3dir,
                           const QString &type);
    // Commits the edit and logs the outcome under `what`; true when the file now holds the change.
    static bool written(IniFileEdit &edit, const char *what);
};

#endif // UPDATEINIDATA_H
