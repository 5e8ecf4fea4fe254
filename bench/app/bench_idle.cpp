// Idle cost of the application's Home screen under Xvfb: the CPU the real program spends over
// 30 s on a set-up Home whose only motion is the mascot, beside a bare Qt Quick window of the same
// size running the same float (3.5 s, every frame) in the same run, and then with the window
// hidden to the tray. Goals: Home at most 1.0x the bare window; hidden at most 0.5 % of a core.
//
// Run it on a display with a tray host's session bus, e.g. (one command line):
//   xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp"
//     dbus-run-session --config-file=tests/QuelmoMac/App/tray/session-bus.conf --
//     build/bench/app/bench_idle [seconds]
// The machine's load average is printed before and after: measure while it is low.
// Everything it starts (stand-in, tray watcher, set-up, windows) runs in a process group of its
// own that is ended however the bench ends, so a failure leaves nothing behind for the wrappers'
// Xvfb and bus to outlive.
#include <ProcessStats.h>
#include <StandInProcess.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTimer>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using quelmo::test::cpuSeconds;

namespace {

// The bare window: what a Qt Quick window costs for the float alone.
const char* kBareWindow = R"(
import QtQuick
Rectangle {
    width: 800; height: 560
    color: "#FFFFFF"
    Rectangle {
        id: ghost
        x: 340; width: 120; height: 120; radius: 60
        color: "#2B5E49"
        SequentialAnimation on y {
            loops: Animation.Infinite
            NumberAnimation { from: 223.75; to: 216.25; duration: 1750; easing.type: Easing.InOutQuad }
            NumberAnimation { from: 216.25; to: 223.75; duration: 1750; easing.type: Easing.InOutQuad }
        }
    }
}
)";

int runBareWindow(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QQuickView view;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Bare.qml"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    file.write(kBareWindow);
    file.close();
    view.setSource(QUrl::fromLocalFile(path));
    view.resize(800, 560);
    view.show();
    return app.exec();
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll().split(' ').mid(0, 3).join(' '));
}

// Waits with the event loop running, so the stand-in's output keeps being read.
void sleepFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Percent of one core the process used over `seconds`.
double measure(qint64 pid, int seconds)
{
    const double before = cpuSeconds(pid);
    sleepFor(seconds * 1000);
    const double after = cpuSeconds(pid);
    if (before < 0 || after < 0)
        return -1;
    return 100.0 * (after - before) / seconds;
}

// A window can go away between listing it and asking about it (the application replaces its
// windows while it starts): the request then fails and the window is skipped, instead of Xlib's
// default handler ending the bench.
int skipXError(Display*, XErrorEvent*)
{
    return 0;
}

int displayLost(Display*)
{
    std::fprintf(stderr, "the X display went away\n");
    std::exit(1);
}

// The top-level windows of a process on the display, by _NET_WM_PID.
QList<Window> windowsOf(Display* display, qint64 pid)
{
    QList<Window> found;
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    if (pidAtom == None)
        return found;
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return found;
    for (unsigned int i = 0; i < count; ++i) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &left, &data)
                == Success
            && data) {
            if (items == 1 && qint64(*reinterpret_cast<unsigned long*>(data)) == pid)
                found << children[i];
            XFree(data);
        }
    }
    if (children)
        XFree(children);
    return found;
}

// The process's shown window of `width` (the main window is 800 wide), or 0.
Window shownWindow(Display* display, qint64 pid, int width)
{
    for (Window window : windowsOf(display, pid)) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable && attributes.width == width)
            return window;
    }
    return 0;
}

// Asks the window to close, as a window manager's close button does.
void closeWindow(Display* display, Window window)
{
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

// A picture of the window, to see what was measured.
void savePicture(Display* display, Window window, const QString& path)
{
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes))
        return;
    XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image)
        return;
    QImage picture(attributes.width, attributes.height, QImage::Format_RGB32);
    for (int y = 0; y < attributes.height; ++y)
        for (int x = 0; x < attributes.width; ++x)
            picture.setPixel(x, y, QRgb(XGetPixel(image, x, y)) | 0xFF000000u);
    XDestroyImage(image);
    picture.save(path);
}

QString verdict(double value, double goal, const QString& unit)
{
    if (value <= goal)
        return QStringLiteral("met");
    return QStringLiteral("missed by %1%2").arg(value - goal, 0, 'f', 2).arg(unit);
}

void print(const QString& line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

int runBench(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 30;
    if (seconds <= 0 || qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        print(QStringLiteral("usage: bench_idle [seconds], on an X display and a session bus (see the file's head)"));
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        print(QStringLiteral("cannot open the display"));
        return 2;
    }
    XSetErrorHandler(skipXError);
    XSetIOErrorHandler(displayLost);
    print(QStringLiteral("load average at start: %1").arg(loadAverage()));

    QProcess watcher;
    watcher.start(QStringLiteral(QUELMO_TRAY_WATCHER), {});
    watcher.waitForStarted();

    quelmo::test::StandInProcess standIn;
    if (!standIn.isReady()) {
        print(QStringLiteral("the stand-in did not start: %1").arg(standIn.error()));
        return 1;
    }
    QTemporaryDir home;
    QDir(home.path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(home.filePath(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.insert(QStringLiteral("QUELMO_CONFIG"), standIn.writeConfigFile(home.filePath(QStringLiteral("quelmo.conf"))));
    environment.insert(QStringLiteral("QUELMO_EXTENSION_MANAGER"), QStringLiteral("scripted"));
    // A user of its own: every per-user folder inside `home`.
    environment.insert(QStringLiteral("HOME"), home.path());
    const std::pair<const char*, const char*> folders[] = {{"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                                                            {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "runtime"},
                                                            {"QUELMO_NOTIFY_DIR", "runtime"}};
    for (const auto& [variable, folder] : folders)
        environment.insert(QString::fromLatin1(variable), home.filePath(QString::fromLatin1(folder)));

    // A new user walks through set-up (explainer, guest sign-in, protection) once.
    {
        QProcessEnvironment drive = environment;
        drive.insert(QStringLiteral("QUELMO_TEST_DRIVE"), QStringLiteral("until-ready"));
        QProcess setup;
        setup.setProcessEnvironment(drive);
        setup.start(QStringLiteral(QUELMO_DRIVE_PROGRAM), {});
        if (!setup.waitForFinished(120000) || !setup.readAllStandardOutput().contains("setup-state: ready")) {
            print(QStringLiteral("set-up did not reach the sidebar"));
            return 1;
        }
    }

    // The bare window alone, then the application alone.
    QProcess bare;
    bare.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--bare")});
    bare.waitForStarted();
    sleepFor(3000);
    const double bareCost = measure(bare.processId(), seconds);
    bare.kill();
    bare.waitForFinished();

    QProcess quelmo;
    quelmo.setProcessEnvironment(environment);
    quelmo.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    quelmo.setStandardOutputFile(QProcess::nullDevice());
    quelmo.start(QStringLiteral(QUELMO_APP_PROGRAM), {});
    quelmo.waitForStarted();
    Window window = 0;
    for (int i = 0; i < 300 && !window; ++i, sleepFor(100))
        window = shownWindow(display, quelmo.processId(), 800);
    if (!window) {
        print(QStringLiteral("the application's window did not show"));
        return 1;
    }
    sleepFor(10000); // the session is restored, protection checked, Home loaded
    // Beside the program, in the build folder, not in whatever folder it was started from.
    const QString pictures = QCoreApplication::applicationDirPath();
    savePicture(display, window, pictures + QStringLiteral("/bench_idle-home.png"));
    const double homeCost = measure(quelmo.processId(), seconds);

    closeWindow(display, window);
    for (int i = 0; i < 50 && shownWindow(display, quelmo.processId(), 800); ++i)
        sleepFor(100);
    const bool hidden = !shownWindow(display, quelmo.processId(), 800) && quelmo.state() == QProcess::Running;
    sleepFor(3000);
    const double hiddenCost = hidden ? measure(quelmo.processId(), seconds) : -1;
    quelmo.kill();
    quelmo.waitForFinished();
    watcher.kill();
    watcher.waitForFinished();

    print(QStringLiteral("bare Qt Quick window, same float: %1 % of a core").arg(bareCost, 0, 'f', 2));
    print(QStringLiteral("Home:                             %1 % of a core").arg(homeCost, 0, 'f', 2));
    const double ratio = bareCost > 0 ? homeCost / bareCost : -1;
    print(QStringLiteral("Home / bare window: %1x (goal 1.0x): %2")
              .arg(ratio, 0, 'f', 2)
              .arg(ratio >= 0 ? verdict(ratio, 1.0, QStringLiteral("x")) : QStringLiteral("not measured")));
    if (hidden)
        print(QStringLiteral("hidden to the tray: %1 % of a core (goal 0.5 %): %2")
                  .arg(hiddenCost, 0, 'f', 2)
                  .arg(verdict(hiddenCost, 0.5, QStringLiteral(" %"))));
    else
        print(QStringLiteral("hidden to the tray: not measured (the window did not hide; is a tray host running?)"));
    print(QStringLiteral("picture of the measured Home: %1/bench_idle-home.png").arg(pictures));
    print(QStringLiteral("load average at end: %1").arg(loadAverage()));
    XCloseDisplay(display);
    return 0;
}

pid_t benchGroup = 0;

void forwardSignal(int signal)
{
    if (benchGroup > 0)
        kill(-benchGroup, signal);
}

// True once no process of the group is left.
bool groupEnded(pid_t group)
{
    return kill(-group, 0) != 0 && errno == ESRCH;
}

// Runs the bench in a child leading a process group of its own; when the child ends, whether it
// returned, crashed or was killed, every process left in the group is stopped too.
int superviseBench(int argc, char** argv)
{
    const pid_t child = fork();
    if (child < 0)
        return runBench(argc, argv);
    if (child == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        std::exit(runBench(argc, argv));
    }
    setpgid(child, child);
    benchGroup = child;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal, forwardSignal);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    kill(-child, SIGTERM);
    for (int i = 0; i < 50 && !groupEnded(child); ++i)
        usleep(100 * 1000);
    if (!groupEnded(child)) {
        kill(-child, SIGKILL);
        std::fprintf(stderr, "helpers that ignored SIGTERM were killed\n");
    }
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "the bench ended by signal %d\n", WTERMSIG(status));
        return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && QByteArray(argv[1]) == "--bare")
        return runBareWindow(argc, argv);
    return superviseBench(argc, argv);
}
