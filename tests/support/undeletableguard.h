#ifndef UNDELETABLEGUARD_H
#define UNDELETABLEGUARD_H

#include "readonlydirguard.h"

#include <QFile>
#include <QFileInfo>
#include <QString>

#include <memory>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Makes a file or directory impossible to remove, rename or move for the guard's lifetime, and gives
// it back when the guard goes, also when a test fails half way.
//
// Root ignores permission bits, so for root the entry gets the immutable attribute (which needs a file
// system that has it, such as ext4, and the capability to set it); for anyone else its parent directory
// loses its write permission. Check blocks() and skip the case when it is false.
class UndeletableGuard {
public:
    explicit UndeletableGuard(const QString &path) : m_Path(path)
    {
        if (::geteuid() == 0) {
            m_Immutable = setImmutable(true);
        } else {
            m_ReadOnlyParent.reset(new ReadOnlyDirGuard(QFileInfo(path).absolutePath()));
        }
    }
    ~UndeletableGuard()
    {
        if (m_Immutable)
            setImmutable(false);
    }

    UndeletableGuard(const UndeletableGuard &) = delete;
    UndeletableGuard &operator=(const UndeletableGuard &) = delete;

    bool blocks() const { return m_Immutable || (m_ReadOnlyParent && m_ReadOnlyParent->blocksWrites()); }

private:
    bool setImmutable(bool on) const
    {
        const int fd = ::open(QFile::encodeName(m_Path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }

    QString m_Path;
    bool m_Immutable = false;
    std::unique_ptr<ReadOnlyDirGuard> m_ReadOnlyParent;
};

#endif // UNDELETABLEGUARD_H
