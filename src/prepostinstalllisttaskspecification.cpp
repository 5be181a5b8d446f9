/*
 * Builds one PrePostInstallTaskSpecification per command at each execute() and hands them to the
 * composed base to start; reset() discards them, so a later run works with freshly built subtasks.
 */
#include "prepostinstalllisttaskspecification.h"

#include "prepostinstalltaskspecification.h"

PrePostInstallListTaskSpecification::PrePostInstallListTaskSpecification(const CommandList *commands,
                                                                         Configuration *config, QObject *parent,
                                                                         qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Commands(commands), m_Config(config)
{
}

void PrePostInstallListTaskSpecification::execute()
{
    if (!m_Commands->isEmpty()) {
        emit message(QStringLiteral("Starting install condition"));
    }
    for (const CommandEntry &command : *m_Commands) {
        // The subtask keeps a pointer to this entry inside the list, so the list's elements must
        // stay where they are while subtasks live.
        addSubtask(new PrePostInstallTaskSpecification(&command, m_Config, this, 0.1));
    }
    startSubtasks();
}

void PrePostInstallListTaskSpecification::reset()
{
    discardSubtasks();
    TaskSpecification::reset();
}
