#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include "downloadfigures.h"

#include <QMessageBox>
#include <QWidget>

#include <memory>

class Configuration;
class SingleInstanceChecker;
class UpdateEngine;

namespace Ui {
class MainWindow;
}

// The updater's only window and the place where an update is started and ended. It shows a header
// (target version, channel, step), the vendor's logo and banner, one progress bar for the whole update
// with the download figures under it, and a collapsible view of every status line. It owns the update
// engine and the single-instance server, starts the session once the configuration is ready, shows
// errors, asks before an abort, answers a post-install command's reboot request, and at the end starts
// the client (step two) or the new updater (step one) and closes, which ends the program.
//
// Exit codes it sets: 0 after an abort, a reboot request, a closed window, or when another updater
// works on the session; 1 on a fatal error of the configuration; 2 on a fatal error of the engine.
//
// One per process, created by main() without a parent; s_Instance points at it while it lives.
// GUI thread only; install commands reach onRebootWithConfirmation() through a queued connection.
class MainWindow : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY(MainWindow)

public:
    // The configuration is not owned and must outlive the window. The engine, when given, becomes the
    // window's child; by default the window creates its own.
    explicit MainWindow(Configuration *configuration, UpdateEngine *engine = nullptr);
    ~MainWindow() override;

    // The one window of the process, or null.
    static MainWindow *s_Instance;

    // Fills the header from the configuration (version text, channel, step). Called once before the
    // window is shown; a version text that arrives later does not change it.
    void updateHeaderText();
    // Leaves the empty notice file fileName in the system temporary directory: a new file of this
    // user's, never anything another user planted under the name (a link, a FIFO, a hard link, a file
    // of theirs). A failure is shown in the text view and logged.
    void write_force_update_file(const QString &fileName);
    // In step one, removes both force-update notice files from the system temporary directory.
    void delete_force_update_files();

    UpdateEngine *engine() const { return m_Engine; }

public slots:
    // A post-install command asks for a restart: asks the user, leaves the matching notice file for the
    // client and ends the event loop with code 0. Nothing is started afterwards, whatever the engine
    // reports.
    void onRebootWithConfirmation();
    // Starts the session unless one was started or the configuration is not ready yet. Called by the
    // start timer and by the configuration's ready signal, whichever comes later does the work.
    void onStartUpdate();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

    // Every box of the window goes through here: a critical box (one OK button) or a question (Yes and
    // No). Returns the button chosen. The seam through which tests answer without a human.
    virtual QMessageBox::StandardButton showMessageBox(QMessageBox::Icon icon, const QString &title,
                                                       const QString &text, QMessageBox::StandardButton defaultButton);

private slots:
    void onFatalError(QString errorMessage);
    void onStartNewUpdater();
    void onAppendText(QString text);
    void onUpdateFinished();
    void onUpdateCanceled();
    void onError(QString errorMessage);
    void onConfigurationFatalError(QString errorMessage);
    void onSessionBusy(QString message);
    void onUpdateProgress(qreal doneFrac);
    void onDownloadProgress(quint64 downloadDone, quint64 downloadTotal, quint64 speed, bool downloading);
    void onDetailsClicked();
    void onOtherInstanceActivate(QString message);

private:
    void showCritical(const QString &title, const QString &text);
    void centreOnScreen();

    std::unique_ptr<Ui::MainWindow> m_Ui;
    Configuration *m_Configuration;
    UpdateEngine *m_Engine;
    SingleInstanceChecker *m_SingleInstanceChecker;
    DownloadFigures m_DownloadFigures;
    bool m_Finished = false;
    bool m_AbortRequested = false;
    bool m_Started = false;
    bool m_RebootRequested = false;
};

#endif // MAINWINDOW_H
