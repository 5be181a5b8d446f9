/*
 * Gathers the session settings in a fixed order: parseCommandLineOptions first reads the channel
 * from an update.ini, then takes product part and version from the arguments, and starts a version
 * query only when no version is known yet. The reply to that query lands in on_updateAvailable,
 * which sets m_Ready and emits ready. Otherwise m_Ready is set at once. Later, the engine calls
 * initalizeStart, which names the session directory; createTempDir then makes it, and
 * readUpdateSettings fills in the proxy and stream count. downloadBaseUrl is written by
 * getUpdateChannel and shared with every download.
 */
#include "configuration.h"

#include "buildconfig.h"
#include "messageboxes.h"
#include "programdirectory.h"
#include "programexit.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QWidget>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Empty until getUpdateChannel runs; every path through getUpdateChannel assigns it.
QString Configuration::downloadBaseUrl;

namespace {
// Appended to "client" or "update" in getDefaultParameters when no product part was given.
const char *const clientTypeSuffix = "_linux_amd64";

// Appends a slash only when one is missing, so "a/b" becomes "a/b/" and "a/b/" is returned
// unchanged.
QString withTrailingSlash(QString url)
{
    if (!url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    return url;
}

QString environmentOr(const char *name, const char *fallback)
{
    // A variable that is set but empty counts as unset, so the fallback is used.
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? QString::fromUtf8(fallback) : value;
}

// Creates one session directory with mode 0700. mkdir never follows a symbolic link in the last
// component, so a link planted under the candidate name by another user makes this fail (and the
// caller move on) instead of redirecting our files.
bool makePrivateDirectory(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // An existing entry fails here with EEXIST; createTempDir reads that errno right after this
    // returns.
    if (::mkdir(native.constData(), 0700) != 0)
        return false;
    // The umask may have taken bits away that we need; it can never have added any.
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // O_NOFOLLOW and O_DIRECTORY make this fail if the name was swapped for a link or a file
    // between the mkdir and the open.
    if (fd < 0)
        return false;
    const bool ok = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    return ok;
}

bool pathEntryExists(const QString &path)
{
    struct stat st;
    // lstat does not follow links, so a dangling link counts as existing. Any error other than
    // ENOENT, such as EACCES, also counts as taken, so the caller skips that name.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 || errno != ENOENT;
}
} // namespace

Configuration::Configuration(QObject *parent) : QObject(parent) {}

bool Configuration::parseCommandLineOptions()
{
    return parseCommandLineOptions(QCoreApplication::arguments());
}

bool Configuration::parseCommandLineOptions(const QStringList &args)
{
    qDebug() << "parseCommandLineOptions" << args;
    const int n = args.size();
    const QString clientUpdateSwitch = QStringLiteral("--clientupdate");
    const QString noUserSwitch = QStringLiteral("--nouser");
    // Set before getUpdateChannel runs, because getDefaultParameters picks the "client" or
    // "update" prefix from it.
    m_ClientUpdate = (n >= 2 && args.at(1) == clientUpdateSwitch) ? 1 : 0;
    // Reset for each parse, so that m_Ready below reflects only this call.
    m_VersionQueryStarted = false;

    // First, so that an alpha channel's pinned version takes precedence over the command line.
    getUpdateChannel();

    // For example, ["updater", "--clientupdate", "client_linux_amd64", "123", "#"] sets type and
    // version 123 and leaves m_VersionString untouched. Because the version is now non-zero,
    // getDefaultParameters starts no query and m_Ready becomes true.
    if (n >= 2 && (args.at(1) == clientUpdateSwitch || args.at(1) == noUserSwitch)) {
        qDebug() << "CLIENTUPDATE" << (args.at(1) == clientUpdateSwitch);
        if (n >= 4 && !parseClientTypeAndVersion(args, 2))
            return false;
        // "#" stands for an absent version text.
        if (n >= 5 && args.at(4) != QLatin1String("#"))
            m_VersionString = args.at(4);
        getDefaultParameters();
    } else if (n == 3) {
        if (!parseClientTypeAndVersion(args, 1))
            return false;
    } else {
        qDebug() << "Empty cmdline params";
        // No usable arguments. Type defaults to "update" plus the suffix (m_ClientUpdate is 0
        // here), and the version comes from the server.
        getDefaultParameters();
    }

    // While a query is in flight, readiness is left to on_updateAvailable.
    if (!m_VersionQueryStarted)
        m_Ready = true;
    return true;
}

bool Configuration::parseClientTypeAndVersion(const QStringList &args, int position)
{
    if (position >= args.size()) {
        emit fatalError(QStringLiteral("No client type specified"));
        return false;
    }
    m_ClientType = args.at(position);
    if (position + 1 >= args.size()) {
        emit fatalError(QStringLiteral("No client version specified"));
        return false;
    }
    return setVersionNumber(args.at(position + 1), QObject::tr("Invalid version nr (%1)"));
}

bool Configuration::setVersionNumber(const QString &versionText, const QString &errorText)
{
    // A version already set, such as an alpha channel's alphaRevno, wins over this text and is
    // reported as success.
    if (m_VersionNumber != 0)
        return true;
    bool ok = false;
    // Surrounding blanks are dropped before parsing: " 517 " gives 517, while "5a" or an empty
    // text fails.
    const int number = versionText.trimmed().toInt(&ok, 10);
    if (ok) {
        m_VersionNumber = number;
        return true;
    }
    m_VersionNumber = 0;
    emit fatalError(errorText.arg(versionText));
    return false;
}

bool Configuration::getDefaultParameters()
{
    qDebug() << "getDefaultParameters" << m_ClientType;
    if (m_ClientType.isEmpty()) {
        // With the suffix this gives "client_linux_amd64" in the second step (--clientupdate) and
        // "update_linux_amd64" otherwise.
        m_ClientType = QString::fromLatin1(m_ClientUpdate == 1 ? "client" : "update") + QLatin1String(clientTypeSuffix);
    }
    qDebug() << "clientType" << m_ClientType;
    // Zero means unknown; the query's reply goes to on_updateAvailable.
    if (m_VersionNumber == 0) {
        m_VersionQueryStarted = true;
        startVersionQuery();
    }
    return true;
}

void Configuration::startVersionQuery()
{
    auto *checker = new UpdateChecker(this);
    connect(checker, &UpdateChecker::update_available, this, &Configuration::on_updateAvailable);
    checker->checkForUpdate();
}

void Configuration::getUpdateChannel()
{
    qDebug() << "Searching update.ini";
    // The configuration directory is searched first; the update.ini beside the program is used
    // only when that one is missing.
    QString iniPath = configDirectory() + QStringLiteral("update.ini");
    bool exists = QFileInfo::exists(iniPath);
    qDebug() << "Update ini check #1 in CONFIG" << iniPath << exists;
    if (exists) {
        qDebug() << "Found CONFIG/update.ini";
    } else {
        iniPath = ProgramDirectory::path() + QStringLiteral("/update.ini");
        exists = QFileInfo::exists(iniPath);
        qDebug() << "Update ini check #2 in INSTALL" << iniPath << exists;
        if (!exists) {
            // No file at all means the stable channel, with the version left to the command line
            // or the server.
            m_Channel = 0;
            m_VersionNumber = 0;
            downloadBaseUrl = defaultDownloadBaseUrl();
            qDebug() << "No update.ini found, using stable channel, URL =" << downloadBaseUrl;
            return;
        }
        qDebug() << "Found INSTALL/update.ini";
    }

    QSettings settings(iniPath, QSettings::IniFormat);
    // Reading continues with whatever was parsed; missing keys fall back to the defaults below.
    if (settings.status() != QSettings::NoError)
        qWarning() << "getUpdateChannel: could not read all of" << iniPath << "status" << settings.status();
    settings.beginGroup(QStringLiteral("Channel"));
    const QString alpha = settings.value(QStringLiteral("alpha")).toString();
    // Either spelling of the key turns the beta channel on.
    bool beta = settings.value(QStringLiteral("beta"), false).toBool();
    if (!beta)
        beta = settings.value(QStringLiteral("Beta"), false).toBool();

    // A non-empty alpha entry is itself the download base. alphaRevno pins the version; if it is
    // absent it gives 0, which leaves the version unknown.
    if (!alpha.isEmpty()) {
        m_Channel = 2;
        m_VersionNumber = settings.value(QStringLiteral("alphaRevno"), 0).toInt();
        downloadBaseUrl = withTrailingSlash(alpha);
        qDebug() << "Alpha channel detected, URL =" << downloadBaseUrl;
    } else {
        m_Channel = beta ? 1 : 0;
        // Cleared so that the command line or the server decides the version.
        m_VersionNumber = 0;
        downloadBaseUrl = defaultDownloadBaseUrl();
        qDebug() << (beta ? "Beta" : "Stable") << "channel detected, URL =" << downloadBaseUrl;
    }
    settings.endGroup();
}

QString Configuration::configDirectory()
{
    QString dir = qEnvironmentVariable("VT3_CONFIG_DIR");
    if (dir.isEmpty())
        return QDir::homePath() + QStringLiteral("/.vt3client/");
    // An environment value without a trailing separator gets one, matching the default path's
    // form.
    if (!dir.endsWith(QDir::separator()))
        dir += QDir::separator();
    return dir;
}

QString Configuration::versionServerUrl()
{
    return environmentOr("VT3_VERSION_SERVER_URL", BuildConfig::versionServerUrl);
}

QString Configuration::defaultDownloadBaseUrl()
{
    return withTrailingSlash(environmentOr("VT3_DOWNLOAD_BASE_URL", BuildConfig::downloadBaseUrl));
}

void Configuration::on_updateAvailable(UpdateVersions versions)
{
    qDebug() << "on_updateAvailable" << versions;
    // An empty reply is treated as a failed query. The user sees an error box, parented to the
    // main window when one exists, and the program is asked to exit; neither ready nor fatalError
    // is emitted.
    if (versions.isEmpty()) {
        QWidget *parent = nullptr;
        const auto topLevels = QApplication::topLevelWidgets();
        for (QWidget *widget : topLevels) {
            if (widget->objectName() == QLatin1String("MainWindow")) {
                parent = widget;
                break;
            }
        }
        MessageBoxes::critical(parent, QObject::tr("Error"),
                               QObject::tr("Failed to query latest client") + QLatin1Char('\n') +
                                   QObject::tr("version from update server."),
                               QMessageBox::Abort);
        ProgramExit::request(0);
        return;
    }

    QString key;
    switch (m_Channel) {
    case 0:
        key = QStringLiteral("stable");
        break;
    case 1:
        key = QStringLiteral("beta");
        break;
    case 2:
        key = QStringLiteral("alpha");
        break;
    default:
        break;
    }
    // A channel outside 0 to 2, or a reply without that channel's key, yields an empty pair and so
    // the "no version" error.
    const QPair<QString, QString> version = key.isEmpty() ? QPair<QString, QString>() : versions.value(key);
    qDebug() << "Received version from remote server:" << version;
    if (version.first.isEmpty()) {
        emit fatalError(QObject::tr("Update server returned no version"));
        return;
    }
    // On failure setVersionNumber has already emitted fatalError with this text; a pinned alpha
    // version is kept and this call succeeds.
    if (!setVersionNumber(version.first, QObject::tr("Update server returned invalid version nr (%1)")))
        return;
    // The server's version text replaces any text from the command line.
    m_VersionString = version.second;
    m_Ready = true;
    emit ready();
}

bool Configuration::initalizeStart(const QString &tempDir, const QString &installDir)
{
    qDebug() << "initalizeStart" << tempDir << installDir;
    // A given directory continues an existing session and is used as is; only an empty one makes
    // chooseTempDir pick a new name.
    if (!tempDir.isEmpty())
        m_TempDir = tempDir;
    else if (!chooseTempDir())
        return false;
    m_InstallDir = installDir.isEmpty() ? ProgramDirectory::path() : installDir;
    return true;
}

bool Configuration::chooseTempDir()
{
    QString temp = QDir::tempPath();
    if (temp.isEmpty() || !QFileInfo(temp).isDir()) {
        qDebug() << "*Error* Unable to get temp directory";
        emit fatalError(QStringLiteral("Unable to get temp directory."));
        return false;
    }
    if (!temp.endsWith(QLatin1Char('/')))
        temp += QLatin1Char('/');
    const QString stem = temp + QStringLiteral("vantorel_temp_");

    // Tries names ending 0 to 999 and takes the first with no entry: if _0 and _1 exist, it picks
    // _2. The directory is not created here.
    for (int j = 0; j < 1000; ++j) {
        const QString candidate = stem + QString::number(j);
        // A dangling symbolic link counts as taken too.
        if (!pathEntryExists(candidate)) {
            m_TempDir = candidate;
            return true;
        }
    }
    qDebug() << "*Error* Unable to create temp directory";
    emit fatalError(QStringLiteral("Unable to create temp directory."));
    return false;
}

bool Configuration::createTempDir(bool *taken)
{
    *taken = false;
    if (makePrivateDirectory(m_TempDir))
        return true;
    // EEXIST means the name was taken after chooseTempDir picked it, so the caller may choose
    // again; no error is emitted for that case.
    if (errno == EEXIST) {
        *taken = true;
        return false;
    }
    qDebug() << "*Error* Unable to create temp directory" << m_TempDir << ::strerror(errno);
    emit fatalError(QStringLiteral("Unable to create temp directory."));
    return false;
}

void Configuration::readUpdateSettings()
{
    // Always the file beside the program, even when getUpdateChannel read the one in the
    // configuration directory.
    const QString iniPath = ProgramDirectory::path() + QStringLiteral("/update.ini");
    QSettings settings(iniPath, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("update"));
    m_Proxy = settings.value(QStringLiteral("proxy")).toString();
    // A missing, zero, negative or non-numeric value (toInt gives 0) falls back to 6 streams.
    m_Streams = settings.value(QStringLiteral("streams"), 6).toInt();
    if (m_Streams <= 0)
        m_Streams = 6;
    settings.endGroup();
}
