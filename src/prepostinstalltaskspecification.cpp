/*
 * Creates the worker for one command from the configuration's temporary and installation
 * directories, wires its reboot request to the window, and turns the worker's boolean verdict into
 * the task's finish or failure.
 */
#include "prepostinstalltaskspecification.h"

#include "commandentry.h"
#include "configuration.h"
#include "mainwindow.h"
#include "prepostinstallfunc.h"

PrePostInstallTaskSpecification::PrePostInstallTaskSpecification(const CommandEntry *command, Configuration *config,
                                                                 QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), m_Command(command), m_Config(config)
{
}

ASyncFunc *PrePostInstallTaskSpecification::createFunc()
{
    auto *func = new PrePostInstallFunc(*m_Command, m_Config->m_TempDir, m_Config->m_InstallDir);
    if (MainWindow::s_Instance != nullptr) {
        connect(func, &PrePostInstallFunc::reboot_with_confirmation, MainWindow::s_Instance,
                &MainWindow::onRebootWithConfirmation, Qt::QueuedConnection);
    }
    return func;
}

void PrePostInstallTaskSpecification::runDone(bool res)
{
    // A verdict arriving after the task left the running state, through a reset or cancel
    // meanwhile, is dropped so it cannot finish or fail the task afterwards.
    if (m_TaskState != TASK_RUNNING) {
        return;
    }
    if (res) {
        reportFinished();
    } else {
        reportFailed();
    }
}
