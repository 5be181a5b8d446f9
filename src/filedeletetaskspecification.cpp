/*
 * Deletes one path, either for good or, with a journal, by renaming it aside and recording
 * PATH_DELETE so a playback can restore it. doOp refuses the boundary itself, sorts the path into
 * real directory or anything else, and maps the Result onto the task outcome and message. A
 * non-recursive directory goes through deleteEmptyDirectory, which deletes the top of the emptied
 * chain in one step. deleteEntry is where anything is actually removed or moved aside.
 */
#include "filedeletetaskspecification.h"

#include "fileentryops.h"
#include "rollback.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

namespace {
// Hidden and system entries count too, so a directory holding only dot files is not empty.
const QDir::Filters kEveryEntry = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
} // namespace

FileDeleteTaskSpecification::FileDeleteTaskSpecification(bool failIfNotDeleted, const QString &path, bool recursive,
                                                         QObject *parent, qreal weight)
    : FileDeleteTaskSpecification(failIfNotDeleted, path, recursive, nullptr, QString(), parent, weight)
{
}

FileDeleteTaskSpecification::FileDeleteTaskSpecification(bool failIfNotDeleted, const QString &path, bool recursive,
                                                         RollbackDataList *journal, const QString &boundary,
                                                         QObject *parent, qreal weight)
    : FastFileOpTaskSpecification(path, journal, parent, weight), m_FailIfNotDeleted(failIfNotDeleted),
      m_Recursive(recursive),
      m_Boundary(boundary.isEmpty() ? QString() : QDir::cleanPath(QDir(boundary).absolutePath()))
{
}

bool FileDeleteTaskSpecification::doOp()
{
    const QString &p = m_Path;
    Result result;
    QString doneText;
    if (!m_Boundary.isEmpty() && QDir::cleanPath(QDir(p).absolutePath()) == m_Boundary) {
        qDebug() << "FileDeleteTaskSpecification: refusing to delete" << p << "itself";
        result = Result::Failed;
    } else if (FileEntryOps::isRealDirectory(p)) {
        // A link to a directory is not one: following it would empty a directory that may lie anywhere.
        if (m_Recursive) {
            result = deleteEntry(p);
            qDebug() << "Recursively deleted directory" << p << (result == Result::Deleted);
            doneText = QStringLiteral("Recursively deleted directory '%1'");
        } else {
            result = deleteEmptyDirectory();
            qDebug() << "Deleted directory" << p << (result == Result::Deleted);
            doneText = QStringLiteral("Deleted directory '%1'");
        }
    } else {
        // With a journal a missing path is NothingToDelete; without one it goes to deleteEntry,
        // whose removal then fails.
        result = m_Rollback != nullptr && !FileEntryOps::entryExists(p) ? Result::NothingToDelete : deleteEntry(p);
        qDebug() << "Deleted file" << p << (result == Result::Deleted);
        doneText = QStringLiteral("Deleted file '%1'");
    }

    switch (result) {
    case Result::Deleted:
        emit message(doneText.arg(p));
        return true;
    case Result::NothingToDelete:
        return true;
    case Result::Failed:
        break;
    }
    if (m_FailIfNotDeleted) {
        emit message(QStringLiteral("Could not delete '%1'").arg(p));
        return false;
    }
    return true;
}

FileDeleteTaskSpecification::Result FileDeleteTaskSpecification::deleteEntry(const QString &what)
{
    if (m_Rollback == nullptr) {
        return FileEntryOps::removeEntry(what) ? Result::Deleted : Result::Failed;
    }
    QString error;
    const QString kept = FileEntryOps::moveAside(what, &error);
    if (kept.isEmpty()) {
        qDebug() << "FileDeleteTaskSpecification: cannot move aside" << what << error;
        return Result::Failed;
    }
    qDebug() << "FileDeleteTaskSpecification: kept" << what << "as" << kept;
    // The record pairs the kept name with the original path, which is what a playback needs to
    // rename it back.
    addRollback(RollbackData(RollbackData::PATH_DELETE, kept, what));
    return Result::Deleted;
}

FileDeleteTaskSpecification::Result FileDeleteTaskSpecification::deleteEmptyDirectory()
{
    if (!QDir(m_Path).isEmpty(kEveryEntry)) {
        if (m_Rollback == nullptr) {
            return Result::Failed;
        }
        // What is still in it was not planned for deletion (a user's file, for instance); it stays.
        qDebug() << "FileDeleteTaskSpecification: not empty, left in place" << m_Path;
        return Result::NothingToDelete;
    }
    // The whole emptied chain goes in one step: kept aside as one entry, it comes back as one.
    return deleteEntry(topOfEmptiedChain());
}

QString FileDeleteTaskSpecification::topOfEmptiedChain() const
{
    QString current = QDir::cleanPath(QDir(m_Path).absolutePath());
    for (;;) {
        const QFileInfo info(current);
        const QString parent = info.absolutePath();
        if (parent == current) {
            break; // the file-system root
        }
        // Stops at the boundary or outside it; the added slash keeps /opt/app2 from passing as
        // inside /opt/app. With boundary /opt/app and m_Path /opt/app/a/b, where a holds only b,
        // the loop climbs to /opt/app/a and stops there.
        if (!m_Boundary.isEmpty() && (parent == m_Boundary || !parent.startsWith(m_Boundary + QLatin1Char('/')))) {
            break;
        }
        // The parent joins the chain only if its sole entry is the current directory.
        if (QDir(parent).entryList(kEveryEntry) != QStringList(info.fileName())) {
            break;
        }
        current = parent;
    }
    return current;
}
