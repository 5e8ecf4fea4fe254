// The other process of the system tests: observes or posts notifications, or runs a provider
// host, writing one line per event to stdout.
#include <NotifyCenter.h>
#include <PathMonitor.h>
#include <ProviderHost.h>
#include <SystemConfigStore.h>

#include <QCoreApplication>
#include <QProcess>
#include <QSocketNotifier>
#include <QTextStream>

#include <cstdio>
#include <sched.h>
#include <unistd.h>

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

    // Run as another local user, as the app does next to a root daemon.
    if (const QByteArray uid = qgetenv("QUELMO_HELPER_UID"); !uid.isEmpty()) {
        if (::setgid(gid_t(uid.toUInt())) != 0 || ::setuid(uid_t(uid.toUInt())) != 0)
            return 77;
    }

    if (mode == QLatin1String("post") && (args.size() == 3 || args.size() == 4)) {
        // As many posts as asked, back to back: a flood.
        for (int i = args.value(3, QStringLiteral("1")).toInt(); i > 0; --i)
            NotifyCenter::postTo(args.at(1), args.at(2));
        return 0;
    }
    if (mode == QLatin1String("observe") && (args.size() == 4 || args.size() == 5)) {
        NotifyCenter center(args.at(1));
        // As the daemons do for the user at the console.
        if (args.size() == 5)
            center.setAdmittedUser(args.at(4).toUInt());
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
    if (mode == QLatin1String("netns-path")) {
        // A network of its own, changed by the commands the test writes to stdin.
        if (::unshare(CLONE_NEWNET) != 0)
            return 77;
        PathMonitor monitor;
        QObject::connect(&monitor, &PathMonitor::pathChanged, [](const PathMonitor::Path& path) {
            const QString line = (path.status == PathMonitor::Status::Satisfied ? QStringLiteral("satisfied ")
                                                                                   : QStringLiteral("unsatisfied "))
                + path.interfaces.join(QLatin1Char(','));
            say(line.trimmed().toUtf8().constData());
        });
        if (!monitor.start())
            return 3;
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, [&] {
            char line[512];
            const ssize_t n = ::read(STDIN_FILENO, line, sizeof line - 1);
            if (n <= 0) {
                QCoreApplication::quit();
                return;
            }
            for (const QByteArray& command : QByteArray(line, n).split('\n')) {
                QStringList words = QProcess::splitCommand(QString::fromUtf8(command));
                if (!words.isEmpty())
                    QProcess::execute(words.takeFirst(), words);
            }
        });
        return app.exec();
    }
    std::fputs("usage: helper post <dir> <name> [count] | observe <dir> <name> <count> [admitted uid] | host <dir> | netns-path\n", stderr);
    return 64;
}
