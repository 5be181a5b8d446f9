/*
 * Takes the session directory's exclusive flock: acquire opens the directory itself, tries the
 * lock once without waiting and keeps the descriptor in m_Fd only on success; closing that
 * descriptor, in release or the destructor, drops the lock.
 */
#include "sessionlock.h"

#include <QDebug>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

SessionLock::~SessionLock()
{
    release();
}

SessionLock::Result SessionLock::acquire(const QString &directory)
{
    release();
    const int fd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        qWarning() << "SessionLock: cannot open" << directory << std::strerror(errno);
        return Unavailable;
    }
    int result;
    do {
        // Retried only after a signal interrupts the call.
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        m_Fd = fd;
        qDebug() << "SessionLock: holding" << directory;
        return Acquired;
    }
    // Saved before close, which may change errno.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
        qWarning() << "SessionLock:" << directory << "is held by another updater";
        return Busy;
    }
    qWarning() << "SessionLock: no lock on" << directory << std::strerror(error);
    return Unavailable;
}

void SessionLock::release()
{
    if (m_Fd < 0)
        return;
    ::close(m_Fd);
    m_Fd = -1;
}
