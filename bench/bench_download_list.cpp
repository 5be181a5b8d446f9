// Downloads a list of planned files with DownloadFileListTaskSpecification, the way the updater's
// download stage does (digests checked, the figures polled once a second), and prints the time.
// Used by bench/download_list_bench.sh beside curl --parallel over the same URLs.
//   bench_download_list BASE_URL VERSION LIST TARGET_DIR STREAMS [--no-digest]
// LIST has one file per line: section, delivered name, SHA-512 and size, separated by tabs.
// --no-digest drops the digests, which leaves the transfers alone to measure.
#include "benchtask.h"
#include "configuration.h"
#include "downloadfilelisttaskspecification.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const bool digests = !args.contains(QStringLiteral("--no-digest"));
    if (args.size() != (digests ? 6 : 7)) {
        std::fprintf(stderr, "usage: bench_download_list BASE_URL VERSION LIST TARGET_DIR STREAMS [--no-digest]\n");
        return 2;
    }
    QFile listFile(args.at(3));
    if (!listFile.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "bench_download_list: cannot read %s\n", qPrintable(args.at(3)));
        return 2;
    }
    DownloadList downloads;
    while (!listFile.atEnd()) {
        const QStringList fields = QString::fromUtf8(listFile.readLine()).trimmed().split(QLatin1Char('\t'));
        if (fields.size() == 4)
            downloads.append(
                {fields.at(0), fields.at(1), digests ? fields.at(2) : QString(), fields.at(3).toULongLong()});
    }

    Configuration::downloadBaseUrl = args.at(1).endsWith('/') ? args.at(1) : args.at(1) + '/';
    Configuration config;
    config.m_VersionNumber = args.at(2).toInt();
    config.m_TempDir = args.at(4);
    config.m_Streams = args.at(5).toInt();

    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    DownloadFileListTaskSpecification task(&downloads, &manager, &config, nullptr, 1);
    double seconds = 0;
    const int rc = BenchTask::run(app, task, seconds);
    std::printf("%.3f %llu\n", seconds, static_cast<unsigned long long>(task.plannedBytes()));
    return rc;
}
