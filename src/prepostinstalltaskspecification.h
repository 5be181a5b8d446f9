#ifndef PREPOSTINSTALLTASKSPECIFICATION_H
#define PREPOSTINSTALLTASKSPECIFICATION_H

#include "asynctaskspecification.h"

class Configuration;
struct CommandEntry;

// One pre- or post-install command, run on the global thread pool by a PrePostInstallFunc (which says
// what is run and how its end is judged). The task finishes when the worker's verdict is true and fails
// otherwise; a failing optional command therefore finishes it.
//
// A reboot request of the command reaches the window: when MainWindow::s_Instance exists as the worker is
// created, its reboot_with_confirmation() is connected to the window's onRebootWithConfirmation() through
// a queued connection; without a window it goes nowhere.
//
// The entry (inside the plan's list) and the configuration are not owned; the worker takes copies of the
// command, the temporary directory and the installation directory when it is created. GUI thread only.
class PrePostInstallTaskSpecification : public ASyncTaskSpecification {
    Q_OBJECT
    Q_DISABLE_COPY(PrePostInstallTaskSpecification)

public:
    PrePostInstallTaskSpecification(const CommandEntry *command, Configuration *config, QObject *parent, qreal weight);

public slots:
    ASyncFunc *createFunc() override;
    // reportFinished() on true, reportFailed() on false.
    void runDone(bool res) override;

private:
    const CommandEntry *m_Command;
    Configuration *m_Config;
};

#endif // PREPOSTINSTALLTASKSPECIFICATION_H
