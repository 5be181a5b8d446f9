#ifndef UPDATEENGINE_H
#define UPDATEENGINE_H

#include "sessionlock.h"

#include <QObject>
#include <QString>

class Configuration;
class QNetworkAccessManager;
class QTimer;
class TaskSpecification;

// Owns one update session from its start to its end: decides whether the session continues an
// interrupted one or starts anew (removing a stale one), records it in the state file, runs the top
// task of the update, relays its progress, messages and errors, polls the download figures once per
// second (the clock of the downloads' stall detection) and cleans up after success. It also owns the
// network access manager that every download of the session uses, with the proxy of update.ini.
//
// Session directories are only ever used, emptied or removed when they are ours: a real directory
// (not a link) owned by this user, that no one else may write to, whose name starts with
// "vantorel_temp_". A damaged update.ini naming any other directory is left alone, so it can never make
// the updater delete a user's files or write into someone else's.
//
// One updater per session: the engine locks the session directory (SessionLock) before it continues
// or removes a recorded session and when it creates a new one, and holds the lock until the window
// hands over to the next program (releaseSessionLock) or the process ends. An updater that finds the
// recorded session locked changes nothing and reports sessionBusy.
//
// State: PRE_INIT -> initialize() -> POST_INIT -> startUpdate() -> RUNNING -> FINISHED, or
// RUNNING -> CANCELED -> resetAfterCancel() -> PRE_INIT. Calling initialize() outside PRE_INIT,
// startUpdate() outside POST_INIT or resetAfterCancel() outside CANCELED breaks the contract; the
// window's flags keep those calls from happening.
//
// Created by the window with the window as parent; one per process. GUI thread only.
class UpdateEngine : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY(UpdateEngine)

public:
    enum State {
        PRE_INIT = 0,  // no session prepared
        POST_INIT = 1, // the session is recorded in the state file
        RUNNING = 2,   // the main task runs
        FINISHED = 3,  // the main task finished and the cleanup ran
        CANCELED = 4,  // the main task failed or was cancelled
    };

    // The configuration is not owned and must outlive the engine. Reads the proxy and stream settings;
    // an invalid proxy is reported by fatalError from the event loop, once the window is connected.
    explicit UpdateEngine(Configuration *configuration, QObject *parent = nullptr);
    ~UpdateEngine() override;

    // Prepares the session: cryptographic start-up, continue or clean the session of the state file,
    // create the temporary directory, record the session. False when no session starts (fatalError,
    // error or sessionBusy has been emitted).
    bool initialize();
    // Creates the main task and runs it; the end arrives as updateFinished or updateCanceled. Always true.
    bool startUpdate();
    // POST_INIT or RUNNING.
    bool isSessionActive() const;
    // After a cancelled run was shown: back to PRE_INIT, dropping what is left of the main task and
    // the session lock.
    void resetAfterCancel();
    // Lets another updater take the session: called right before the next program is started.
    void releaseSessionLock();

    int state() const { return m_State; }
    // Shared by every download of the session; carries the proxy.
    QNetworkAccessManager *networkAccessManager() const { return m_NetworkAccessManager; }

    // Start-up cleaning of leftovers of older updaters (called by main() only).
    // Removes "libQtCore.so.4", "libQtGui.so.4", "libQtNetwork.so.4" and "libQtSql.so.4" from dir.
    static void removeQt4Files(const QString &dir);
    // Removes "_old_" + each name an earlier installation may have left (the updater and its Qt
    // libraries and plugins) from dir. Failures are ignored.
    static void removeOldFiles(const QString &dir);
    // The whole start-up cleaning of the program directory dir: both lists there, the "_old_" files in
    // its subdirectories "old", "imageformats", "accessible" and "sqldrivers", and "old" itself when
    // it is empty. Never stops the start.
    static void removeLeftovers(const QString &dir);

    // Removes the files and subdirectories below dir, depth first. Symbolic links are neither followed
    // nor removed (so a directory holding one stays). Failures are ignored.
    static void removeDirectoryContents(const QString &dir);
    // Whether dir is a session directory this updater may empty and remove (see the class comment).
    static bool isSessionDirectory(const QString &dir);

public slots:
    // While RUNNING, asks the main task to cancel; otherwise does nothing.
    void cancelUpdate();

signals:
    // Unrecoverable (invalid proxy, cryptographic start-up); the window ends the program with code 2.
    void fatalError(QString errorMessage);
    // Shown to the user. During a run the session then ends through updateCanceled.
    void error(QString errorMessage);
    // Overall progress, relayed from the main task; may pass 1 near the end.
    void updateProgress(qreal doneFrac);
    // Once per second while running, and all zero right before updateFinished or updateCanceled. Done
    // and total are summed over the running downloads; speed is bytes received since the previous poll.
    void downloadProgress(quint64 downloadDone, quint64 downloadTotal, quint64 speed, bool downloading);
    void message(QString message);
    void updateFinished();
    void updateCanceled();
    // From initialize(): another updater works on the recorded session, so this one must not start.
    void sessionBusy(QString message);

protected:
    // The top task of the session, created with this engine as parent and weight 1. The seam through
    // which tests run the engine with a task of their own.
    virtual TaskSpecification *createMainTask();

    Configuration *configuration() const { return m_Configuration; }

private slots:
    void onTimer();
    void onTaskFinished();
    void onTaskCanceled();

private:
    void setUpProxy();
    void cleanup();
    // Empties and removes a session directory; true when it is gone.
    static bool removeSessionDirectory(const QString &dir);
    void releaseMainTask();

    int m_State;
    Configuration *m_Configuration;
    TaskSpecification *m_MainTask;
    QTimer *m_Timer;
    QNetworkAccessManager *m_NetworkAccessManager;
    SessionLock m_SessionLock;
};

#endif // UPDATEENGINE_H
