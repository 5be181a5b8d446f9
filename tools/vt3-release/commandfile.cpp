/*
 * Parses the publisher's install-command file into a list of InstallCommand values. load reads the
 * file through readTextLines, skips blank and "#" lines, and passes each remaining line with a
 * "FILE:LINE" label to parseLine. parseLine splits the line with splitWords, checks the phase, the
 * program path, the OS list, the trailing words and the arguments, and appends the result to
 * m_Commands. After each append, load compares the new command with the earlier ones, so the
 * duplicate rule sees commands in file order. The first failure stops loading, and m_Commands then
 * keeps what was parsed up to that point.
 */
#include "commandfile.h"

#include "fileutil.h"
#include "manifestwriter.h"

#include <QDir>

namespace vt3release {

namespace {
// Cap handed to readTextLines: 1 MiB (1024 * 1024 bytes). A larger command file fails to load as
// too large.
constexpr qint64 MaxCommandFileBytes = 1024 * 1024;

// Splits a line into words: blanks separate, double quotes group, \" and \\ escape inside quotes.
// False when a quote is not closed.
bool splitWords(const QString &line, QStringList *words)
{
    QString word;
    // inWord is kept apart from word being empty so that an empty quoted word still counts. For `a
    // "" b` the opening quote sets inWord, the following space pushes "", and the result is three
    // words.
    bool inWord = false;
    bool quoted = false;
    for (int i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (quoted) {
            if (c == QLatin1Char('\\') && i + 1 < line.size() &&
                (line.at(i + 1) == QLatin1Char('"') || line.at(i + 1) == QLatin1Char('\\'))) {
                // The pre-increment consumes the escaped character, so the loop's own ++i moves
                // past it.
                word += line.at(++i);
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                word += c;
            }
        } else if (c == QLatin1Char('"')) {
            // A quote can begin in the middle of a word. ab"c d" becomes the single word "abc d",
            // because the space inside the quotes does not end the word.
            quoted = true;
            inWord = true;
        } else if (c.isSpace()) {
            if (inWord)
                *words << word;
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        *words << word;
    // On an unclosed quote the words gathered so far are already in *words. parseLine discards
    // them along with the line.
    return !quoted;
}
} // namespace

const QStringList &CommandFile::knownOsNames()
{
    // A function-local static, built on the first call and shared by every later call.
    static const QStringList names{QStringLiteral("win32"), QStringLiteral("win64"), QStringLiteral("linux32"),
                                   QStringLiteral("linux64"), QStringLiteral("mac")};
    return names;
}

bool CommandFile::load(const QString &path, QString *errorText)
{
    // Cleared first, so a reload never mixes files. After a failure the list holds the commands
    // accepted before the failing line.
    m_Commands.clear();
    QStringList lines;
    if (!readTextLines(path, MaxCommandFileBytes, &lines, errorText))
        return false;
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lines.at(i).trimmed();
        // The line is trimmed before this test, so an indented "#" line is also a comment.
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // Line numbers are 1-based and count blank and comment lines, so they match the file as an
        // editor shows it.
        if (!parseLine(line, QStringLiteral("%1:%2").arg(path).arg(i + 1), errorText))
            return false;
        // A manifest names a command by its program, once per phase.
        const InstallCommand &added = m_Commands.last();
        // k + 1 < size leaves out the command just appended. Programs are compared after
        // cleanPath, so "./a.exe" and "a.exe" collide. "postinstall a.exe win32 client" followed
        // by "postinstall a.exe linux64 both" fails because both reach the client manifest, while
        // a client line and an updater line for the same program are allowed.
        for (int k = 0; k + 1 < m_Commands.size(); ++k) {
            const InstallCommand &other = m_Commands.at(k);
            if (other.program == added.program && other.postInstall == added.postInstall &&
                ((other.forClient && added.forClient) || (other.forUpdater && added.forUpdater))) {
                *errorText = QStringLiteral("%1: %2 runs in this phase already; a manifest holds one line per "
                                            "program and phase (put all its OS names in one line)")
                                 .arg(added.origin, added.program);
                // The duplicate stays in m_Commands when this returns false.
                return false;
            }
        }
    }
    return true;
}

bool CommandFile::parseLine(const QString &line, const QString &where, QString *errorText)
{
    QStringList words;
    if (!splitWords(line, &words)) {
        *errorText = QStringLiteral("%1: a quote is not closed").arg(where);
        return false;
    }
    // Phase, program and OS list are required. Anything after them is an option word or the "--"
    // argument list.
    if (words.size() < 3) {
        *errorText = QStringLiteral("%1: expected PHASE PROGRAM OS-LIST, got \"%2\"").arg(where, line);
        return false;
    }
    InstallCommand command;
    command.origin = where;
    // takeFirst consumes the word, so after the three required words only the trailing words
    // remain in the list.
    const QString phase = words.takeFirst();
    if (phase != QLatin1String("preinstall") && phase != QLatin1String("postinstall")) {
        *errorText = QStringLiteral("%1: unknown phase \"%2\" (preinstall or postinstall)").arg(where, phase);
        return false;
    }
    command.postInstall = phase == QLatin1String("postinstall");

    const QString program = words.takeFirst();
    // The raw word is tested for being absolute before cleaning. cleanPath keeps a leading "/", so
    // this message comes first for such a path.
    if (QDir::isAbsolutePath(program)) {
        *errorText = QStringLiteral("%1: the program %2 is named by an absolute path; name the file of the new "
                                    "version by its path relative to that version's directory")
                         .arg(where, program);
        return false;
    }
    // cleanPath drops "." components and doubled separators and resolves ".." where it can. A path
    // such as "../x" keeps its ".." and nameProblem then rejects it.
    command.program = QDir::cleanPath(program);
    const QString nameProblem = ManifestWriter::nameProblem(command.program);
    if (!nameProblem.isEmpty()) {
        *errorText =
            QStringLiteral("%1: the program %2 cannot be carried by a manifest: %3").arg(where, program, nameProblem);
        return false;
    }

    // OS names are matched case-insensitively and stored in lower case. An empty item, as in
    // "win32::", fails as the unknown OS "".
    for (const QString &os : words.takeFirst().split(QStringLiteral("::"))) {
        if (!knownOsNames().contains(os.toLower())) {
            *errorText =
                QStringLiteral("%1: unknown OS \"%2\" (%3)").arg(where, os, knownOsNames().join(QStringLiteral(", ")));
            return false;
        }
        command.osNames << os.toLower();
    }

    // Option words may come in any order and may repeat. Among client, updater and both, the last
    // one given wins.
    while (!words.isEmpty()) {
        const QString word = words.takeFirst();
        if (word == QLatin1String("--")) {
            // Everything after "--" is taken verbatim, so an argument spelled "optional" or
            // "client" stays an argument.
            command.arguments = words;
            words.clear();
        } else if (word == QLatin1String("optional")) {
            command.optional = true;
        } else if (word == QLatin1String("client") || word == QLatin1String("updater") ||
                   word == QLatin1String("both")) {
            // client sets only forClient, updater sets only forUpdater, and both sets the two.
            // Without any of these words the struct's defaults apply.
            command.forClient = word != QLatin1String("updater");
            command.forUpdater = word != QLatin1String("client");
        } else {
            *errorText = QStringLiteral("%1: unknown word \"%2\" (optional, client, updater, both, or -- before "
                                        "the arguments)")
                             .arg(where, word);
            return false;
        }
    }
    // ManifestWriter::addCommand joins the arguments with "::", so an argument holding it would be
    // read back as two arguments.
    for (const QString &argument : command.arguments) {
        if (argument.contains(QStringLiteral("::"))) {
            *errorText = QStringLiteral("%1: the argument \"%2\" holds \"::\", which separates arguments in a manifest")
                             .arg(where, argument);
            return false;
        }
    }
    // The command is appended only after every check has passed. load relies on it being the last
    // element.
    m_Commands << command;
    return true;
}

} // namespace vt3release
