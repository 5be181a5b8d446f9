/*
 * Keeps the first requested exit code in file-scope state and passes it again on every request, so
 * each later request still ends the loop with that first code.
 */
#include "programexit.h"

#include <QCoreApplication>
#include <QDebug>

namespace {
bool s_Requested = false;
int s_Code = 0;
} // namespace

void ProgramExit::request(int code)
{
    if (!s_Requested) {
        s_Requested = true;
        s_Code = code;
        // The request lasts until the loop it ends has returned from exec().
        static const QMetaObject::Connection ended =
            QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] { s_Requested = false; });
        Q_UNUSED(ended)
    } else if (code != s_Code) {
        qDebug() << "ProgramExit: already ending with" << s_Code << "- keeping it over" << code;
    }
    QCoreApplication::exit(s_Code);
}

bool ProgramExit::isRequested()
{
    return s_Requested;
}
