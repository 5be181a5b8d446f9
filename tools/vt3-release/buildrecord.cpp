/*
 * Holds build record entries in a QMap keyed by strings that name the work and the digests it
 * used. load fills the map from a JSON file and drops whatever does not match the current format
 * or lacks a size or digest. find and insert work on the map, and toJson writes it back in the
 * same format.
 */
#include "buildrecord.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace vt3release {

namespace {
// Changes when the meaning of an entry changes; older records are then ignored.
constexpr int RecordFormat = 1;
const QLatin1String FormatKey("vt3-release-record");
const QLatin1String EntriesKey("entries");
} // namespace

// For form F and digest D the key is "F D"; patchKey gives "patch S T".
QString BuildRecord::packedKey(const QString &form, const QString &targetDigest)
{
    return form + QLatin1Char(' ') + targetDigest;
}

QString BuildRecord::patchKey(const QString &sourceDigest, const QString &targetDigest)
{
    return QStringLiteral("patch ") + sourceDigest + QLatin1Char(' ') + targetDigest;
}

// The map is emptied first, so a missing file, bad JSON or another format number leaves an empty
// record.
void BuildRecord::load(const QString &path)
{
    m_Entries.clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    if (root.value(FormatKey).toInt() != RecordFormat)
        return;
    const QJsonObject entries = root.value(EntriesKey).toObject();
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        const QJsonObject object = it.value().toObject();
        Entry entry;
        // A missing size reads as -1, and such an entry, or one without a digest, is skipped.
        entry.size = qint64(object.value(QLatin1String("size")).toDouble(-1));
        entry.digest = object.value(QLatin1String("digest")).toString();
        entry.file = object.value(QLatin1String("file")).toString();
        if (entry.size >= 0 && !entry.digest.isEmpty())
            m_Entries.insert(it.key(), entry);
    }
}

bool BuildRecord::find(const QString &key, Entry *entry) const
{
    const auto it = m_Entries.constFind(key);
    if (it == m_Entries.constEnd())
        return false;
    *entry = *it;
    return true;
}

void BuildRecord::insert(const QString &key, const Entry &entry)
{
    m_Entries.insert(key, entry);
}

QByteArray BuildRecord::toJson() const
{
    QJsonObject entries;
    for (auto it = m_Entries.constBegin(); it != m_Entries.constEnd(); ++it) {
        QJsonObject object{{QLatin1String("size"), double(it->size)}, {QLatin1String("digest"), it->digest}};
        if (!it->file.isEmpty())
            object.insert(QLatin1String("file"), it->file);
        entries.insert(it.key(), object);
    }
    // QMap and QJsonObject both order keys, so equal entries give equal bytes.
    return QJsonDocument(QJsonObject{{FormatKey, RecordFormat}, {EntriesKey, entries}}).toJson();
}

} // namespace vt3release
