/*
 * Stores the worker's paths and, for subclasses, flushes a written destination to disk with
 * fdatasync through a descriptor of its own.
 */
#include "slowfileopfunc.h"

#include "fileentryops.h"

#include <QDebug>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

SlowFileOpFunc::SlowFileOpFunc(const QString &source, const QString &destination)
    : m_Source(source), m_Destination(destination)
{
}

SlowFileOpFunc::SlowFileOpFunc(const QString &source, const QString &patchPath, const QString &destination)
    : m_Source(source), m_PatchPath(patchPath), m_Destination(destination)
{
}

bool SlowFileOpFunc::syncDestination() const
{
    // O_NOFOLLOW makes a link at the destination fail the open instead of syncing its target.
    const int fd = ::open(QFile::encodeName(m_Destination).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const bool ok = fd >= 0 && ::fdatasync(fd) == 0;
    if (!ok)
        qDebug() << "Cannot write" << m_Destination << "to disk:" << FileEntryOps::lastErrorText();
    // Closed whether or not the sync worked.
    if (fd >= 0)
        ::close(fd);
    return ok;
}
