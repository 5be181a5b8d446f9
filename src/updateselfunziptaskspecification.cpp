/*
 * Runs step one's installation in two phases. makeSubtasksAndStart adds one producer subtask per
 * replace entry that needs unpacking or patching, and the composed base runs them, at most two at
 * a time. Once they have all ended, subtasksDone prepares the temporary directory for step two and
 * then hands the outcome to the base class.
 */
#include "updateselfunziptaskspecification.h"

#include "configuration.h"
#include "deliveryform.h"
#include "executablerule.h"
#include "slowfileopspecification.h"
#include "programdirectory.h"
#include "updateinidata.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

UpdateSelfUnzipTaskSpecification::UpdateSelfUnzipTaskSpecification(const ReplaceList *replacements,
                                                                   Configuration *config, QObject *parent, qreal weight)
    : ComposedTaskSpecification(2, parent, weight), m_ReplaceList(replacements), m_Config(config)
{
}

void UpdateSelfUnzipTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void UpdateSelfUnzipTaskSpecification::makeSubtasksAndStart()
{
    // The directories are read from the configuration on every execute, not stored when the task
    // is constructed.
    const QDir temp(m_Config->m_TempDir);
    const QDir install(m_Config->m_InstallDir);
    for (const ReplaceEntry &entry : *m_ReplaceList) {
        // A plain file was downloaded into the temporary directory under its final name.
        if (entry.installName.isEmpty()) {
            continue;
        }
        qDebug() << "Extracting updater file" << entry.deliveredName << entry.targetName()
                 << (entry.hasPatch() ? "true" : "false");
        const QString out = temp.filePath(entry.targetName());
        const QString outDir = QFileInfo(out).path();
        // A target name may include a subdirectory; it is created so that the producer has
        // somewhere to write.
        if (!QFileInfo(outDir).isDir()) {
            QDir().mkpath(outDir);
        }
        if (entry.hasPatch()) {
            emit message(QStringLiteral("Patching %1").arg(entry.targetName()));
        }
        // A patch reads the installed old version straight from the installation: the engine only reads it.
        addSubtask(DeliveryForm::makeProducer(entry, m_Config->m_TempDir, install.filePath(entry.targetName()), out,
                                              nullptr, this, 1.0));
    }
    startSubtasks();
}

void UpdateSelfUnzipTaskSpecification::subtasksDone()
{
    const QString tempDir = m_Config->m_TempDir;
    const QString updater = tempDir + QStringLiteral("/update");
    // If the updater was not produced, the chmod is skipped and the remaining steps still run.
    const bool updaterExists = QFileInfo::exists(updater);
    qDebug() << "chmod +x" << updater << updaterExists;
    if (updaterExists) {
        ExecutableRule::makeExecutable(updater);
    }

    // On failure, returning before the base subtasksDone makes the task fail even when every
    // subtask succeeded.
    if (!UpdateIniData::modifyTempIni(tempDir)) {
        qDebug() << "Failed to write temp update.ini";
        emit error(QStringLiteral(
            "Failed to write temp update.ini. The updater does not seem to have the required write permissions."));
        reportFailed();
        return;
    }
    copyTranslations(tempDir);
    ComposedTaskSpecification::subtasksDone();
}

void UpdateSelfUnzipTaskSpecification::copyTranslations(const QString &tempDir)
{
    const QDir source(ProgramDirectory::path() + QStringLiteral("/translations"));
    const QStringList names = source.entryList({QStringLiteral("update_*.qm")}, QDir::Files, QDir::Unsorted);
    const QDir target(tempDir + QStringLiteral("/translations"));
    if (!target.exists()) {
        // A failed mkdir is not checked; each copy below would then fail quietly, and the step
        // still succeeds.
        QDir(tempDir).mkdir(QStringLiteral("translations"));
    }
    for (const QString &name : names) {
        const QString from = source.filePath(name);
        const QString to = target.filePath(name);
        qDebug() << "Copying qm file" << from << to;
        // A translation the update delivered is newer than the running updater's.
        if (!QFileInfo::exists(to)) {
            QFile::copy(from, to);
        }
    }
}

void UpdateSelfUnzipTaskSpecification::reset()
{
    discardSubtasks();
    TaskSpecification::reset();
}
