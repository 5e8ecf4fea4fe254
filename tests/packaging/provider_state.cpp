// What the application's state source says of each daemon, read as the application reads it (the
// daemon's state file, and the service manager for a daemon that is gone): one line each,
//     <unit> <status> <reason>
// with status "none" when the daemon has written no state. With --watch, the application's own
// watchers follow both daemons, each looking again every RECHECK seconds (the application's 5 by
// default) besides when a file changes, and every change is a line, until the program is ended:
//     <seconds since the epoch> <unit> <status> <fallback: 0|1> <reason>
//   provider_state [STATE_DIR]
//   provider_state --watch [RECHECK] [STATE_DIR]
#include <ProviderStateSource.h>

#include <QCoreApplication>
#include <QDateTime>

#include <QCoroTask>

#include <cstdio>

using namespace quelmo;

namespace {

int watch(const QStringList& arguments)
{
    const double recheck = arguments.value(0, QStringLiteral("5")).toDouble();
    const QString directory = arguments.size() > 1 ? arguments.at(1) : defaultProviderStateDirectory();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (const SystemConfigKind kind : {SystemConfigKind::DNSProxy, SystemConfigKind::ContentFilter}) {
        const QString unit = providerUnitName(kind);
        auto* watcher = new ProviderStateWatcher(providerStateFile(directory, kind), std::chrono::milliseconds(qint64(recheck * 1000)),
                                                 QCoreApplication::instance(), unit);
        const auto print = [watcher, unit] {
            const std::optional<ProviderState>& state = watcher->state();
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            std::printf("%lld.%03lld %s %s %d %s\n", now / 1000, now % 1000, qPrintable(unit),
                        state ? qPrintable(ProviderState::statusName(state->status)) : "none", state && state->fallback ? 1 : 0,
                        state ? qPrintable(state->reason) : "");
        };
        QObject::connect(watcher, &ProviderStateWatcher::stateChanged, watcher, print);
        print();
    }
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments.value(0) == QLatin1String("--watch"))
        return watch(arguments.mid(1));
    const QString directory = arguments.isEmpty() ? defaultProviderStateDirectory() : arguments.at(0);
    UnitStatusReader units;
    for (const SystemConfigKind kind : {SystemConfigKind::DNSProxy, SystemConfigKind::ContentFilter}) {
        const QString unit = providerUnitName(kind);
        // What systemd says of the unit, on standard error, for a row that fails.
        const std::optional<UnitStatus> status = QCoro::waitFor(units.status(unit));
        std::fprintf(stderr, "%s: %s\n", qPrintable(unit),
                     status ? qPrintable(QStringLiteral("%1/%2 result %3 main %4 restarts %5")
                                             .arg(status->activeState, status->subState, status->result)
                                             .arg(status->mainPid)
                                             .arg(status->restarts))
                            : "no word from systemd");
        const std::optional<ProviderState> state = QCoro::waitFor(readProviderState(providerStateFile(directory, kind), unit, units));
        std::printf("%s %s %s\n", qPrintable(unit), state ? qPrintable(ProviderState::statusName(state->status)) : "none",
                    state ? qPrintable(state->reason) : "");
    }
    return 0;
}
