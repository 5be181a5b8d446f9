/*
 * Reads and writes the session group of update.ini. Each read opens a fresh QSettings on the file.
 * Each write opens an IniFileEdit on the target file, changes its settings and commits through
 * written(), which turns the commit status into the result. modifyTempIni chains the two: it reads
 * the live session with get() and copies the shared groups from the live file, then writes all of
 * it into the temporary directory's own update.ini.
 */
#include "updateinidata.h"

#include "inifileedit.h"
#include "programdirectory.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace {
// Group name shared by get(), setSession() and removeSession(), so all three address the same
// session group.
const QString currentGroup = QStringLiteral("current");

// Only used for the debug line in written(); any status outside the three known values prints as
// "UnknownError".
const char *statusName(QSettings::Status status)
{
    switch (status) {
    case QSettings::NoError:
        return "NoError";
    case QSettings::AccessError:
        return "AccessError";
    case QSettings::FormatError:
        return "FormatError";
    }
    return "UnknownError";
}

// Copies every key of one group from source into target, replacing what target held under that name.
void copyGroup(QSettings &source, QSettings &target, const QString &group)
{
    // Clearing the target group first matters: if target held update/x and source holds only
    // update/y, only y remains afterwards.
    target.remove(group);
    source.beginGroup(group);
    target.beginGroup(group);
    // Inside beginGroup the keys are relative to the group, nested subkeys included, so writing
    // them inside the target's group reproduces the same paths.
    const QStringList keys = source.allKeys();
    for (const QString &key : keys)
        target.setValue(key, source.value(key));
    target.endGroup();
    source.endGroup();
}

} // namespace

QString UpdateIniData::fileName()
{
    return ProgramDirectory::path() + QStringLiteral("/update.ini");
}

bool UpdateIniData::get(int *version, QString *type, QString *dir, QString *vt3dir)
{
    const QString path = fileName();
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(currentGroup);
    bool versionOk = false;
    const int storedVersion = settings.value(QStringLiteral("version")).toInt(&versionOk);
    const QString storedDir = settings.value(QStringLiteral("dir")).toString();
    const QString storedVt3dir = settings.value(QStringLiteral("vt3dir")).toString();
    const QString storedType = settings.value(QStringLiteral("type")).toString();
    settings.endGroup();
    qDebug() << "get" << path << storedVersion << storedDir << storedVt3dir << storedType;

    // If any check fails, no output is touched. A version of "abc" fails toInt, and a dir that has
    // since been deleted fails the exists check, so an interrupted session whose directory
    // vanished counts as no session.
    const bool valid = versionOk && !storedType.isEmpty() && !storedDir.isEmpty() && QFileInfo::exists(storedDir);
    if (!valid)
        return false;
    if (version)
        *version = storedVersion;
    if (type)
        *type = storedType;
    if (dir)
        *dir = storedDir;
    if (vt3dir)
        *vt3dir = storedVt3dir;
    return true;
}

bool UpdateIniData::modify(int version, const QString &dir, const QString &vt3dir, const QString &type)
{
    const QString path = fileName();
    qDebug() << "modify" << path << version << dir << vt3dir << type;
    IniFileEdit edit(path);
    if (!edit.begin())
        return false;
    setSession(edit.settings(), version, dir, vt3dir, type);
    return written(edit, "UpdateiniData::modify write result");
}

bool UpdateIniData::modifyTempIni(const QString &tempDir)
{
    const QString path = tempDir + QStringLiteral("/update.ini");
    qDebug() << "modifyTempIni" << path;
    int version = 0;
    QString dir;
    QString vt3dir;
    // The type is not read because setSession below replaces it with the second step's type.
    if (!get(&version, nullptr, &dir, &vt3dir)) {
        qDebug() << "Failed to read existing update.ini";
        return false;
    }
    // The live file is read through its own QSettings, separate from the edit of the temporary
    // file.
    QSettings source(fileName(), QSettings::IniFormat);
    IniFileEdit edit(path);
    if (!edit.begin())
        return false;
    copyGroup(source, edit.settings(), QStringLiteral("update"));
    copyGroup(source, edit.settings(), QStringLiteral("Channel"));
    setSession(edit.settings(), version, dir, vt3dir, QStringLiteral("client_linux_amd64"));
    return written(edit, "UpdateiniData::modifyTempIni write result");
}

bool UpdateIniData::removeSession(const QString &path)
{
    // A missing file or a file without the group has nothing to remove, so this returns true
    // without writing anything.
    if (!QSettings(path, QSettings::IniFormat).childGroups().contains(currentGroup))
        return true;
    IniFileEdit edit(path);
    if (!edit.begin()) {
        qWarning() << "removeSession: could not write" << path;
        return false;
    }
    edit.settings().remove(currentGroup);
    // Checked on the edited settings before the commit, so it reflects the file as it will be
    // written.
    const bool empty = edit.settings().allKeys().isEmpty();
    // Only AccessError fails here; a FormatError means unreadable old lines were dropped, as in
    // written().
    if (edit.commit() == QSettings::AccessError) {
        qWarning() << "removeSession: could not write" << path;
        return false;
    }
    qDebug() << "removeSession" << path << (empty ? "removing the file, nothing else was in it" : "");
    // If other keys remain, the file stays and the result is true; otherwise the result is whether
    // deleting the file succeeded.
    return !empty || QFile::remove(path);
}

void UpdateIniData::setSession(QSettings &settings, int version, const QString &dir, const QString &vt3dir,
                               const QString &type)
{
    settings.beginGroup(currentGroup);
    settings.setValue(QStringLiteral("version"), version);
    settings.setValue(QStringLiteral("dir"), dir);
    settings.setValue(QStringLiteral("vt3dir"), vt3dir);
    settings.setValue(QStringLiteral("type"), type);
    settings.endGroup();
}

bool UpdateIniData::written(IniFileEdit &edit, const char *what)
{
    const QSettings::Status status = edit.commit();
    qDebug() << what << statusName(status);
    // A format error only says that the old content had lines the settings class could not read; this
    // write has dropped them. A write that failed reports AccessError.
    return status == QSettings::NoError || status == QSettings::FormatError;
}
