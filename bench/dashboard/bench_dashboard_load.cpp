// How long the home dashboard's full load takes against the stand-in on this machine, and how
// many table requests it makes: the seeded scenario (Olivia with her two partners in both roles),
// optionally with more people she watches, loaded again and again by one view model. Prints the
// time until her own data is published (the hero and feeds), until everything is (the partner
// cards), and the requests per load.
//   build/bench/dashboard/bench_dashboard_load [loads] [extra watched people]
#include <DashboardScenario.h>

#include <Dashboard/MacDashboardViewModel.h>
#include <RealtimeService.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>

using namespace quelmo;

namespace {

struct Stats {
    QList<double> values;
    void add(double v) { values.append(v); }
    double at(double q) const
    {
        QList<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        return sorted[qsizetype(q * double(sorted.size() - 1) + 0.5)];
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int loads = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    const int extra = argc > 2 ? std::max(0, atoi(argv[2])) : 0;

    StandInPeople standIn;
    if (!standIn.isReady()) {
        std::fprintf(stderr, "stand-in: %s\n", qPrintable(standIn.error()));
        return 1;
    }
    const DashboardScenario scenario(standIn, QDateTime::currentDateTimeUtc());
    for (int i = 0; i < extra; ++i) {
        const TestPerson person = standIn.signUp(QStringLiteral("Watched %1").arg(i + 1));
        const QString mac = DashboardScenario::addDevice(person, "Mac", "macos", true, scenario.ago(60), scenario.ago(86400));
        DashboardScenario::addAlert(person, "tunnel_enabled", scenario.ago(3600), mac);
        standIn.link(scenario.olivia, person);
    }

    RealtimeService realtime({scenario.olivia.client.get()});
    MacDashboardViewModel viewModel({scenario.olivia.client.get(), scenario.olivia.defaults.get(), &realtime, nullptr,
                                     &CalendarContext::current});
    // One load first: connections, the session's token and the channels are set up once.
    QCoro::waitFor(viewModel.loadData());

    Stats core;
    Stats all;
    qsizetype requests = -1;
    for (int round = 0; round < loads; ++round) {
        clearTableRequests(standIn);
        QElapsedTimer timer;
        double coreMs = -1;
        const auto connection = QObject::connect(&viewModel, &MacDashboardViewModel::isLoadingCoreChanged, [&] {
            if (!viewModel.isLoadingCore())
                coreMs = double(timer.nsecsElapsed()) / 1e6;
        });
        timer.start();
        QCoro::waitFor(viewModel.loadData());
        const double allMs = double(timer.nsecsElapsed()) / 1e6;
        QObject::disconnect(connection);
        core.add(coreMs);
        all.add(allMs);
        const qsizetype made = tableRequests(standIn).size();
        if (requests >= 0 && made != requests)
            std::fprintf(stderr, "round %d made %lld requests, not %lld\n", round + 1, qlonglong(made), qlonglong(requests));
        requests = made;
    }
    std::printf("full load of the dashboard: %d loads, %d watched people, %lld table requests per load\n", loads,
                int(viewModel.monitoringDisplays().size()), qlonglong(requests));
    std::printf("  own data published:   median %6.1f ms   p90 %6.1f ms   worst %6.1f ms\n", core.at(0.5), core.at(0.9),
                core.at(1.0));
    std::printf("  everything published: median %6.1f ms   p90 %6.1f ms   worst %6.1f ms\n", all.at(0.5), all.at(0.9),
                all.at(1.0));
    return 0;
}
