#ifndef FILEREPLACETASKSPECIFICATION_H
#define FILEREPLACETASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "replaceentry.h"
#include "rollback.h"

class Configuration;

// Brings one installed file up to date from what the session's temporary directory holds, in steps that
// run strictly one after another:
//  1. produce the new content under a staging name beside the target (InstallNames::stagingPath):
//     a plain file (no install name) is copied, a packed one unpacked (LZMA container for a delivered
//     name ending "._lzma2_", gzip otherwise), a patched one made from the installed file and the patch;
//  2. for packed and patched files, check the staged file's SHA-512 against the entry's digest;
//  3. put the staged file into place (FileInstallTaskSpecification: permission bits, executable rule,
//     previous content kept aside, one atomic rename).
// Until step 3 the installed file is not touched at all, so a failed copy, unpack, patch or check
// changes nothing in the installation. The temporary directory may be on another file system: nothing
// is ever renamed out of it.
//
// Journals: the task keeps its own journal while it works. When every step succeeded its records move,
// in order, to the parent's journal (without one, the change is final and the kept previous content is
// removed); otherwise (failure or cancellation) it plays its own journal back, which removes the staged
// file. reset() discards the steps and plays the own journal back.
//
// The entry is copied; the parent journal (may be null) and the configuration are not owned and must
// outlive the task.
// GUI thread only; the work of steps 1 and 2 runs on the global thread pool.
class FileReplaceTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
    Q_DISABLE_COPY(FileReplaceTaskSpecification)

public:
    FileReplaceTaskSpecification(const ReplaceEntry &entry, RollbackDataList *parentJournal, Configuration *config,
                                 QObject *parent, qreal weight);

    const ReplaceEntry &entry() const { return m_Entry; }

public slots:
    // Emits "add/replace <delivered name>", builds the steps and starts them.
    void execute() override;
    // Discards the steps, plays back the own journal, then the base task reset.
    void reset() override;
    // Hands the records up on success, plays them back otherwise; then reports the outcome.
    void subtasksDone() override;

private:
    void makeSubtasksAndStart();

    const ReplaceEntry m_Entry;
    RollbackDataList *const m_ParentJournal;
    RollbackDataList m_Journal;
    Configuration *const m_Config;
};

#endif // FILEREPLACETASKSPECIFICATION_H
