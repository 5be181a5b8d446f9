/*
 * Picks, for one planned file, the task that builds its new content from what was delivered to the
 * temporary directory. The checks run in a fixed order and the first match wins, so an entry
 * without an install name is copied even if it also names a patch.
 */
#include "deliveryform.h"

#include "filecopytaskspecification.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "replaceentry.h"

#include <QDir>
#include <QFileInfo>

SlowFileOpSpecification *DeliveryForm::makeProducer(const ReplaceEntry &entry, const QString &tempDir,
                                                    const QString &oldFile, const QString &output,
                                                    RollbackDataList *journal, QObject *parent, qreal weight)
{
    const QDir temp(tempDir);
    const QString delivered = temp.filePath(entry.deliveredName);
    if (entry.installName.isEmpty())
        return new FileCopyTaskSpecification(journal, delivered, output, parent, weight);
    if (entry.hasPatch())
        return new FileTaskSpecification_patch(journal, oldFile, temp.filePath(entry.patchName), output, parent,
                                               weight);
    // suffix() is the text after the last dot, so "a.bin._lzma2_" matches, while "a._lzma2_.bin"
    // goes to the zip unpacker.
    if (QFileInfo(delivered).suffix() == QLatin1String("_lzma2_"))
        return new FileUnpackTaskSpecification_lzma2(journal, delivered, output, parent, weight);
    return new FileUnpackTaskSpecification_zip(journal, delivered, output, parent, weight);
}
