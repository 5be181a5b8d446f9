#ifndef WIDGETTESTMAIN_H
#define WIDGETTESTMAIN_H

// main() for a QtTest of widgets that runs without a display.

#include <QApplication>
#include <QtTest>

// Qt 5.15's offscreen platform plugin leaves its screen behind at exit, which LeakSanitizer reports
// against the test; the minimal platform is just as headless and tidies up after itself. A
// "-platform offscreen" argument still wins (for real fonts in a screenshot).
#define VT3_WIDGET_TEST_MAIN(TestObject)                                                                               \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        qputenv("QT_QPA_PLATFORM", "minimal");                                                                         \
        QApplication app(argc, argv);                                                                                  \
        TestObject test;                                                                                               \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }

#endif // WIDGETTESTMAIN_H
