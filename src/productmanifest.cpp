/*
 * Parses the manifest INI through QSettings into sections, classifying each section by its name
 * and each key by its suffix and its section's kind. The whole manifest is rejected at the first
 * key or install name that fails the containment check. Both results are cleared at the start and
 * the sections again on rejection, so a failed read leaves no sections behind, only the name of
 * the offending section.
 */
#include "productmanifest.h"

#include "installnames.h"

#include <QDir>
#include <QSettings>

namespace {
const QString PatchSuffix = QStringLiteral("_patch_");
constexpr int FileFieldsPacked = 5;
// A patch value has five fields: fields 0, 2 and 3 go into the PatchEntry as text, field 1 is read
// as a number, and field 4 is the install name, checked like a path.
constexpr int PatchFields = 5;
constexpr int InstallNameField = 4;
} // namespace

ProductManifest::SectionKind ProductManifest::kindOf(const QString &name)
{
    if (name == QLatin1String("delete"))
        return DeleteSection;
    if (name == QLatin1String("preinstall"))
        return PreInstallSection;
    if (name == QLatin1String("postinstall"))
        return PostInstallSection;
    return FileSection;
}

bool ProductManifest::isContainedPath(const QString &path)
{
    // A NUL ends the path for the C library, so "..<NUL>x" would pass the component check below and
    // still name the parent directory there.
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QChar(0)))
        return false;
    if (path.split(QLatin1Char('/')).contains(QStringLiteral("..")) || path.contains(InstallNames::marker()))
        return false;
    // With ".." already refused, this catches names that reduce to the directory itself; for
    // example "./" and "." both clean to "." and are refused.
    return QDir::cleanPath(path) != QLatin1String(".");
}

ProductManifest::Status ProductManifest::read(const QString &path)
{
    m_Sections.clear();
    m_InvalidSection.clear();
    int keyCount = 0;

    QSettings ini(path, QSettings::IniFormat);
    const QStringList groups = ini.childGroups();
    for (const QString &name : groups) {
        Section section;
        section.name = name;
        section.kind = kindOf(name);
        ini.beginGroup(name);
        const QStringList keys = ini.allKeys();
        keyCount += keys.size();
        bool valid = true;
        for (const QString &key : keys) {
            if (!isContainedPath(key)) {
                valid = false;
                break;
            }
            const QVariant value = ini.value(key);
            if (key.endsWith(PatchSuffix)) {
                const QStringList f = fields(value.toString());
                if (f.size() != PatchFields || !isContainedPath(f.at(InstallNameField))) {
                    valid = false;
                    break;
                }
                section.patches.append(
                    {name, key, f.at(0), f.at(1).toULongLong(), f.at(InstallNameField), f.at(2), f.at(3)});
            } else if (section.kind == DeleteSection) {
                section.deletions.append({key, value.toInt()});
            } else if (section.kind == FileSection) {
                const QStringList f = fields(value.toString());
                // Only a five-field line has an install name to check; a line with any other field
                // count is kept unchecked for the plan to judge.
                if (f.size() == FileFieldsPacked && !isContainedPath(f.at(InstallNameField))) {
                    valid = false;
                    break;
                }
                section.files.append({key, f});
            } else {
                section.commands.append({key, value.toStringList()});
            }
        }
        ini.endGroup();
        if (!valid) {
            m_InvalidSection = name;
            m_Sections.clear();
            return InvalidLine;
        }
        m_Sections.append(section);
    }
    // keyCount sums the keys of every section, so a file with no groups, with only empty groups,
    // or one that cannot be read gives NoKeys.
    return keyCount == 0 ? NoKeys : Ok;
}
