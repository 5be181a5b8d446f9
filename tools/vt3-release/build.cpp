// vt3-release build: everything a file server holds for one version of the product.
#include "buildoptions.h"
#include "command.h"
#include "releasebuilder.h"

#include <cstdio>

namespace {
// Declared ahead because buildCommand below stores a pointer to it before its definition.
int runBuild(const QStringList &args);

// Name, synopsis, one-line summary and help text of the subcommand; the help string is what the
// help printer shows, so it must stay in step with parseOptions and BuildOptions.
const vt3release::Command buildCommand{
    "build",
    "NEW_DIR --version N --version-text TEXT --out DIR --key PRIVATE.der [--from OLD_DIR]... "
    "[--channel stable|beta|alpha]... [options]",
    "build the file server's tree for one version",
    "Writes what the file server holds for version N of the product in NEW_DIR (an installation's\n"
    "files, as the updater should leave them): DIR/N/ and the version reply DIR/vt3-client-2. DIR\n"
    "is what the server serves at the updater's download base URL; serve DIR/vt3-client-2 at the\n"
    "version server's URL.\n\n"
    "DIR/N/ holds the client manifest (vt3_client_linux_amd64.ini) and the updater's manifest\n"
    "(update_linux_amd64.ini), each as text, packed (._lzma2_) and signed (.sig), and the files in\n"
    "two folders, the manifests' sections:\n"
    "  update/    the updater's own files (see --updater-file); listed by both manifests, because\n"
    "             the update's first step builds the new updater from them and the second step\n"
    "             installs them with the rest\n"
    "  client/    every other file of NEW_DIR\n"
    "Each file is delivered in the smallest form that pays: an LZMA container (executables the\n"
    "engine can disassemble stored as programs when that is smaller), gzip where asked, or as it\n"
    "is when packing does not pay; plus an ensemble patch from each earlier content of the file\n"
    "(--from) where the patch is smaller than the packed file. The programs of install commands\n"
    "are always delivered as they are. Files and directories that an earlier version had and this\n"
    "one has not are deleted by the client manifest.\n\n"
    "Options:\n"
    "  --version N           the version number (0 to 2147483647), DIR/N\n"
    "  --version-text TEXT   the version as users see it, for the version reply\n"
    "  --out DIR             the output directory; created when missing\n"
    "  --key PRIVATE.der     the signing key (without it: the environment variable VT3_SIGNING_KEY);\n"
    "                        it must be the private half of the updater's public key\n"
    "  --public-key PUB.der  the public key of the updater you publish for (default: the one\n"
    "                        compiled into this build)\n"
    "  --from OLD_DIR        an earlier version that users update from: its files, or its folder\n"
    "                        DIR/M from an earlier build (repeat for several). The folder's name,\n"
    "                        when a number, is the version number patch lines record.\n"
    "  --channel NAME        a channel of the version reply that offers this version: stable,\n"
    "                        beta or alpha (repeat for several; default stable). Channels not named\n"
    "                        keep their entries.\n"
    "  --licence-agreement ID, --licence-agreement-min ID\n"
    "                        the licence agreement numbers of the version reply (default: keep the\n"
    "                        reply's; 0 in a new reply)\n"
    "  --updater-file GLOB   a file of the updater itself, a pattern relative to NEW_DIR in which\n"
    "                        * and ? do not cross \"/\" (repeat for several; default: update and\n"
    "                        translations/update_*.qm). \"update\" must be one of them.\n"
    "  --gzip GLOB           deliver matching files as gzip (.gz) instead of LZMA containers\n"
    "  --commands FILE       install commands, one per line:\n"
    "                          preinstall|postinstall PROGRAM OS[::OS]... [optional]\n"
    "                            [client|updater|both] [-- ARGUMENT...]\n"
    "                        PROGRAM is a file of NEW_DIR, by its path there (bin/setup.sh); OS\n"
    "                        is win32, win64, linux32, linux64 or mac (this updater runs linux64\n"
    "                        commands); client (the default) runs it in the update's second step,\n"
    "                        updater in the first, both in both. A program that runs in the first\n"
    "                        step must be one of the updater's files (--updater-file). Programs\n"
    "                        are delivered as they are, never packed or patched, so that a\n"
    "                        changed one is fetched before the commands run; an unchanged one runs\n"
    "                        from a copy of the installed file. The updater puts \"--\" before\n"
    "                        each argument and replaces __VT3_DIR__ with the installation\n"
    "                        directory. \"#\" starts a comment.\n"
    "  --delete-list FILE    more paths to delete from installations, one per line; a trailing \"/\"\n"
    "                        deletes a directory with everything in it\n"
    "  --jobs N              files packed or patched at once (default: one per processor)\n\n"
    "Building again reuses what is still valid in DIR/N (recorded in DIR/.vt3-release, which is\n"
    "not to be served): on unchanged input nothing changes. DIR/N is replaced in one step when the\n"
    "build is complete, and the version reply is written last, so a server never serves a half-built\n"
    "version and an interrupted build leaves DIR as it was. Progress is shown on a terminal.\n"
    "Exit codes: 0 built, 1 failure (the file at fault on standard error; DIR unchanged), 64 unusable\n"
    "command line.",
    &runBuild};

// A file-level object whose constructor registers buildCommand during static initialisation,
// before main looks the subcommand up.
const vt3release::CommandRegistrar registrar(buildCommand);

// Accepts only whole numbers from 0 to 2147483647, so the result always fits an int: "41" gives
// 41, while "-1", "2147483648" and "+7" are refused. The explicit '+' test refuses a sign that
// toLongLong would take.
bool parseNumber(const QString &text, int *number)
{
    bool ok = false;
    const long long value = text.toLongLong(&ok);
    if (!ok || value < 0 || value > 2147483647LL || text.startsWith(QLatin1Char('+')))
        return false;
    *number = int(value);
    return true;
}

// Parses the command line; on a problem returns false with it in *problem.
bool parseOptions(const QStringList &args, vt3release::BuildOptions *options, QString *problem)
{
    // Every long option the build knows takes a value; there are no flag options, so any other
    // "--" name is unknown.
    const QStringList valued{
        "--version",           "--version-text",         "--out",  "--key",      "--public-key",  "--from",
        "--channel",           "--updater-file",         "--gzip", "--commands", "--delete-list", "--jobs",
        "--licence-agreement", "--licence-agreement-min"};
    QStringList positional;
    bool haveVersion = false;
    bool haveText = false;
    // Read before the loop, so a --key given on the command line overrides the environment
    // variable.
    options->keyPath = qEnvironmentVariable("VT3_SIGNING_KEY");
    for (int i = 0; i < args.size(); ++i) {
        QString name = args.at(i);
        QString value;
        if (!name.startsWith(QLatin1String("--"))) {
            // A lone "-x" is refused as an unknown option, but a bare "-" is longer by nothing and
            // is taken as a positional argument.
            if (name.startsWith(QLatin1Char('-')) && name.size() > 1) {
                *problem = QStringLiteral("unknown option '%1'").arg(name);
                return false;
            }
            positional << name;
            continue;
        }
        // "--name=value" is split at the first '='; for "--jobs=4" name becomes "--jobs" and value
        // "4". Since name starts with "--", a found '=' is always past index 0.
        const int equals = name.indexOf(QLatin1Char('='));
        if (equals > 0) {
            value = name.mid(equals + 1);
            name = name.left(equals);
        }
        // The name is checked after the split, so "--bogus=1" is reported as '--bogus'.
        if (!valued.contains(name)) {
            *problem = QStringLiteral("unknown option '%1'").arg(name);
            return false;
        }
        // Without '=', the next argument is the value whatever it looks like: "--version-text
        // --beta" sets the text to "--beta".
        if (equals < 0) {
            if (i + 1 >= args.size()) {
                *problem = QStringLiteral("%1 needs a value").arg(name);
                return false;
            }
            value = args.at(++i);
        }
        int number = 0;
        // Single-valued options simply overwrite, so the last one given wins; --from,
        // --updater-file and --gzip collect every value in order.
        if (name == QLatin1String("--version")) {
            if (!parseNumber(value, &options->version)) {
                *problem = QStringLiteral("--version takes a number from 0 to 2147483647, not '%1'").arg(value);
                return false;
            }
            haveVersion = true;
        } else if (name == QLatin1String("--version-text")) {
            options->versionText = value;
            haveText = true;
        } else if (name == QLatin1String("--out")) {
            options->outDir = value;
        } else if (name == QLatin1String("--key")) {
            options->keyPath = value;
        } else if (name == QLatin1String("--public-key")) {
            options->publicKeyPath = value;
        } else if (name == QLatin1String("--from")) {
            options->fromDirs << value;
        } else if (name == QLatin1String("--channel")) {
            if (value != QLatin1String("stable") && value != QLatin1String("beta") && value != QLatin1String("alpha")) {
                *problem = QStringLiteral("--channel takes stable, beta or alpha, not '%1'").arg(value);
                return false;
            }
            // A repeated channel is dropped, keeping the order in which channels were first named.
            if (!options->channels.contains(value))
                options->channels << value;
        } else if (name == QLatin1String("--updater-file")) {
            options->updaterPatterns << value;
        } else if (name == QLatin1String("--gzip")) {
            options->gzipPatterns << value;
        } else if (name == QLatin1String("--commands")) {
            options->commandFile = value;
        } else if (name == QLatin1String("--delete-list")) {
            options->deleteListFile = value;
        } else if (name == QLatin1String("--jobs")) {
            // 0 is refused here even though BuildOptions reads jobs 0 as one per processor;
            // leaving --jobs out gives that default.
            if (!parseNumber(value, &number) || number < 1 || number > 256) {
                *problem = QStringLiteral("--jobs takes a number from 1 to 256, not '%1'").arg(value);
                return false;
            }
            options->jobs = number;
        } else {
            // Every other valued name has its own branch, so only --licence-agreement and
            // --licence-agreement-min reach here.
            if (!parseNumber(value, &number)) {
                *problem = QStringLiteral("%1 takes a number from 0 to 2147483647, not '%2'").arg(name, value);
                return false;
            }
            (name == QLatin1String("--licence-agreement") ? options->licenceAgreement : options->licenceAgreementMin) =
                number;
        }
    }
    // Exactly one positional argument is NEW_DIR; none and several each get their own message.
    if (positional.size() != 1) {
        *problem = positional.isEmpty() ? QStringLiteral("build needs NEW_DIR, the directory of the new version")
                                        : QStringLiteral("build takes one NEW_DIR, got %1").arg(positional.size());
        return false;
    }
    options->newDir = positional.first();
    // Checked in table order, so only the first missing option is reported. A key path taken from
    // VT3_SIGNING_KEY counts as given.
    const struct {
        bool given;
        const char *what;
    } required[] = {{haveVersion, "--version N"},
                    {haveText, "--version-text TEXT"},
                    {!options->outDir.isEmpty(), "--out DIR"},
                    {!options->keyPath.isEmpty(), "--key PRIVATE.der (or VT3_SIGNING_KEY)"}};
    for (const auto &option : required) {
        if (!option.given) {
            *problem = QStringLiteral("build needs %1").arg(QLatin1String(option.what));
            return false;
        }
    }
    return true;
}

// Returns 0 after a complete build, ExitFailure when the builder fails, and usageError's ExitUsage
// for an unusable command line.
int runBuild(const QStringList &args)
{
    vt3release::BuildOptions options;
    QString problem;
    if (!parseOptions(args, &options, &problem))
        return vt3release::usageError(buildCommand, problem);
    vt3release::ReleaseBuilder builder(options);
    QString failure;
    // The builder's message goes to standard error with the tool's prefix; the summary is printed
    // only after success.
    if (!builder.run(&failure)) {
        vt3release::printError(failure);
        return vt3release::ExitFailure;
    }
    // The summary goes to standard output, apart from the progress line and errors on standard
    // error.
    std::fputs(builder.summary().toLocal8Bit().constData(), stdout);
    return 0;
}
} // namespace
