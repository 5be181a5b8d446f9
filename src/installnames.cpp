#include "installnames.h"

#include <QRandomGenerator>

namespace {
const char kMarker[] = ".vt3~";
const char kTagCharacters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kTagLength = 6;
} // namespace

QString InstallNames::marker()
{
    return QString::fromLatin1(kMarker);
}

QString InstallNames::stagingPath(const QString &target)
{
    return withTag(target, "new");
}

QString InstallNames::keptPath(const QString &path)
{
    return withTag(path, "old");
}

QString InstallNames::partialPath(const QString &destination)
{
    return withTag(destination, "part");
}

bool InstallNames::isLeftover(const QString &fileName)
{
    return fileName.contains(QLatin1String(kMarker));
}

QString InstallNames::withTag(const QString &path, const char *kind)
{
    // Random rather than fixed, so that two operations on one path (two plan entries that install the
    // same name, or a kept copy left by a crashed run) never meet on the same name.
    QString tag;
    tag.reserve(kTagLength);
    for (int i = 0; i < kTagLength; ++i)
        tag += QLatin1Char(kTagCharacters[QRandomGenerator::global()->bounded(int(sizeof(kTagCharacters) - 1))]);
    return path + QLatin1String(kMarker) + QLatin1String(kind) + QLatin1Char('.') + tag;
}
