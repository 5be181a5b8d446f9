#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "configuration.h"
#include "messageboxes.h"
#include "programexit.h"
#include "processtools.h"
#include "singleinstancechecker.h"
#include "updateengine.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

// Outside any namespace, as the resource initialiser requires. The images live in the static library,
// whose resource object the linker would otherwise drop.
static void initialiseWindowResources()
{
    Q_INIT_RESOURCE(mainwindow);
}

MainWindow *MainWindow::s_Instance = nullptr;

namespace {
const char *const vendorUrl = "https://www.vantorel.example/";
const int startOtherProgramDelayMs = 1000;

// Guards the "Update cancelled" box against being stacked on one that is still open.
bool s_CancelBoxOpen = false;

// Leaves a new empty file of our own under the name. Whatever lay there goes first (unlinking never
// touches a link's target or another name of the same file) and the file is created exclusively, so
// nothing that another user of the shared directory planted is ever opened: not a link, not a FIFO,
// not a hard link to a file of the user's, not a file of theirs. Where their entry cannot be removed
// (the sticky temporary directory), the exclusive create fails and the notice is not stored.
bool createEmptyFileNoFollow(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    ::unlink(native.constData());
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}
} // namespace

MainWindow::MainWindow(Configuration *configuration, UpdateEngine *engine)
    : QWidget(nullptr), m_Ui(new Ui::MainWindow), m_Configuration(configuration),
      m_Engine(engine ? engine : new UpdateEngine(configuration, this)), m_SingleInstanceChecker(nullptr)
{
    initialiseWindowResources();
    m_Engine->setParent(this);
    s_Instance = this;

    connect(m_Engine, &UpdateEngine::error, this, &MainWindow::onError);
    connect(m_Engine, &UpdateEngine::fatalError, this, &MainWindow::onFatalError);
    connect(m_Engine, &UpdateEngine::updateProgress, this, &MainWindow::onUpdateProgress);
    connect(m_Engine, &UpdateEngine::message, this, &MainWindow::onAppendText);
    connect(m_Engine, &UpdateEngine::updateFinished, this, &MainWindow::onUpdateFinished);
    connect(m_Engine, &UpdateEngine::updateCanceled, this, &MainWindow::onUpdateCanceled);
    connect(m_Engine, &UpdateEngine::downloadProgress, this, &MainWindow::onDownloadProgress);
    connect(m_Engine, &UpdateEngine::sessionBusy, this, &MainWindow::onSessionBusy);

    m_Ui->setupUi(this);
    // Queued: the toggled handling has shown or hidden the text view by the time this runs.
    connect(m_Ui->detailsButton, &QPushButton::clicked, this, &MainWindow::onDetailsClicked, Qt::QueuedConnection);
    m_Ui->banner->setUrl(QLatin1String(vendorUrl));
    m_Ui->vantorelLabel->setUrl(QLatin1String(vendorUrl));
    m_Ui->vantorelLabel->hide();
    m_Ui->outputTextEdit->hide();
    m_Ui->downloadLabel->hide();

    m_SingleInstanceChecker = new SingleInstanceChecker(this);
    connect(m_SingleInstanceChecker, &SingleInstanceChecker::otherInstanceActivate, this,
            &MainWindow::onOtherInstanceActivate);
    connect(m_Configuration, &Configuration::fatalError, this, &MainWindow::onConfigurationFatalError);
    connect(m_Configuration, &Configuration::ready, this, &MainWindow::onStartUpdate);

    centreOnScreen();
}

MainWindow::~MainWindow()
{
    s_Instance = nullptr;
}

void MainWindow::centreOnScreen()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    move(area.width() / 2 - width() / 2, area.height() / 2 - height() / 2);
}

void MainWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The logo is a square as tall as the header text.
    const int side = m_Ui->versionLabel->height();
    m_Ui->vantorelLabel->setMaximumWidth(side);
    m_Ui->vantorelLabel->setMaximumHeight(side);
    m_Ui->vantorelLabel->show();
}

void MainWindow::updateHeaderText()
{
    QString text;
    if (!m_Configuration->m_VersionString.isEmpty()) {
        text += QStringLiteral("<div style=\"font-weight:bold;font-size:large\">") +
                tr("Update to Vantorel %1").arg(m_Configuration->m_VersionString) + QStringLiteral("</div>");
    }
    QString channel;
    switch (m_Configuration->m_Channel) {
    case 0:
        channel = tr("Stable");
        break;
    case 1:
        channel = tr("Beta");
        break;
    case 2:
        channel = tr("Alpha");
        break;
    default:
        break;
    }
    text += QStringLiteral("<div style=\"margin-top:0.2em\">") +
            tr("You are currently on <strong>%1 channel</strong>.").arg(channel) + QStringLiteral("</div>");
    text += QStringLiteral("<div style=\"margin-top:0.2em;font-style:italic\">") +
            (m_Configuration->m_ClientUpdate ? tr("Step two: Updating Vantorel client")
                                             : tr("Step one: Updating updater")) +
            QStringLiteral("</div>");
    m_Ui->versionLabel->setText(text);
}

void MainWindow::onStartUpdate()
{
    qDebug() << "onStartUpdate" << m_Finished << m_Started;
    if (m_Finished || m_Started)
        return;
    if (ProgramExit::isRequested()) {
        qDebug() << "Program is ending, no session started";
        return;
    }
    if (m_Engine->isSessionActive()) {
        qDebug() << "Session already active";
        return;
    }
    if (!m_Configuration->isReady()) {
        qDebug() << "Aborting start update, configuration not yet ready";
        return;
    }
    if (!m_Engine->initialize())
        return;
    qDebug() << "Update engine initialized";
    m_Started = true;
    m_Engine->startUpdate();
}

void MainWindow::onUpdateProgress(qreal doneFrac)
{
    // The bar ignores values outside its range (the pipeline's weights add up to more than 1, so the
    // fraction passes 1 near the end); checked before the conversion so that nothing overflows.
    const qreal scaled = doneFrac * m_Ui->totalProgressBar->maximum();
    if (!(scaled >= m_Ui->totalProgressBar->minimum() && scaled <= m_Ui->totalProgressBar->maximum()))
        return;
    m_Ui->totalProgressBar->setValue(static_cast<int>(scaled));
}

void MainWindow::onDownloadProgress(quint64 downloadDone, quint64 downloadTotal, quint64 speed, bool downloading)
{
    const QString line = m_DownloadFigures.add(downloadDone, downloadTotal, speed, downloading);
    m_Ui->downloadLabel->setText(line);
    m_Ui->downloadLabel->setVisible(!line.isEmpty());
}

void MainWindow::onAppendText(QString text)
{
    // As plain text: a status line may hold a file name with "<" in it.
    QTextEdit *view = m_Ui->outputTextEdit;
    QScrollBar *bar = view->verticalScrollBar();
    const bool followEnd = bar->value() == bar->maximum();
    QTextCursor cursor(view->document());
    cursor.movePosition(QTextCursor::End);
    if (!view->document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(text);
    if (followEnd)
        bar->setValue(bar->maximum());
}

void MainWindow::onError(QString errorMessage)
{
    onAppendText(errorMessage);
    showCritical(QCoreApplication::translate("QObject", "Error"), errorMessage);
}

void MainWindow::onFatalError(QString errorMessage)
{
    showCritical(QCoreApplication::translate("QObject", "Error"), errorMessage);
    ProgramExit::request(2);
}

void MainWindow::onSessionBusy(QString message)
{
    // Like a second start of the same updater, this one ends with 0: the update goes on in the other.
    onAppendText(message);
    showCritical(QCoreApplication::translate("QObject", "Error"), message);
    ProgramExit::request(0);
}

void MainWindow::onConfigurationFatalError(QString errorMessage)
{
    showCritical(QCoreApplication::translate("QObject", "Error"), errorMessage);
    ProgramExit::request(1);
}

void MainWindow::onUpdateFinished()
{
    qDebug() << "onUpdateFinished";
    m_Finished = true;
    if (m_RebootRequested)
        return;
    QTimer::singleShot(startOtherProgramDelayMs, this, [this] {
        // The next program must find the session free, and nothing it starts may inherit it.
        m_Engine->releaseSessionLock();
        if (m_Configuration->m_ClientUpdate == 1) {
            ProcessTools::startVt3Client(m_Configuration->m_InstallDir);
            close();
        } else {
            onStartNewUpdater();
        }
    });
}

void MainWindow::onStartNewUpdater()
{
    qDebug() << "onStartNewUpdater";
    const QStringList arguments{QStringLiteral("--clientupdate"), QStringLiteral("client_linux_amd64"),
                                QString::number(m_Configuration->m_VersionNumber),
                                m_Configuration->m_VersionString.isEmpty() ? QStringLiteral("#")
                                                                           : m_Configuration->m_VersionString};
    ProcessTools::startClientUpdater(m_Configuration->m_TempDir, arguments);
    close();
}

void MainWindow::onUpdateCanceled()
{
    if (m_AbortRequested) {
        ProgramExit::request(0);
        return;
    }
    m_Finished = false;
    m_Engine->resetAfterCancel();
    onAppendText(tr("Update cancelled"));
    m_Ui->totalProgressBar->setValue(0);
    if (s_CancelBoxOpen)
        return;
    s_CancelBoxOpen = true;
    showMessageBox(QMessageBox::Critical, tr("Update"), tr("Update cancelled. Push \"Details\" to check reasons."),
                   QMessageBox::Ok);
    s_CancelBoxOpen = false;
    // Without a screen no one could ever close the window: the box's text has gone to standard error,
    // and the program ends as it would after the user read it and closed the window.
    if (MessageBoxes::isHeadless())
        close();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (!m_Engine->isSessionActive()) {
        event->accept();
        return;
    }
    event->ignore();
    if (m_AbortRequested)
        return;
    const QMessageBox::StandardButton answer =
        showMessageBox(QMessageBox::Question, tr("Question"),
                       tr("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"), QMessageBox::NoButton);
    if (answer == QMessageBox::Yes) {
        m_AbortRequested = true;
        m_Engine->cancelUpdate();
    }
}

void MainWindow::onRebootWithConfirmation()
{
    qDebug() << "onRebootWithConfirmation";
    m_RebootRequested = true;
    const QMessageBox::StandardButton answer =
        showMessageBox(QMessageBox::Question, tr("Confirm reboot"),
                       tr("<p>A computer restart is required to proceed with the client update. If you do not "
                          "reboot now, the Vantorel update will be cancelled.</p><p>Do you want to reboot now?</p>"),
                       QMessageBox::Yes);
    if (answer == QMessageBox::Yes) {
        write_force_update_file(QStringLiteral("vt3_force_update"));
        QApplication::beep();
    } else {
        write_force_update_file(QStringLiteral("vt3_force_update_check"));
    }
    ProgramExit::request(0);
}

void MainWindow::write_force_update_file(const QString &fileName)
{
    const QString path = QDir::tempPath() + QLatin1Char('/') + fileName;
    if (!createEmptyFileNoFollow(path)) {
        const QString text = QStringLiteral("Failed to store force update notice");
        onAppendText(text);
        qWarning() << text << path;
    }
}

void MainWindow::delete_force_update_files()
{
    qDebug() << "delete_force_update_files" << m_Configuration->m_ClientUpdate;
    if (m_Configuration->m_ClientUpdate)
        return;
    // Plain unlinks: a link planted under either name goes, its target stays.
    const QString temp = QDir::tempPath() + QLatin1Char('/');
    QFile::remove(temp + QStringLiteral("vt3_force_update"));
    QFile::remove(temp + QStringLiteral("vt3_force_update_check"));
}

void MainWindow::onDetailsClicked()
{
    if (!m_Ui->outputTextEdit->isVisible())
        return;
    QScrollBar *bar = m_Ui->outputTextEdit->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void MainWindow::onOtherInstanceActivate(QString message)
{
    qDebug() << "otherInstanceActivate" << message;
    if (message != QLatin1String("#"))
        return;
    raise();
    activateWindow();
}

void MainWindow::showCritical(const QString &title, const QString &text)
{
    showMessageBox(QMessageBox::Critical, title, text, QMessageBox::Ok);
}

QMessageBox::StandardButton MainWindow::showMessageBox(QMessageBox::Icon icon, const QString &title,
                                                       const QString &text, QMessageBox::StandardButton defaultButton)
{
    if (icon == QMessageBox::Question)
        return MessageBoxes::question(this, title, text, defaultButton);
    return MessageBoxes::critical(this, title, text);
}
