#ifndef DELIVERYFORM_H
#define DELIVERYFORM_H

#include <QString>

class QObject;
class RollbackDataList;
class SlowFileOpSpecification;
struct ReplaceEntry;

// The forms in which a planned file arrives in the session's temporary directory, and the task that
// turns each into the file's content:
//  - a patch (the entry names a patch file): the patch applied to the installed old version;
//  - an LZMA container (a packed file whose delivered name ends in "._lzma2_"): unpacked;
//  - a gzip file (any other packed file): unpacked;
//  - a plain file (no install name): copied.
// Thread-safe; the tasks it makes belong to the given parent.
class DeliveryForm {
public:
    DeliveryForm() = delete;

    // The task that writes the new content of `entry` to `output`, reading the delivered files in
    // `tempDir` and, for a patch, the old version at `oldFile`.
    static SlowFileOpSpecification *makeProducer(const ReplaceEntry &entry, const QString &tempDir,
                                                 const QString &oldFile, const QString &output,
                                                 RollbackDataList *journal, QObject *parent, qreal weight);
};

#endif // DELIVERYFORM_H
