#include "StandIn.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2];

void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    quelmo::standin::Options options;
    const QString error = options.parse(app.arguments());
    if (!error.isEmpty()) {
        std::fprintf(stderr, "quelmo-standin: %s\n", qPrintable(error));
        return 2;
    }

    // SIGTERM and SIGINT end the event loop, so the temporary data folder is removed.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return 1;
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);

    quelmo::standin::StandIn standIn;
    const QString startError = standIn.start(options);
    if (!startError.isEmpty()) {
        std::fprintf(stderr, "quelmo-standin: %s\n", qPrintable(startError));
        return 1;
    }
    for (const auto& [key, value] : standIn.values())
        std::printf("%s=%s\n", qPrintable(key), qPrintable(value));
    std::printf("READY\n");
    std::fflush(stdout);
    return app.exec();
}
