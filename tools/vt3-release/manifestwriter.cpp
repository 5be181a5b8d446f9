/*
 * Builds a product manifest in memory as sections of key/value entries and writes it as INI text
 * that QSettings can read. Each add method encodes one entry, its fields joined with "::", into
 * m_Sections. text escapes keys and values by hand, so the same entries always give the same
 * bytes. readsBack opens a written file with QSettings and compares each section, key and value
 * with what was added. nameProblem is the check a name must pass before callers may use it as a
 * key.
 */
#include "manifestwriter.h"

#include "installnames.h"
#include "productmanifest.h"

#include <QSet>
#include <QSettings>

namespace vt3release {

const QString ManifestWriter::DeleteSection = QStringLiteral("delete");
const QString ManifestWriter::PreInstallSection = QStringLiteral("preinstall");
const QString ManifestWriter::PostInstallSection = QStringLiteral("postinstall");

namespace {
const QString FieldSeparator = QStringLiteral("::");
const char HexDigits[] = "0123456789ABCDEF";

// Emits exactly `digits` hex digits, most significant first, and drops higher bits. Value 0x3D
// with 2 digits gives "3D".
void appendHex(QByteArray *out, uint value, int digits)
{
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out->append(HexDigits[(value >> shift) & 0xF]);
}

// Keys: the reader takes "%XX" and "%UXXXX" as escapes and every other byte as Latin-1, so
// anything beyond a few plain characters is escaped. "/" stays: it is how a key names a file in
// a subdirectory.
QByteArray escapedKey(const QString &key)
{
    QByteArray out;
    for (const QChar c : key) {
        const uint ch = c.unicode();
        // Letters, digits and _-./ pass unchanged. "a b" becomes "a%20b", U+00E9 becomes "%E9",
        // and U+20AC becomes "%U20AC". Each UTF-16 unit is escaped on its own.
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
            ch == '-' || ch == '.' || ch == '/') {
            out.append(char(ch));
        } else if (ch <= 0xFF) {
            out.append('%');
            appendHex(&out, ch, 2);
        } else {
            out.append("%U");
            appendHex(&out, ch, 4);
        }
    }
    return out;
}

bool isHexDigit(uint ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// One string of a value: backslash escapes for quotes, backslashes and control characters,
// "\x" escapes for everything beyond ASCII (the reader takes raw bytes as Latin-1), and quotes
// around the whole when it holds a list separator, a comment character or outer spaces. A
// leading "@" is doubled, as the reader strips one to tell strings from typed values.
QByteArray escapedString(const QString &value)
{
    QByteArray out;
    bool needsQuotes = false;
    bool escapeNextIfHex = false; // "\x41" followed by "b" would read as one longer escape
    // "@x" is written as "@@x", so the reader's stripping of one "@" gives back "@x".
    const QString text = value.startsWith(QLatin1Char('@')) ? QLatin1Char('@') + value : value;
    for (const QChar c : text) {
        const uint ch = c.unicode();
        // The quoting decision looks at the unescaped characters. The quotes then wrap the escaped
        // bytes.
        if (ch == ';' || ch == ',' || ch == '=')
            needsQuotes = true;
        // continue skips the reset below, so a run of hex digits after a \x escape is escaped one
        // by one. U+00E9 followed by "12" becomes \x00E9\x0031\x0032.
        if (escapeNextIfHex && isHexDigit(ch)) {
            out.append("\\x");
            appendHex(&out, ch, 4);
            continue;
        }
        escapeNextIfHex = false;
        switch (ch) {
        case '\a':
            out.append("\\a");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '\v':
            out.append("\\v");
            break;
        case '"':
        case '\\':
            out.append('\\');
            out.append(char(ch));
            break;
        default:
            // Control characters without a named escape, DEL and everything from 0x80 up take four
            // hex digits.
            if (ch <= 0x1F || ch >= 0x7F) {
                out.append("\\x");
                appendHex(&out, ch, 4);
                escapeNextIfHex = true;
            } else {
                out.append(char(ch));
            }
        }
    }
    // Tabs and other control characters are already escaped here, so only a plain space at either
    // end calls for quotes.
    if (needsQuotes || out.startsWith(' ') || out.endsWith(' '))
        return '"' + out + '"';
    return out;
}

QByteArray escapedValue(const QVariant &value)
{
    // Only StringList values become comma-separated lists. Every other variant is written through
    // toString.
    if (value.type() != QVariant::StringList)
        return escapedString(value.toString());
    QByteArray out;
    const QStringList items = value.toStringList();
    for (int i = 0; i < items.size(); ++i) {
        // An item holding a comma is quoted by escapedString, so it reads back as one item.
        if (i > 0)
            out.append(", ");
        out.append(escapedString(items.at(i)));
    }
    return out;
}

// Used only to show values in messages.
QString shown(const QVariant &value)
{
    return value.type() == QVariant::StringList ? value.toStringList().join(QStringLiteral(", ")) : value.toString();
}
} // namespace

QString ManifestWriter::nameProblem(const QString &name)
{
    // The checks run in order and the first problem found is returned. An empty result means the
    // name is usable.
    if (name.contains(QLatin1Char('=')))
        return QStringLiteral("it contains \"=\", which would end the key");
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return QStringLiteral("it contains a line break or another control character");
    }
    if (name.startsWith(QLatin1Char('#')) || name.startsWith(QLatin1Char(';')))
        return QStringLiteral("it starts with \"%1\", which makes the line a comment").arg(name.at(0));
    if (name.endsWith(QLatin1String("_patch_")))
        return QStringLiteral("it ends with \"_patch_\", which marks a patch line");
    if (name.contains(FieldSeparator))
        return QStringLiteral("it contains \"::\", the manifest's field separator");
    if (name.contains(InstallNames::marker()))
        return QStringLiteral("it contains \"%1\", which marks the updater's own temporary files")
            .arg(InstallNames::marker());
    // Splitting on "/" gives an empty component for "a//b", "/a" and "a/".
    for (const QString &component : name.split(QLatin1Char('/'))) {
        if (component.isEmpty() || component == QLatin1String(".") || component == QLatin1String(".."))
            return QStringLiteral("it has an empty, \".\" or \"..\" path component");
    }
    // The updater's own rule, which the checks above spell out; kept as the last word.
    if (!ProductManifest::isContainedPath(name))
        return QStringLiteral("the updater refuses it as a path");
    return QString();
}

void ManifestWriter::addPlainFile(const QString &section, const QString &name, const QString &digest, quint64 size)
{
    // A second entry with the same name in the same section replaces the first. The section is
    // created on first use.
    m_Sections[section].insert(name, QStringList{digest, QString::number(size)}.join(FieldSeparator));
}

void ManifestWriter::addPackedFile(const QString &section, const QString &deliveredName, const QString &digest,
                                   quint64 size, const QString &installedDigest, quint64 installedSize,
                                   const QString &installName)
{
    m_Sections[section].insert(
        deliveredName,
        QStringList{digest, QString::number(size), installedDigest, QString::number(installedSize), installName}.join(
            FieldSeparator));
}

void ManifestWriter::addPatch(const QString &section, const QString &patchName, const QString &digest, quint64 size,
                              const QString &sourceDigest, int sourceNumber, const QString &installName)
{
    m_Sections[section].insert(
        patchName,
        QStringList{digest, QString::number(size), sourceDigest, QString::number(sourceNumber), installName}.join(
            FieldSeparator));
}

void ManifestWriter::addDeletion(const QString &path, bool directory)
{
    // "2" marks a directory and "0" a file, the codes the deletion list describes.
    m_Sections[DeleteSection].insert(path, directory ? QStringLiteral("2") : QStringLiteral("0"));
}

void ManifestWriter::addCommand(const QString &section, const QString &program, const QStringList &osNames,
                                const QStringList &arguments, bool optional)
{
    // OS names {win32, mac} alone give the string "win32::mac". With the argument "-q" they give
    // the list ("win32::mac", "-q"). With optional and no arguments they give ("win32::mac", "",
    // "optional"), so "optional" is always the third item.
    QStringList items{osNames.join(FieldSeparator)};
    if (!arguments.isEmpty() || optional)
        items << arguments.join(FieldSeparator);
    if (optional)
        items << QStringLiteral("optional");
    // A one-item list reads back as a plain string, which the updater takes as a list of one.
    m_Sections[section].insert(program, items.size() == 1 ? QVariant(items.first()) : QVariant(items));
}

int ManifestWriter::keyCount() const
{
    // Counts entries across all sections; section headers are not counted.
    int count = 0;
    for (const auto &keys : m_Sections)
        count += keys.size();
    return count;
}

QByteArray ManifestWriter::text() const
{
    QByteArray out;
    for (auto section = m_Sections.cbegin(); section != m_Sections.cend(); ++section) {
        // A blank line separates sections; none comes before the first.
        if (!out.isEmpty())
            out.append('\n');
        out.append('[' + escapedKey(section.key()) + "]\n");
        for (auto entry = section->cbegin(); entry != section->cend(); ++entry)
            out.append(escapedKey(entry.key()) + '=' + escapedValue(entry.value()) + '\n');
    }
    return out;
}

bool ManifestWriter::readsBack(const QString &path, QString *errorText) const
{
    // QSettings parses the file on its own, as the reader on the other side would, rather than
    // reusing text().
    QSettings settings(path, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        *errorText = QStringLiteral("%1 does not read back as a manifest").arg(path);
        return false;
    }
    const QStringList groups = settings.childGroups();
    // Sections are compared as sets, so order does not matter, but a missing or extra section
    // fails.
    if (QSet<QString>(groups.cbegin(), groups.cend()) != QSet<QString>(m_Sections.keyBegin(), m_Sections.keyEnd())) {
        *errorText = QStringLiteral("%1 reads back with the sections %2").arg(path, groups.join(QStringLiteral(", ")));
        return false;
    }
    for (auto section = m_Sections.cbegin(); section != m_Sections.cend(); ++section) {
        settings.beginGroup(section.key());
        // A key that no add call wrote fails the check, for example one produced by a badly
        // escaped line.
        const QStringList keys = settings.allKeys();
        for (const QString &key : keys) {
            if (!section->contains(key)) {
                *errorText = QStringLiteral("%1 reads back with a key \"%2\" in [%3] that was not written")
                                 .arg(path, key, section.key());
                return false;
            }
        }
        for (auto entry = section->cbegin(); entry != section->cend(); ++entry) {
            const QVariant read = settings.value(entry.key());
            // A list must read back as an equal list. Anything else must read back as a plain
            // string with the same text, so a string that QSettings would turn into a list fails.
            const bool same = entry.value().type() == QVariant::StringList
                                  ? read.toStringList() == entry.value().toStringList()
                                  : read.type() == QVariant::String && read.toString() == entry.value().toString();
            if (!same) {
                *errorText = QStringLiteral("%1 cannot carry \"%2\" in [%3]: it reads back as \"%4\" instead of \"%5\"")
                                 .arg(path, entry.key(), section.key(), shown(read), shown(entry.value()));
                return false;
            }
        }
        // The group is closed before the next beginGroup, which would otherwise open a nested
        // group.
        settings.endGroup();
    }
    return true;
}

} // namespace vt3release
