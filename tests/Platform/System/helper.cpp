// The other process of the system tests: observes or posts notifications, or runs a provider
// host, writing one line per event to stdout.
#include <NotifyCenter.h>
#include <ProviderHost.h>
#include <SystemConfigStore.h>

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

using namespace quelmo;

namespace {

void say(const char* line)
{
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class PrintingProvider : public Provider {
public:
    QCoro::Task<QString> start() override
    {
        say("started");
        co_return QString();
    }
    QCoro::Task<> stop(int reason) override
    {
        say(QByteArray("stop " + QByteArray::number(reason)).constData());
        co_return;
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString mode = args.value(0);

    if (mode == QLatin1String("post") && args.size() == 3) {
        NotifyCenter::postTo(args.at(1), args.at(2));
        return 0;
    }
    if (mode == QLatin1String("observe") && args.size() == 4) {
        NotifyCenter center(args.at(1));
        int remaining = args.at(3).toInt();
        if (center.observe(args.at(2), &app, [&] {
                say("got");
                if (--remaining == 0)
                    QCoreApplication::quit();
            }) < 0)
            return 2;
        say("ready");
        return app.exec();
    }
    if (mode == QLatin1String("host") && args.size() == 2) {
        SystemConfigStore store(args.at(1));
        PrintingProvider provider;
        ProviderHost host(store, SystemConfigKind::DNSProxy, provider);
        host.run();
        return app.exec();
    }
    std::fputs("usage: helper post <dir> <name> | observe <dir> <name> <count> | host <dir>\n", stderr);
    return 64;
}
