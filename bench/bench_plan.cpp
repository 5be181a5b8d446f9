// Makes the install plan of an installation with MakeDownloadReplaceListTaskSpecification, the way
// the updater's planning stage does, and prints the time and the plan's size.
// Used by bench/plan_bench.sh beside sha512sum over the same files.
//   bench_plan INSTALL_DIR TEMP_DIR       (TEMP_DIR holds the client manifest)
#include "benchtask.h"
#include "configuration.h"
#include "makedownloadreplacelisttaskspecification.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: bench_plan INSTALL_DIR TEMP_DIR\n");
        return 2;
    }
    Configuration config;
    config.m_ClientUpdate = 1;
    config.m_InstallDir = args.at(1);
    config.m_TempDir = args.at(2);
    InstallPlan plan;
    MakeDownloadReplaceListTaskSpecification task(&config, &plan, nullptr, 1);
    double seconds = 0;
    const int rc = BenchTask::run(app, task, seconds);
    std::printf("%.3f %d %d\n", seconds, int(plan.replacements.size()), int(plan.downloads.size()));
    return rc;
}
