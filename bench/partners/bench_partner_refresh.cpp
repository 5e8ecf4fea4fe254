// How long a partner's blocklist change takes to reach the partners screen's summaries: a rule
// is inserted in the stand-in as the watched person, travels the realtime channel to the
// realtime service, moves its rules counter, waits out the view model's pause and is read back
// by a full summary load. Prints each round and how far past the pause the last one arrived.
//   build/bench/partners/bench_partner_refresh [rounds] [pause in ms]
#include <StandInPeople.h>

#include <Partners/PartnersViewModel.h>
#include <RealtimeService.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>

using namespace quelmo;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    const int pauseMs = argc > 2 ? std::max(0, atoi(argv[2])) : 2000;

    StandInPeople standIn;
    if (!standIn.isReady()) {
        std::fprintf(stderr, "stand-in: %s\n", qPrintable(standIn.error()));
        return 1;
    }
    const TestPerson watched = standIn.signUp(QStringLiteral("Watched"));
    const TestPerson partner = standIn.signUp(QStringLiteral("Partner"));
    standIn.link(partner, watched);
    watched.addDevice(QStringLiteral("Mac"), true);

    RealtimeService realtime({partner.client.get()});
    PartnersViewModel viewModel({partner.client.get(), partner.defaults.get(), &realtime});
    viewModel.setRefreshDelay(std::chrono::milliseconds(pauseMs));
    QCoro::waitFor(realtime.subscribeToPartnerRules({watched.userId}));
    QCoro::waitFor(viewModel.loadPartnerships());
    QCoro::waitFor(viewModel.loadSummaries());
    viewModel.observeRealtime();
    const QUuid id = viewModel.partnerships().first().partnership.id;
    // The observation's own first load runs out before the rounds start.
    waitUntil([] { return false; }, pauseMs + 300);

    QList<qint64> overPause;
    for (int round = 0; round < rounds; ++round) {
        const qint64 before = viewModel.partnerSummaries().value(id).activeRuleCount;
        QElapsedTimer timer;
        timer.start();
        watched.insert(QStringLiteral("custom_rules"),
                       Json{{"user_id", watched.userId.toStdString()}, {"domain", "r" + std::to_string(round) + ".example"}});
        if (!waitUntil([&] { return viewModel.partnerSummaries().value(id).activeRuleCount == before + 1; }, pauseMs + 10000)) {
            std::fprintf(stderr, "round %d: the change never arrived\n", round + 1);
            return 1;
        }
        const qint64 elapsed = timer.elapsed();
        overPause.append(elapsed - pauseMs);
        std::printf("round %2d: %5lld ms (pause %d ms, %+lld ms)\n", round + 1, elapsed, pauseMs, elapsed - pauseMs);
    }
    std::sort(overPause.begin(), overPause.end());
    const qint64 median = overPause[overPause.size() / 2];
    const qint64 worst = overPause.last();
    std::printf("past the pause: median %lld ms, worst %lld ms; within pause + 100 ms: %s\n", median, worst,
                worst <= 100 ? "yes" : "no");
    return 0;
}
