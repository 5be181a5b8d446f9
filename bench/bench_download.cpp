// Downloads one file with DownloadTaskSpecification, the way the updater does (with the digest check
// when a digest is given), and prints the time. Used by bench/download_bench.sh beside curl of the URL.
//   bench_download BASE_URL VERSION SERVER_PATH TARGET [EXPECTED_SIZE [SHA512]]
#include "benchtask.h"
#include "configuration.h"
#include "downloadtaskspecification.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 5) {
        std::fprintf(stderr, "usage: bench_download BASE_URL VERSION SERVER_PATH TARGET [EXPECTED_SIZE [SHA512]]\n");
        return 2;
    }
    Configuration::downloadBaseUrl = args.at(1).endsWith('/') ? args.at(1) : args.at(1) + '/';
    const qint64 expected = args.size() > 5 ? args.at(5).toLongLong() : -1;

    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    DownloadTaskSpecification task(&manager, args.at(3), args.at(2).toInt(), args.at(4), expected, nullptr, 1);
    if (args.size() > 6)
        task.setExpectedSha512(args.at(6));
    double seconds = 0;
    const int rc = BenchTask::run(app, task, seconds);
    const qint64 bytes = QFileInfo(args.at(4)).size();
    std::printf("%.3f %lld\n", seconds, static_cast<long long>(bytes));
    return rc;
}
