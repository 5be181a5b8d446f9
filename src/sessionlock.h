#ifndef SESSIONLOCK_H
#define SESSIONLOCK_H

#include <QString>

// Keeps two updaters off one session: an advisory lock (flock) on the session directory, taken
// before an updater uses or removes the directory and held until it hands over to the next program.
// The installed updater and the second step's updater in the session directory are different
// executables, so the single-instance guard lets both run; whichever comes second finds the lock
// taken and stops before it changes anything.
//
// The kernel drops the lock when the process ends, however it ends, so a crash never leaves a
// session locked. The descriptor is close-on-exec: install commands and the next program never
// inherit it (an inherited lock would outlive the updater and lock out the next one).
//
// Owned by the update engine; GUI thread only.
class SessionLock {
public:
    enum Result {
        Acquired,    // this process holds the lock now
        Busy,        // another process holds it
        Unavailable, // the directory cannot be opened, or its file system has no locks: run unguarded
    };

    SessionLock() = default;
    ~SessionLock();
    SessionLock(const SessionLock &) = delete; // owns a descriptor
    SessionLock &operator=(const SessionLock &) = delete;

    // Locks directory without waiting, after releasing any lock held so far. The last component must
    // be a real directory, not a link.
    Result acquire(const QString &directory);
    // Drops the lock; does nothing when none is held.
    void release();

    bool isHeld() const { return m_Fd >= 0; }

private:
    int m_Fd = -1;
};

#endif // SESSIONLOCK_H
