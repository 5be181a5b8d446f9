#include "fileinstalltaskspecification.h"

#include "executablerule.h"
#include "fileentryops.h"
#include "rollback.h"

#include <QDebug>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

FileInstallTaskSpecification::FileInstallTaskSpecification(const QString &stagedPath, const QString &targetPath,
                                                           RollbackDataList *rollback, QObject *parent, qreal weight)
    : FastFileOpTaskSpecification(targetPath, rollback, parent, weight), m_StagedPath(stagedPath)
{
}

bool FileInstallTaskSpecification::doOp()
{
    // Replacing a directory with a file would hand the directory to the journal's commit, which
    // removes kept copies with everything in them.
    if (FileEntryOps::isRealDirectory(m_Path)) {
        return fail(QStringLiteral("a directory has that name"));
    }
    if (!prepareStagedFile()) {
        return fail(FileEntryOps::lastErrorText());
    }
    QString keptPath;
    if (!putInPlace(&keptPath)) {
        return false;
    }
    qDebug() << "FileInstallTaskSpecification: installed" << m_StagedPath << "as" << m_Path << "kept" << keptPath;
    journal(keptPath);
    return true;
}

bool FileInstallTaskSpecification::fail(const QString &reason)
{
    qDebug() << "FileInstallTaskSpecification: failed" << m_StagedPath << m_Path << reason;
    emit message(QStringLiteral("Could not install '%1' as '%2': %3").arg(m_StagedPath, m_Path, reason));
    return false;
}

bool FileInstallTaskSpecification::prepareStagedFile()
{
    const QByteArray staged = QFile::encodeName(m_StagedPath);
    struct stat produced;
    if (::stat(staged.constData(), &produced) != 0) {
        return false;
    }
    unsigned mode = produced.st_mode & 07777;
    struct stat previous;
    if (::lstat(QFile::encodeName(m_Path).constData(), &previous) == 0 && S_ISREG(previous.st_mode)) {
        mode = previous.st_mode & 07777;
        // Only root can give a file away; for anyone else a difference means nothing can be done.
        if ((previous.st_uid != produced.st_uid || previous.st_gid != produced.st_gid) &&
            ::chown(staged.constData(), previous.st_uid, previous.st_gid) != 0) {
            qDebug() << "FileInstallTaskSpecification: owner not kept" << m_Path << FileEntryOps::lastErrorText();
        }
    }
    if (ExecutableRule::appliesTo(m_Path)) {
        mode = ExecutableRule::withExecute(mode);
        qDebug() << "Set executable flag on" << m_Path;
    }
    // After chown, which clears the set-user-ID and set-group-ID bits of the file.
    return ::chmod(staged.constData(), mode) == 0;
}

bool FileInstallTaskSpecification::putInPlace(QString *keptPath)
{
    QString error;
    if (!FileEntryOps::entryExists(m_Path)) {
        if (!FileEntryOps::rename(m_StagedPath, m_Path, false, &error)) {
            return fail(error);
        }
        return true;
    }
    // A second link keeps the previous content while the target name goes on naming it; only the
    // rename below switches the name over. Where links are refused, the target is renamed aside
    // instead and is missing for the moment between the two renames.
    bool linked = true;
    *keptPath = FileEntryOps::linkAside(m_Path, &error);
    if (keptPath->isEmpty()) {
        linked = false;
        *keptPath = FileEntryOps::moveAside(m_Path, &error);
        if (keptPath->isEmpty()) {
            return fail(error);
        }
    }
    if (!FileEntryOps::rename(m_StagedPath, m_Path, true, &error)) {
        const bool restored =
            linked ? FileEntryOps::removeEntry(*keptPath) : FileEntryOps::rename(*keptPath, m_Path, false);
        qDebug() << "FileInstallTaskSpecification: previous file restored" << m_Path << restored;
        return fail(error);
    }
    return true;
}

void FileInstallTaskSpecification::journal(const QString &keptPath)
{
    if (m_Rollback == nullptr) {
        return;
    }
    for (int i = m_Rollback->size() - 1; i >= 0; --i) {
        const RollbackData &record = m_Rollback->at(i);
        if (record.op == RollbackData::FILE_CREATE && record.path == m_StagedPath) {
            m_Rollback->removeAt(i);
            break;
        }
    }
    if (keptPath.isEmpty()) {
        addRollback(RollbackData(RollbackData::FILE_CREATE, m_Path));
    } else {
        addRollback(RollbackData(RollbackData::FILE_REPLACE, keptPath, m_Path));
    }
}
