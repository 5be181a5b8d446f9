#ifndef UPDATESELFUNZIPTASKSPECIFICATION_H
#define UPDATESELFUNZIPTASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "replaceentry.h"

class Configuration;

// The installation step of the updater update (step one): assembles the complete new updater in the
// session's temporary directory, from which step two then runs. Plain updater files already lie there
// under their names (downloaded, or copied from the installation when unchanged); this task unpacks the
// packed ones (LZMA container for a delivered name ending "._lzma2_", gzip otherwise) and patches the
// patched ones, reading the installed old version straight from the installation directory, at most two
// files at once. When they have ended, whatever the outcome:
//  - "update" in the temporary directory gets execute permission wherever read is granted;
//  - the temporary directory gets the session's update.ini (UpdateIniData::modifyTempIni); if that
//    fails, the task emits the error "Failed to write temp update.ini. The updater does not seem to have
//    the required write permissions." and fails without copying translations;
//  - the running updater's translations ("update_*.qm" in ProgramDirectory's "translations") are
//    copied into "translations" there, where the update did not deliver a file of that name.
// Then it reports the subtasks' outcome.
//
// It never writes into the installation directory, so it keeps no journal: a failed run leaves its
// partial results in the temporary directory only, and every output is replaced as a whole (a file
// produced by an earlier, interrupted run is simply produced again).
//
// The replace list and the configuration are not owned and must outlive the task; the list is read when
// execute() builds the subtasks. GUI thread only; unpacking and patching run on the global thread pool.
class UpdateSelfUnzipTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
    Q_DISABLE_COPY(UpdateSelfUnzipTaskSpecification)

public:
    UpdateSelfUnzipTaskSpecification(const ReplaceList *replacements, Configuration *config, QObject *parent,
                                     qreal weight);

public slots:
    void execute() override;
    // Drops the subtasks (the next execute() builds them afresh), then the base task reset.
    void reset() override;
    void subtasksDone() override;

private:
    void makeSubtasksAndStart();
    void copyTranslations(const QString &tempDir);

    const ReplaceList *m_ReplaceList;
    Configuration *m_Config;
};

#endif // UPDATESELFUNZIPTASKSPECIFICATION_H
