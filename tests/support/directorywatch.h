#ifndef DIRECTORYWATCH_H
#define DIRECTORYWATCH_H

// Every name that appears in one directory while it is watched (inotify: created, linked or renamed
// there), also names that were gone again an instant later: what a crash at the wrong moment would have
// left behind.

#include <QFile>
#include <QString>
#include <QStringList>

#include <sys/inotify.h>
#include <unistd.h>

class DirectoryWatch {
public:
    explicit DirectoryWatch(const QString &dir)
    {
        m_Fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_Fd >= 0 && ::inotify_add_watch(m_Fd, QFile::encodeName(dir).constData(), IN_CREATE | IN_MOVED_TO) < 0) {
            ::close(m_Fd);
            m_Fd = -1;
        }
    }
    ~DirectoryWatch()
    {
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    DirectoryWatch(const DirectoryWatch &) = delete;
    DirectoryWatch &operator=(const DirectoryWatch &) = delete;

    bool isValid() const { return m_Fd >= 0; }

    // The names that appeared since the watch began (or since the last call), in order.
    QStringList appearedNames()
    {
        QStringList names;
        alignas(struct inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t length = ::read(m_Fd, buffer, sizeof buffer);
            if (length <= 0)
                break;
            for (ssize_t at = 0; at < length;) {
                const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + at);
                if (event->len > 0)
                    names << QFile::decodeName(event->name);
                at += ssize_t(sizeof(struct inotify_event)) + event->len;
            }
        }
        return names;
    }

private:
    int m_Fd = -1;
};

#endif // DIRECTORYWATCH_H
