// What the application's state source says of each daemon, read as the application reads it (the
// daemon's state file, and the service manager for a daemon that is gone): one line each,
//     <unit> <status> <reason>
// with status "none" when the daemon has written no state.
//   provider_state [STATE_DIR]
#include <ProviderStateSource.h>

#include <QCoreApplication>

#include <QCoroTask>

#include <cstdio>

using namespace quelmo;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const QString directory = arguments.size() > 1 ? arguments.at(1) : defaultProviderStateDirectory();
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
