#include "updateengine.h"

#include "configuration.h"
#include "cryptexception.h"
#include "cryptohelper.h"
#include "maintaskspecification.h"
#include "taskspecification.h"
#include "updateinidata.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTimer>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

namespace {
const int pollIntervalMs = 1000;
const quint16 defaultProxyPort = 3128;

// The proxy named by the text of update.ini, or false when the text names none usable. "host:port"
// without a scheme is read as an HTTP proxy too: that is how most people write a proxy down.
bool parseProxy(const QString &text, QNetworkProxy *proxy)
{
    const QString trimmed = text.trimmed();
    const QUrl url(trimmed.contains(QLatin1String("://")) ? trimmed : QStringLiteral("http://") + trimmed,
                   QUrl::TolerantMode);
    const QString host = url.host(QUrl::FullyDecoded);
    // A URL without a host would send every download to nowhere.
    if (!url.isValid() || host.isEmpty())
        return false;
    *proxy = QNetworkProxy(QNetworkProxy::HttpProxy, host, static_cast<quint16>(url.port(defaultProxyPort)));
    return true;
}
} // namespace

UpdateEngine::UpdateEngine(Configuration *configuration, QObject *parent)
    : QObject(parent), m_State(PRE_INIT), m_Configuration(configuration), m_MainTask(nullptr),
      m_Timer(new QTimer(this)), m_NetworkAccessManager(new QNetworkAccessManager(this))
{
    connect(m_Configuration, &Configuration::message, this, &UpdateEngine::message);
    connect(m_Timer, &QTimer::timeout, this, &UpdateEngine::onTimer);
    m_Configuration->readUpdateSettings();
    setUpProxy();
}

UpdateEngine::~UpdateEngine() = default;

void UpdateEngine::setUpProxy()
{
    const QString &text = m_Configuration->m_Proxy;
    if (text.isEmpty()) {
        // Explicitly none: the system's proxy settings are not the user's choice for the updater.
        m_NetworkAccessManager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        return;
    }
    QNetworkProxy proxy;
    if (!parseProxy(text, &proxy)) {
        qWarning() << "Invalid proxy specification" << text;
        const QString errorMessage = QStringLiteral("'%1' is an invalid proxy specification").arg(text);
        // The window connects to this engine only after the constructor returned.
        QTimer::singleShot(0, this, [this, errorMessage] { emit fatalError(errorMessage); });
        return;
    }
    qDebug() << "Using proxy" << proxy.hostName() << proxy.port();
    m_NetworkAccessManager->setProxy(proxy);
}

bool UpdateEngine::initialize()
{
    try {
        CryptoHelper::initialize();
    } catch (const crypt_exception &e) {
        emit fatalError(QString::fromUtf8(e.what()));
        return false;
    }

    int storedVersion = 0;
    QString storedDir;
    QString storedVt3dir;
    QString dir;
    QString vt3dir;
    if (UpdateIniData::get(&storedVersion, nullptr, &storedDir, &storedVt3dir)) {
        qDebug() << "Current version =" << storedVersion << "/ new version =" << m_Configuration->m_VersionNumber;
        if (!isSessionDirectory(storedDir)) {
            // Neither continued (its files could be a user's) nor removed; the new session's record
            // replaces the group.
            qWarning() << "Recorded session directory" << storedDir << "is not a session directory; left alone";
        } else if (m_SessionLock.acquire(storedDir) == SessionLock::Busy) {
            // The other updater may be installing right now: nothing here may touch the session, the
            // state file or the installation.
            emit sessionBusy(QStringLiteral("Another updater is already working on this installation. "
                                            "Wait until it has finished."));
            return false;
        } else if (storedVersion == m_Configuration->m_VersionNumber) {
            qDebug() << "Continuing previous session";
            emit message(QStringLiteral("Previous update session for v. %1 found").arg(storedVersion));
            dir = storedDir;
            vt3dir = storedVt3dir;
        } else {
            qDebug() << "Cleaning up previous session";
            emit message(
                QStringLiteral("Cleanup previous session (v. %1, %2) files...").arg(storedVersion).arg(storedDir));
            emit message(removeSessionDirectory(storedDir) ? QStringLiteral("Ok")
                                                           : QStringLiteral("Failed to remove directory"));
            UpdateIniData::removeSession(UpdateIniData::fileName());
            m_SessionLock.release();
        }
    }

    const bool newSession = dir.isEmpty();
    if (!m_Configuration->initalizeStart(dir, vt3dir)) {
        m_SessionLock.release();
        return false;
    }

    // A new session's directory is recorded before it is created: a crash in between leaves a record
    // naming no directory, which the next start replaces, where the other order would leave a directory
    // that nothing names and nothing ever removes.
    for (;;) {
        qDebug() << "initialize"
                 << "modifying update.ini" << m_Configuration->m_ClientUpdate;
        if (!UpdateIniData::modify(m_Configuration->m_VersionNumber, m_Configuration->m_TempDir,
                                   m_Configuration->m_InstallDir, m_Configuration->m_ClientType)) {
            qDebug() << "Failed to write to update.ini";
            m_SessionLock.release();
            emit error(QStringLiteral(
                "Failed to write update.ini. The updater does not seem to have the required write permissions."));
            return false;
        }
        if (!newSession)
            break;
        bool taken = false;
        if (m_Configuration->createTempDir(&taken)) {
            // Just made, so no one else uses it yet: locked before anything goes into it.
            m_SessionLock.acquire(m_Configuration->m_TempDir);
            break;
        }
        // Taken since it was chosen, by another installation's updater: record the next free one.
        if (!taken || !m_Configuration->chooseTempDir())
            return false;
    }
    m_State = POST_INIT;
    return true;
}

bool UpdateEngine::startUpdate()
{
    qDebug() << "Starting update";
    m_MainTask = createMainTask();
    connect(m_MainTask, &TaskSpecification::error, this, &UpdateEngine::error);
    connect(m_MainTask, &TaskSpecification::updateProgress, this, &UpdateEngine::updateProgress);
    connect(m_MainTask, &TaskSpecification::message, this, &UpdateEngine::message);
    connect(m_MainTask, &TaskSpecification::finished, this, &UpdateEngine::onTaskFinished);
    connect(m_MainTask, &TaskSpecification::canceled, this, &UpdateEngine::onTaskCanceled);
    m_State = RUNNING;
    m_Timer->start(pollIntervalMs);
    m_MainTask->execute();
    return true;
}

TaskSpecification *UpdateEngine::createMainTask()
{
    return new MainTaskSpecification(m_NetworkAccessManager, m_Configuration, this, 1.0);
}

bool UpdateEngine::isSessionActive() const
{
    return m_State == POST_INIT || m_State == RUNNING;
}

void UpdateEngine::resetAfterCancel()
{
    m_State = PRE_INIT;
    releaseMainTask();
    m_SessionLock.release();
}

void UpdateEngine::releaseSessionLock()
{
    m_SessionLock.release();
}

void UpdateEngine::cancelUpdate()
{
    if (m_State == RUNNING && m_MainTask)
        m_MainTask->cancel();
}

void UpdateEngine::onTimer()
{
    if (m_State != RUNNING || !m_MainTask)
        return;
    quint64 done = 0;
    quint64 total = 0;
    quint64 speed = 0;
    bool downloading = false;
    // Also the clock of the downloads' stall detection: every call advances their idle counters.
    m_MainTask->getDownloadStatus(done, total, speed, downloading);
    emit downloadProgress(done, total, speed, downloading);
}

void UpdateEngine::onTaskFinished()
{
    m_Timer->stop();
    cleanup();
    m_State = FINISHED;
    emit message(QStringLiteral("Update successfully finished"));
    releaseMainTask();
    emit downloadProgress(0, 0, 0, false);
    emit updateFinished();
}

void UpdateEngine::onTaskCanceled()
{
    m_Timer->stop();
    m_State = CANCELED;
    // A failed task adds nothing here: its error has already been relayed.
    if (m_MainTask && m_MainTask->taskState() == TASK_CANCELED)
        emit message(QStringLiteral("User aborted update"));
    releaseMainTask();
    emit downloadProgress(0, 0, 0, false);
    emit updateCanceled();
}

void UpdateEngine::cleanup()
{
    qDebug() << "cleanup";
    if (!m_Configuration->m_ClientUpdate) {
        // The session stays recorded in the installation's update.ini until step two has succeeded,
        // so that a start of the installed updater after an interrupted step two continues it.
        qDebug() << "Session stays recorded for step two in" << UpdateIniData::fileName();
        return;
    }
    qDebug() << "Removing temporary files";
    emit message(QStringLiteral("Remove temporary files..."));
    QString dir;
    if (UpdateIniData::get(nullptr, nullptr, &dir, nullptr)) {
        if (isSessionDirectory(dir))
            removeSessionDirectory(dir);
        else
            qWarning() << "Recorded session directory" << dir << "is not a session directory; left alone";
        UpdateIniData::removeSession(UpdateIniData::fileName());
    }
    // Step one left the session recorded in the installation too.
    UpdateIniData::removeSession(m_Configuration->m_InstallDir + QStringLiteral("/update.ini"));
    emit message(QStringLiteral("Temporary files removed."));
}

void UpdateEngine::releaseMainTask()
{
    if (!m_MainTask)
        return;
    disconnect(m_MainTask, nullptr, this, nullptr);
    m_MainTask->deleteLater();
    m_MainTask = nullptr;
}

bool UpdateEngine::isSessionDirectory(const QString &dir)
{
    const QString clean = QDir::cleanPath(dir);
    if (!QFileInfo(clean).fileName().startsWith(QLatin1String("vantorel_temp_")))
        return false;
    struct stat st;
    // lstat: a link under our name may point anywhere.
    if (::lstat(QFile::encodeName(clean).constData(), &st) != 0)
        return false;
    // Nobody else may add entries either: a link swapped in for a subdirectory while we empty it
    // would have us delete what it points to.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool UpdateEngine::removeSessionDirectory(const QString &dir)
{
    removeDirectoryContents(dir);
    const QFileInfo info(QDir::cleanPath(dir));
    QDir parent = info.dir();
    const bool removed = parent.rmdir(info.fileName());
    if (!removed)
        qWarning() << "Failed to remove directory" << dir;
    return removed;
}

void UpdateEngine::removeDirectoryContents(const QString &dir)
{
    const QDir directory(dir);
    const QDir::Filters common = QDir::Hidden | QDir::System | QDir::NoSymLinks | QDir::NoDotAndDotDot;
    const QStringList files = directory.entryList(QDir::Files | common);
    for (const QString &name : files)
        QFile::remove(directory.filePath(name));
    const QStringList subdirectories = directory.entryList(QDir::Dirs | common);
    for (const QString &name : subdirectories) {
        const QString path = directory.filePath(name);
        removeDirectoryContents(path);
        directory.rmdir(name);
    }
}

void UpdateEngine::removeQt4Files(const QString &dir)
{
    static const char *const names[] = {"libQtCore.so.4", "libQtGui.so.4", "libQtNetwork.so.4", "libQtSql.so.4"};
    const QDir directory(dir);
    for (const char *name : names) {
        const QString path = directory.absoluteFilePath(QLatin1String(name));
        if (QFileInfo::exists(path)) {
            qDebug() << "Remove Qt4 file:" << path;
            QFile::remove(path);
        }
    }
}

void UpdateEngine::removeOldFiles(const QString &dir)
{
    static const char *const names[] = {
        "update",         "libQtCore.so.4",  "libQtGui.so.4",  "libQtNetwork.so.4",
        "libQtSql.so.4",  "libQt5Core.so.5", "libQt5Gui.so.5", "libQt5Network.so.5",
        "libQt5Sql.so.5", "libqgif.so",      "libqjpeg.so",    "libqtaccessiblewidgets.so",
        "libsqlite.so"};
    const QDir directory(dir);
    for (const char *name : names) {
        const QString path = directory.absoluteFilePath(QStringLiteral("_old_") + QLatin1String(name));
        if (QFileInfo::exists(path))
            qDebug() << "Remove old file:" << path;
        // Also a dangling link, which QFileInfo::exists does not see; unlinking never touches a target.
        QFile::remove(path);
    }
}

void UpdateEngine::removeLeftovers(const QString &dir)
{
    removeQt4Files(dir);
    removeOldFiles(dir);
    for (const char *subdirectory : {"/old", "/imageformats", "/accessible", "/sqldrivers"})
        removeOldFiles(dir + QLatin1String(subdirectory));
    // rmdir refuses a directory that is not empty, and a link.
    QDir(dir).rmdir(QStringLiteral("old"));
    qDebug() << "Removing old files done";
}
