#include "maintaskspecification.h"

#include "configuration.h"

#include <QDebug>

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager *networkAccessManager, Configuration *configuration,
                                             QObject *parent, qreal weight)
    // One stage at a time: each stage reads what the one before produced.
    : ComposedTaskSpecification(1, parent, weight), m_NetworkAccessManager(networkAccessManager),
      m_Configuration(configuration)
{
}

void MainTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting update process for ") +
                 (m_Configuration->m_ClientUpdate ? QStringLiteral("client") : QStringLiteral("updater")));
    makeSubtasksAndStart();
}

void MainTaskSpecification::makeSubtasksAndStart()
{
    startSubtasks();
}

void MainTaskSpecification::reset()
{
    discardSubtasks();
    m_Journal.rollback(this);
    m_Plan.clear();
    TaskSpecification::reset();
}

void MainTaskSpecification::subtasksDone()
{
    if (computeOutcome() == TASK_FINISHED) {
        if (!m_Journal.commit(this))
            qWarning() << "MainTaskSpecification: some kept copies could not be removed";
    } else if (!m_Journal.isEmpty()) {
        qDebug() << "MainTaskSpecification: rolling back" << m_Journal.size() << "changes";
        m_Journal.rollback(this);
    }
    ComposedTaskSpecification::subtasksDone();
}
