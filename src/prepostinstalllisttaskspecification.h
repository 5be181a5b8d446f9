#ifndef PREPOSTINSTALLLISTTASKSPECIFICATION_H
#define PREPOSTINSTALLLISTTASKSPECIFICATION_H

#include "commandentry.h"
#include "composedtaskspecification.h"

class Configuration;

// The pre-install or the post-install step: runs the plan's commands of one kind strictly one after
// another, in plan order, each as a PrePostInstallTaskSpecification of weight 0.1 (of this task's
// weight, whatever the number of commands). A failing required command fails the list and no later
// command starts; a failing optional one is reported and the next one runs. Emits
// "Starting install condition" when there is anything to run; an empty list finishes at once.
//
// The command list and the configuration are not owned and must outlive the task; the list is read
// when execute() builds the subtasks and must not change while they run. GUI thread only.
class PrePostInstallListTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
    Q_DISABLE_COPY(PrePostInstallListTaskSpecification)

public:
    PrePostInstallListTaskSpecification(const CommandList *commands, Configuration *config, QObject *parent,
                                        qreal weight);

public slots:
    void execute() override;
    // Drops the subtasks (the next execute() builds them afresh), then the base task reset. Waits for
    // a command that is still running.
    void reset() override;

private:
    const CommandList *m_Commands;
    Configuration *m_Config;
};

#endif // PREPOSTINSTALLLISTTASKSPECIFICATION_H
