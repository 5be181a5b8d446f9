/*
 * Loads the publisher's deletion list into a map from a path to whether it names a directory. load
 * reads the lines through readTextLines with a 16 MiB cap and skips blank and "#" lines. It strips
 * one trailing "/" as the directory mark and checks the rest with ManifestWriter::nameProblem,
 * stopping at the first bad line.
 */
#include "deletionlist.h"

#include "fileutil.h"
#include "manifestwriter.h"

#include <QStringList>

namespace vt3release {

namespace {
constexpr qint64 MaxListBytes = 16 * 1024 * 1024;
}

bool DeletionList::load(const QString &path, QString *errorText)
{
    m_Paths.clear();
    QStringList lines;
    if (!readTextLines(path, MaxListBytes, &lines, errorText))
        return false;
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines.at(i).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // "cache/" is stored as "cache" with true. "cache//" leaves "cache/", which nameProblem
        // rejects for its empty component.
        const bool directory = line.endsWith(QLatin1Char('/'));
        if (directory)
            line.chop(1);
        const QString problem = line.startsWith(QLatin1Char('/'))
                                    ? QStringLiteral("it is absolute; paths are relative to the installation")
                                    : ManifestWriter::nameProblem(line);
        if (!problem.isEmpty()) {
            *errorText = QStringLiteral("%1:%2: cannot delete \"%3\": %4").arg(path).arg(i + 1).arg(line, problem);
            return false;
        }
        // A path listed twice keeps the flag from its later line.
        m_Paths.insert(line, directory);
    }
    return true;
}

} // namespace vt3release
