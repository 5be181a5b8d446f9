/*
 * Checks that a UrlClickLabel hands its address to QDesktopServices once per click. An https
 * handler routed to UrlRecorder catches the URL in place of a browser, and a later move and a lone
 * release must leave the count at one.
 */
#include "urlclicklabel.h"

#include "widgettestmain.h"

#include <QDesktopServices>
#include <QUrl>
#include <QtTest>

// Receives what the desktop services would hand to the browser.
class UrlRecorder : public QObject {
    Q_OBJECT

public:
    // Each URL handed to open is appended, in call order.
    QList<QUrl> opened;

public slots:
    void open(const QUrl &url) { opened << url; }
};

class TestUrlClickLabel : public QObject {
    Q_OBJECT

private slots:
    void pressOpensTheAddress();

private:
    UrlRecorder m_Browser;
};

void TestUrlClickLabel::pressOpensTheAddress()
{
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &m_Browser, "open");
    UrlClickLabel label;
    label.setUrl(QStringLiteral("https://www.vantorel.example/"));
    QTest::mouseClick(&label, Qt::LeftButton);
    QCOMPARE(m_Browser.opened, QList<QUrl>{QUrl(QStringLiteral("https://www.vantorel.example/"))});
    // Other mouse events do nothing.
    QTest::mouseMove(&label);
    QTest::mouseRelease(&label, Qt::LeftButton);
    QCOMPARE(m_Browser.opened.size(), 1);
    // Removes the handler so it does not outlive m_Browser's test.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

VT3_WIDGET_TEST_MAIN(TestUrlClickLabel)
#include "tst_urlclicklabel.moc"
