/*
 * Edits an INI file through a copy. begin() locks a file beside the link-resolved path, copies the
 * current content and permissions to a fresh staging name, and opens QSettings on that copy.
 * commit() syncs the copy and renames it over the file. discard(), also run by the destructor,
 * removes any copy and releases the lock. settings() is valid only between a successful begin()
 * and commit() or discard().
 */
#include "inifileedit.h"

#include "fileentryops.h"
#include "installnames.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

namespace {
// A longer chain of links is a loop, or no state file anyone meant to have.
constexpr int kMaxLinks = 40;

QString followLinks(const QString &path)
{
    QString current = path;
    // A symLinkTarget() result is absolute, so each hop resolves from the previous link. The walk
    // stops after kMaxLinks hops.
    for (int depth = 0; depth < kMaxLinks && QFileInfo(current).isSymLink(); ++depth)
        current = QFileInfo(current).symLinkTarget();
    return current;
}
} // namespace

// The lock name comes from the resolved path, so edits reached through different links share one
// lock.
IniFileEdit::IniFileEdit(const QString &path) : m_Path(followLinks(path)), m_Lock(m_Path + QStringLiteral(".lock")) {}

IniFileEdit::~IniFileEdit()
{
    discard();
}

bool IniFileEdit::begin()
{
    if (!m_Lock.lock()) {
        qDebug() << "IniFileEdit: cannot lock" << m_Path << m_Lock.error();
        return false;
    }
    QFile current(m_Path);
    const bool exists = current.exists();
    if (exists && !current.open(QIODevice::ReadOnly)) {
        qDebug() << "IniFileEdit: cannot read" << m_Path << current.errorString();
        discard();
        return false;
    }
    // For a missing file the device is not open and nothing is read, so the copy starts empty.
    const QByteArray content = current.readAll();
    QFile copy(InstallNames::stagingPath(m_Path));
    // NewOnly: a name that happens to exist is never written into (nor removed).
    if (!copy.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        qDebug() << "IniFileEdit: cannot create" << copy.fileName() << copy.errorString();
        discard();
        return false;
    }
    m_Copy = copy.fileName();
    bool ok = copy.write(content) == content.size() && copy.flush();
    ok = ok && (!exists || copy.setPermissions(current.permissions()));
    copy.close();
    if (!ok) {
        qDebug() << "IniFileEdit: cannot copy" << m_Path << "to" << m_Copy << copy.errorString();
        discard();
        return false;
    }
    m_Settings.reset(new QSettings(m_Copy, QSettings::IniFormat));
    return true;
}

QSettings &IniFileEdit::settings()
{
    Q_ASSERT(m_Settings);
    return *m_Settings;
}

QSettings::Status IniFileEdit::commit()
{
    if (!m_Settings)
        return QSettings::AccessError;
    m_Settings->sync();
    QSettings::Status status = m_Settings->status();
    m_Settings.reset();
    QString error;
    // Only AccessError blocks the rename; a FormatError status is still renamed into place and
    // returned. Clearing m_Copy on success keeps discard() from deleting the installed file.
    if (status == QSettings::AccessError || !FileEntryOps::rename(m_Copy, m_Path, true, &error)) {
        qDebug() << "IniFileEdit: cannot replace" << m_Path << "by" << m_Copy << error;
        status = QSettings::AccessError;
    } else {
        m_Copy.clear();
    }
    discard();
    return status;
}

void IniFileEdit::discard()
{
    m_Settings.reset();
    if (!m_Copy.isEmpty()) {
        QFile::remove(m_Copy);
        m_Copy.clear();
    }
    // discard() also runs when locking failed and from the destructor after commit(), so it
    // unlocks only a held lock.
    if (m_Lock.isLocked())
        m_Lock.unlock();
}
