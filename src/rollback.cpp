/*
 * Undoes journaled file system changes one record at a time, each kind by its own inverse
 * operation, and plays a journal back newest first so later changes are reverted before the
 * earlier ones they built on. Commit instead removes the kept-aside copies of replaced and deleted
 * entries. Every failure is logged and forwarded as a warning text to the receiver's message
 * signal, and none stops the loop.
 */
#include "rollback.h"

#include "fileentryops.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QObject>

#include <cstdio>

RollbackData::RollbackData(int op, const QString &from, const QString &to) : path(to), oldPath(from), op(op)
{
    // Checked only in debug builds; in a release build the op is stored as given, and one outside
    // Op stops the program in rollback().
    Q_ASSERT_X(op == FILE_RENAME || op == FILE_REPLACE || op == PATH_DELETE, "RollbackData", "op==FILE_RENAME");
}

RollbackData::RollbackData(int op, const QString &path) : path(path), op(op)
{
    Q_ASSERT_X(op == FILE_CREATE || op == DIR_CREATE, "RollbackData", "op!=FILE_RENAME");
}

bool RollbackData::rollback(QObject *receiver) const
{
    switch (op) {
    case FILE_RENAME: {
        // QFile::rename never replaces an existing file: a name taken again since the rename
        // stays untouched and the undo fails.
        const bool ok = QFile::rename(path, oldPath);
        qDebug() << "RollbackData::rollback rename" << path << "->" << oldPath << ok;
        if (!ok) {
            message(receiver, QStringLiteral("warning: rollback rename %1 to %2 failed").arg(oldPath, path));
        }
        return ok;
    }
    case FILE_CREATE: {
        const bool ok = QFile::remove(path);
        qDebug() << "RollbackData::rollback remove file" << path << ok;
        if (!ok) {
            message(receiver, QStringLiteral("warning: rollback create file %1 failed").arg(path));
        }
        return ok;
    }
    case DIR_CREATE: {
        const QFileInfo info(path);
        // rmdir only removes an empty directory; a directory that holds unjournaled files stays.
        const bool ok = info.dir().rmdir(info.fileName());
        qDebug() << "RollbackData::rollback remove dir" << path << ok;
        if (!ok) {
            message(receiver, QStringLiteral("warning: rollback create dir %1 failed").arg(path));
        }
        return ok;
    }
    case FILE_REPLACE: {
        // rename(2) replaces the target atomically, so the file never goes missing on the way
        // back, even when the new content is a running program.
        const bool ok = std::rename(QFile::encodeName(oldPath).constData(), QFile::encodeName(path).constData()) == 0;
        qDebug() << "RollbackData::rollback restore" << path << "from" << oldPath << ok;
        if (!ok) {
            message(receiver, QStringLiteral("warning: rollback restore file %1 from %2 failed").arg(path, oldPath));
        }
        return ok;
    }
    case PATH_DELETE: {
        // Never over a name that something took since the deletion: that would lose it.
        const bool ok = FileEntryOps::rename(oldPath, path, false);
        qDebug() << "RollbackData::rollback restore deleted" << path << "from" << oldPath << ok;
        if (!ok) {
            message(receiver, QStringLiteral("warning: rollback restore deleted %1 from %2 failed").arg(path, oldPath));
        }
        return ok;
    }
    default:
        qFatal("Should not reach here");
    }
    return false;
}

void RollbackData::message(QObject *receiver, const QString &text)
{
    if (receiver == nullptr) {
        return;
    }
    // Checking the method index first avoids a failing invokeMethod on a receiver without the
    // signal; AutoConnection queues the call when the receiver lives in another thread.
    if (receiver->metaObject()->indexOfMethod("message(QString)") < 0) {
        qDebug() << "Warning: message signal was not found in RollbackData::message";
        return;
    }
    QMetaObject::invokeMethod(receiver, "message", Qt::AutoConnection, Q_ARG(QString, text));
}

bool RollbackDataList::rollback(QObject *receiver)
{
    return rollbackFrom(0, receiver);
}

bool RollbackDataList::rollbackFrom(int first, QObject *receiver)
{
    bool result = true;
    // qMax clamps a negative first to 0; for example size 5 and first 3 undoes record 4, then
    // record 3, leaving records 0 to 2, and a first past the end undoes nothing.
    while (size() > qMax(first, 0)) {
        // takeLast removes the record before its undo, so a failed undo is dropped from the
        // journal too.
        const RollbackData record = takeLast();
        if (!record.rollback(receiver)) {
            result = false;
        }
    }
    return result;
}

bool RollbackDataList::commit(QObject *receiver)
{
    bool result = true;
    for (const RollbackData &record : qAsConst(*this)) {
        // Only replace and delete records keep a copy aside; renames and creations are final as
        // they are.
        if (record.op != RollbackData::FILE_REPLACE && record.op != RollbackData::PATH_DELETE) {
            continue;
        }
        const bool ok = FileEntryOps::removeEntry(record.oldPath);
        qDebug() << "RollbackDataList::commit remove kept copy" << record.oldPath << ok;
        if (!ok) {
            RollbackData::message(
                receiver,
                QStringLiteral("warning: could not remove kept copy %1 of %2").arg(record.oldPath, record.path));
            result = false;
        }
    }
    // The list is emptied even when a kept copy stayed behind, so a later rollback finds nothing
    // to undo.
    clear();
    return result;
}
