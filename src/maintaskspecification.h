#ifndef MAINTASKSPECIFICATION_H
#define MAINTASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "installplan.h"
#include "rollback.h"

class Configuration;
class QNetworkAccessManager;

// The top task of one step of an update: runs the step's stages strictly one after another and owns
// what they share, the install plan (filled by the planning stage, read by the later ones through
// pointers into it) and the one journal of the installation's changes. The journal is made final only
// when every stage succeeded; a run that fails or is cancelled rolls it back, so the installation is
// left as it was.
//
// Which step this is comes from the configuration's m_ClientUpdate (0: the updater updates itself into
// the session directory, 1: the client is updated). The stages: manifest download and signature check,
// the plan, the downloads, the pre-install commands, then in step two the file replacement and the
// deletions (both into the journal) or in step one the assembly of the new updater, and last the
// post-install commands.
//
// Owned by the update engine, which deletes it (deferred) after it ended. GUI thread only.
class MainTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
    Q_DISABLE_COPY(MainTaskSpecification)

public:
    // The network access manager (owned by the engine) and the configuration must outlive the task.
    MainTaskSpecification(QNetworkAccessManager *networkAccessManager, Configuration *configuration, QObject *parent,
                          qreal weight);

    // Announces the step ("Starting update process for updater" or "... client") and starts the stages.
    void execute() override;
    // Builds fresh stages for this run and starts them.
    void makeSubtasksAndStart();
    // Drops the stages and empties the plan (the next execute() builds fresh ones), rolling back any
    // change still journalled, then the plain task reset.
    void reset() override;
    // Commits the journal when every stage finished (and then, in step two, removes what killed earlier
    // runs of the session left in the installation), rolls it back otherwise; then reports the outcome.
    void subtasksDone() override;

    const InstallPlan &plan() const { return m_Plan; }
    const RollbackDataList &journal() const { return m_Journal; }

protected:
    QNetworkAccessManager *const m_NetworkAccessManager;
    Configuration *const m_Configuration;
    InstallPlan m_Plan;
    RollbackDataList m_Journal;
};

#endif // MAINTASKSPECIFICATION_H
