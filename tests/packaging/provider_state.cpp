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
        const std::optional<ProviderState> state = QCoro::waitFor(readProviderState(providerStateFile(directory, kind), unit, units));
        std::printf("%s %s %s\n", qPrintable(unit), state ? qPrintable(ProviderState::statusName(state->status)) : "none",
                    state ? qPrintable(state->reason) : "");
    }
    return 0;
}
