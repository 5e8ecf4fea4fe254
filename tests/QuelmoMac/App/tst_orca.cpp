// What a blind user hears: the installed Orca runs beside the application's own main window (the
// window `scripts/run` shows: the application object with its services, its protection managers
// fed by the daemons' state files this test writes) over the stand-in's demo user, on the test's
// own X display and session bus, and the window is walked by key alone (XTEST events through
// xdotool, as a keyboard would send them). Each row of the table is judged on what Orca spoke,
// read from its debug log ("SPEECH OUTPUT" lines), never on the accessibility tree. A row: the
// sidebar section it goes to through the window, then steps: Tab until Orca names a control, a
// key, typed text, and the words Orca must then speak (once). Every row opens the window anew,
// as a launch does. The table is run in parts (QUELMO_ORCA_PART), each its own ctest test with
// its own display, bus, stand-in and Orca, so that they run side by side.
#include <ApplicationService.h>
#include <ContentFilterManager.h>
#include <DNSProxyManager.h>
#include <ExtensionManager.h>
#include <MacAppDelegate.h>
#include <ProviderState.h>
#include <QuelmoMacApp.h>
#include <StandInPeople.h>
#include <SystemConfigStore.h>
#include <SystemExtensionActivator.h>
#include <UserDefaults.h>

#include <QAccessible>
#include <QApplication>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

using namespace quelmo;

namespace {

struct Step {
    enum Kind { TabTo, BackTo, Key, Type, Hear, HearLast, Silent, Daemon };
    Kind kind;
    QString what;
};

// Tab until Orca speaks `name` as the focused control's (25 Tabs at most).
[[maybe_unused]] Step tabTo(const QString& name) { return {Step::TabTo, name}; }
// The same with Shift+Tab.
[[maybe_unused]] Step backTo(const QString& name) { return {Step::BackTo, name}; }
// One key as xdotool names it: "Return", "space", "Escape", "shift+Tab".
[[maybe_unused]] Step key(const QString& name) { return {Step::Key, name}; }
// Typed text; "%code" stands for the invite code of the person the test signed up.
[[maybe_unused]] Step type(const QString& text) { return {Step::Type, text}; }
// Orca speaks `words` once, after the step before, wherever the focus is.
[[maybe_unused]] Step hear(const QString& words) { return {Step::Hear, words}; }
// As `hear`, and nothing is spoken after them: a message that no focus cuts short (speech said
// later interrupts it).
[[maybe_unused]] Step hearLast(const QString& words) { return {Step::HearLast, words}; }
// Orca says nothing with `words` after the step before, once it has gone quiet.
[[maybe_unused]] Step silent(const QString& words) { return {Step::Silent, words}; }
// The DNS proxy daemon reports "serving", or "stopped:why", as the daemon writes its state file.
[[maybe_unused]] Step daemon(const QString& state) { return {Step::Daemon, state}; }

struct Row {
    const char* name;
    // The part of the table it runs in (QUELMO_ORCA_PART).
    int part;
    // The sidebar's section the row goes to from Home, through the window's sidebar ("Blocklist"),
    // "Home" to stay there, or "" for the sign-in screen (signed out before the window opens).
    const char* start;
    QList<Step> steps;
};

const QList<Row>& rows()
{
    static const QList<Row> table = {
        {"a sheet is a named dialog", 1, "Blocklist",
         {tabTo(QStringLiteral("Block Domain")), key(QStringLiteral("Return")), hear(QStringLiteral("Block a Domain dialog"))}},
        // What appears is spoken, wherever the keyboard is: an error, a refusal, a wait, a success.
        // A field says what was typed into it, not what it asks for.
        {"an error, and the field's typed value", 1, "Blocklist",
         {tabTo(QStringLiteral("Block Domain")), key(QStringLiteral("Return")), hear(QStringLiteral("Block a Domain dialog")),
          type(QStringLiteral("not a domain")), tabTo(QStringLiteral("Block Domain")), key(QStringLiteral("space")),
          hearLast(QStringLiteral("“not a domain” is not a domain name. Enter one such as example.com.")),
          backTo(QStringLiteral("Domain to block")), hear(QStringLiteral("not a domain"))}},
        // Typed, left and come back to: the field says what it holds, not its example.
        {"a field's typed value", 1, "Blocklist",
         {tabTo(QStringLiteral("Block Domain")), key(QStringLiteral("Return")), hear(QStringLiteral("Block a Domain dialog")),
          type(QStringLiteral("typed.example")), tabTo(QStringLiteral("Cancel")), backTo(QStringLiteral("Domain to block")),
          hear(QStringLiteral("typed.example")), silent(QStringLiteral("example.com"))}},
        // A success is said once: not again when its page is shown again.
        {"a blocked domain, said once", 1, "Blocklist",
         {tabTo(QStringLiteral("Block Domain")), key(QStringLiteral("Return")), hear(QStringLiteral("Block a Domain dialog")),
          type(QStringLiteral("example.net")), tabTo(QStringLiteral("Block Domain")), key(QStringLiteral("space")),
          hearLast(QStringLiteral("Blocked example.net.")), backTo(QStringLiteral("Partners")), key(QStringLiteral("Return")),
          silent(QStringLiteral("example.net")), key(QStringLiteral("Up")), key(QStringLiteral("Return")),
          silent(QStringLiteral("example.net"))}},
        // A value is the field's own, said as the keyboard comes to it and as it changes; a sheet
        // opens on the choice made.
        {"a time field's value and its change", 2, "Blocklist",
         {tabTo(QStringLiteral("Block Domain")), key(QStringLiteral("Return")), hear(QStringLiteral("Block a Domain dialog")),
          type(QStringLiteral("example.org")), tabTo(QStringLiteral("Block Domain")), key(QStringLiteral("space")),
          hear(QStringLiteral("Blocked example.org.")), tabTo(QStringLiteral("Schedule for example.org")), key(QStringLiteral("Return")),
          hear(QStringLiteral("example.org dialog")), key(QStringLiteral("Right")),
          tabTo(QStringLiteral("From")), hear(QStringLiteral("From 09:00 spin button")), key(QStringLiteral("Up")), hearLast(QStringLiteral("10:00")),
          // Saved as scheduled, the sheet opens again on SCHEDULED.
          backTo(QStringLiteral("WEEKDAYS")), key(QStringLiteral("space")), tabTo(QStringLiteral("SAVE SCHEDULE")),
          key(QStringLiteral("space")), hear(QStringLiteral("Schedule for example.org")), key(QStringLiteral("Return")),
          hear(QStringLiteral("example.org dialog")), hear(QStringLiteral("SCHEDULED")), silent(QStringLiteral("not selected"))}},
        // A service's chip shows its change by its looks only: both ways are said.
        {"an unblocked service", 2, "Blocklist",
         {tabTo(QStringLiteral("Block Service")), key(QStringLiteral("Return")), hear(QStringLiteral("Services dialog")),
          tabTo(QStringLiteral("Block Facebook")), key(QStringLiteral("space")), hear(QStringLiteral("Blocked Facebook.")),
          key(QStringLiteral("space")), hear(QStringLiteral("Unblocked Facebook."))}},
        {"a wait", 2, "",
         {tabTo(QStringLiteral("Continue with Google")), key(QStringLiteral("space")), hearLast(QStringLiteral("Waiting for sign-in..."))}},
        {"a wrong code", 3, "Partners",
         {tabTo(QStringLiteral("Accept an Invite Code")), key(QStringLiteral("Return")), hear(QStringLiteral("Accept invite dialog")),
          type(QStringLiteral("ZZZZZZ")), tabTo(QStringLiteral("Accept Invite")), key(QStringLiteral("space")),
          hearLast(QStringLiteral("Invalid code."))}},
        // A page opened is named by its title, with the control that takes the keyboard, and
        // nothing after it (no message without words).
        {"a partner's page title", 3, "Partners",
         {tabTo(QStringLiteral("Maya Chen (you monitor)")), key(QStringLiteral("Return")), hear(QStringLiteral("Maya Chen panel")),
          hearLast(QStringLiteral("Back push button")), silent(QStringLiteral("notification"))}},
        {"the invite code field is editable", 3, "Partners",
         {tabTo(QStringLiteral("Accept an Invite Code")), key(QStringLiteral("Return")), hear(QStringLiteral("Accept invite dialog")),
          hear(QStringLiteral("Partner's invite code text"))}},
        // A partner added is said once: not again on coming back from a partner's page.
        {"a partner added, said once", 3, "Partners",
         {tabTo(QStringLiteral("Accept an Invite Code")), key(QStringLiteral("Return")), hear(QStringLiteral("Accept invite dialog")),
          type(QStringLiteral("%code")), tabTo(QStringLiteral("Accept Invite")), key(QStringLiteral("space")),
          hear(QStringLiteral("Added Riley Stone as a partner.")), tabTo(QStringLiteral("Maya Chen (you monitor)")),
          key(QStringLiteral("Return")), hear(QStringLiteral("Maya Chen panel")), key(QStringLiteral("Escape")),
          silent(QStringLiteral("Added Riley Stone"))}},
        // A segmented choice is one Tab stop whose arrows move the selection.
        {"a choice moved by arrows", 4, "Settings",
         {tabTo(QStringLiteral("system")), key(QStringLiteral("Right")), hear(QStringLiteral("light.")),
          hearLast(QStringLiteral("selected radio button"))}},
        // Return on a section's row says it once, each section.
        {"the sidebar's current section", 4, "Blocklist",
         {tabTo(QStringLiteral("Partners")), key(QStringLiteral("Return")), hear(QStringLiteral("Partners, current section page tab")),
          tabTo(QStringLiteral("Filters")), key(QStringLiteral("Return")), hear(QStringLiteral("Filters, current section page tab")),
          tabTo(QStringLiteral("Settings")), key(QStringLiteral("Return")), hear(QStringLiteral("Settings, current section page tab"))}},
        // Protection lost and regained is said with its reason as the daemon reports it, wherever
        // the keyboard is.
        {"protection's state heard on Home", 4, "Home",
         {daemon(QStringLiteral("stopped:the DNS proxy stopped")),
          hear(QStringLiteral("Unprotected. DNS protection is not running: the DNS proxy stopped")),
          daemon(QStringLiteral("serving")), hearLast(QStringLiteral("Protected"))}},
    };
    return table;
}

// Orca names a notification before its words: alone, it is a message said without any.
bool isBareNotification(const QString& spoken)
{
    const QString words = spoken.trimmed();
    return words == QLatin1String("notification") || words == QLatin1String("notification.");
}

// The words of one "SPEECH OUTPUT" line: between its quotes, before the voice Orca names.
const QRegularExpression speechLine(QStringLiteral("SPEECH OUTPUT: '(.*)'(?: voice=\\S+)? ?(?:\\{.*\\})?$"));

} // namespace

class OrcaSpeech : public QObject
{
    Q_OBJECT

    std::unique_ptr<StandInPeople> m_standIn;
    // Someone whose invite code a row types.
    std::optional<TestPerson> m_invitee;
    QTemporaryDir m_dir;
    // The daemons' activation as `scripts/run` has it: both complete at once.
    ScriptedExtensionManager m_extensions;
    std::unique_ptr<MacAppDelegate> m_delegate;
    // The application of the row under way, started anew for each row.
    std::unique_ptr<QuelmoMacApp> m_app;
    QPointer<QQuickWindow> m_window;
    bool m_signedOut = false;
    QString m_stateDir;
    QProcess m_orca;
    QFile m_log;
    QByteArray m_partial;
    // Everything Orca spoke, in order.
    QStringList m_heard;
    // Where the row under way and the last key's speech begin.
    qsizetype m_rowStart = 0;
    qsizetype m_mark = 0;
    // Key presses the window has received: the screen reader holds each key until it has seen
    // it, so a key reaches the window late while it is busy.
    int m_keysReceived = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_window && event->type() == QEvent::KeyPress)
            ++m_keysReceived;
        return QObject::eventFilter(watched, event);
    }

private:

    // Reads what Orca logged since the last call.
    void readLog()
    {
        m_partial += m_log.readAll();
        qsizetype end;
        while ((end = m_partial.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(m_partial.left(end));
            m_partial.remove(0, end + 1);
            const QRegularExpressionMatch match = speechLine.match(line);
            if (match.hasMatch())
                m_heard << match.captured(1);
        }
    }

    // Runs the event loop until `done` holds; false after `ms`.
    bool listenUntil(const std::function<bool()>& done, int ms)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            readLog();
            if (done())
                return true;
            if (timer.elapsed() > ms)
                return false;
            QTest::qWait(25);
        }
    }

    // Until `measure` has not changed for `stillMs` (at most `ms` in all).
    void listenUntilStill(const std::function<qint64()>& measure, int stillMs, int ms)
    {
        QElapsedTimer still;
        still.start();
        qint64 last = measure();
        listenUntil([&] {
            if (const qint64 now = measure(); now != last) {
                last = now;
                still.restart();
            }
            return still.elapsed() >= stillMs;
        }, ms);
    }
    // Until Orca has logged nothing for `idleMs`, having worked through what the window sent it;
    // it can be seconds behind on a busy machine while saying nothing.
    void listenUntilIdle(int idleMs, int ms) { listenUntilStill([&] { return m_log.size(); }, idleMs, ms); }
    // Until Orca has said nothing for `quietMs`.
    void listenUntilQuiet(int quietMs, int ms) { listenUntilStill([&] { return qint64(m_heard.size()); }, quietMs, ms); }

    // The accessible name of the control with the keyboard's focus (what Orca names it by).
    QString focusedName() const
    {
        QQuickItem* item = m_window->activeFocusItem();
        QAccessibleInterface* accessible = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
        return accessible ? accessible->text(QAccessible::Name) : QString();
    }

    // What the daemon of `kind` reports, as it writes its state file: "serving" or "stopped:why".
    void reportDaemon(SystemConfigKind kind, const QString& state)
    {
        using S = ProviderState::Status;
        const bool serving = state == QLatin1String("serving");
        ProviderState report{serving ? S::Serving : S::Stopped, serving ? QString() : state.section(QLatin1Char(':'), 1), 0,
                             QDateTime::currentDateTimeUtc()};
        report.writtenBy(QCoreApplication::applicationPid());
        QSaveFile file(providerStateFile(m_stateDir, kind));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(report.toJson());
        QVERIFY(file.commit());
    }
    void reportProxyDaemon(const QString& state) { reportDaemon(SystemConfigKind::DNSProxy, state); }

    // The window's protection managers are the application's own, over this test's folders:
    // both configurations switched on, as setup leaves them, and both daemons serving.
    void protectTheMachine()
    {
        m_stateDir = m_dir.filePath(QStringLiteral("state"));
        QVERIFY(QDir().mkpath(m_stateDir));
        QFile config(qEnvironmentVariable("QUELMO_CONFIG"));
        QVERIFY(config.open(QIODevice::Append));
        config.write("\nproviderStateDir=" + QFile::encodeName(m_stateDir) + "\n");
        config.close();
        SystemConfigStore store(SystemConfigStore::defaultDirectory());
        SystemConfiguration proxy;
        proxy.enabled = true;
        proxy.providerBundleIdentifier = QString::fromLatin1(DNSProxyManager::providerBundleIdentifier);
        proxy.serverAddress = QString::fromLatin1(DNSProxyManager::serverAddress);
        QCOMPARE(store.saveNow(SystemConfigKind::DNSProxy, proxy), QString());
        SystemConfiguration filter;
        filter.enabled = true;
        filter.filterSockets = true;
        QCOMPARE(store.saveNow(SystemConfigKind::ContentFilter, filter), QString());
        reportDaemon(SystemConfigKind::DNSProxy, QStringLiteral("serving"));
        reportDaemon(SystemConfigKind::ContentFilter, QStringLiteral("serving"));
        DNSProxyManager& manager = DNSProxyManager::shared();
        QCOMPARE(QCoro::waitFor(manager.checkStatus()), QString());
        QCOMPARE(QCoro::waitFor(ContentFilterManager::shared().checkStatus()), QString());
        QTRY_COMPARE_WITH_TIMEOUT(manager.protectionStatus(), QStringLiteral("protected"), 20000);
    }

    // This machine as setup leaves it: a device of the user's and the filtering resolver's
    // client id (onboarding is complete while it is held).
    void registerTheDevice(const QString& userId)
    {
        const BackendResult device = QCoro::waitFor(BackendClient::shared()
                                                        .from(QStringLiteral("devices"))
                                                        .insert(Json{{"user_id", userId.toLower().toStdString()},
                                                                     {"device_name", "Jordan's laptop"}, {"platform", "macos"},
                                                                     {"tunnel_connected", true}, {"notifications_enabled", true}})
                                                        .select()
                                                        .single()
                                                        .execute());
        QVERIFY2(device.ok(), qPrintable(device.error));
        SharedDefaults::shared().setString(QStringLiteral("device_id"), uuidText(QUuid(textOf(device.json, "id"))));
        SharedDefaults::shared().setString(QStringLiteral("agh_client_id"), QStringLiteral("orca-test-machine"));
    }

    static QQuickItem* findItem(QQuickItem* item, const QString& name)
    {
        if (item->objectName() == name)
            return item;
        for (QQuickItem* child : item->childItems())
            if (QQuickItem* found = findItem(child, name))
                return found;
        return nullptr;
    }

    // The name of the screen the window's stage shows ("screen-Home", "screen-signIn").
    QString screenShown() const
    {
        const auto* content = m_window ? findItem(m_window->contentItem(), QStringLiteral("content")) : nullptr;
        const auto* screen = content ? content->property("item").value<QObject*>() : nullptr;
        return screen ? screen->objectName() : QString();
    }

    // Starts the application as a launch does and waits until its window shows `screen` with
    // the keyboard, and Orca has named the window.
    void openWindow(const QString& screen)
    {
        const qsizetype submitted = m_extensions.submitted().size();
        const qsizetype heard = m_heard.size();
        m_app = std::make_unique<QuelmoMacApp>(m_delegate.get());
        QVERIFY(m_app->start());
        m_window = m_app->mainWindow();
        QVERIFY(m_window);
        m_window->installEventFilter(this);
        QVERIFY(QTest::qWaitForWindowExposed(m_window, 20000));
        // Signed in, the launch activates the daemons before the main view shows.
        const bool signedIn = screen != QLatin1String("screen-signIn");
        QVERIFY2(listenUntil([&] {
                     return screenShown() == screen
                         && (!signedIn || (m_extensions.submitted().size() >= submitted + 2 && SystemExtensionActivator::shared().isActivated()));
                 }, 60000),
                 qPrintable(QStringLiteral("the window shows “%1”, not “%2”").arg(screenShown(), screen)));
        // No window manager here: the keyboard's focus is given to the window as one would.
        QVERIFY(runTool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(m_window->winId())}));
        // Orca names the window ("Quelmo frame.", "frame." before its title came, or its title
        // alone), seconds late while it works through the events of a new window.
        QVERIFY2(listenUntil([&] { return countSince(heard, QStringLiteral("frame")) > 0 || heardSince(heard).contains(QStringLiteral("Quelmo")); },
                             90000),
                 qPrintable(heardSince(heard).join(QLatin1Char('\n'))));
        // What the new window says first is not the row's.
        listenUntilIdle(1500, 60000);
        QCOMPARE(screenShown(), screen);
    }

    // Goes to `section` as a person would: Shift+Tab to its row in the sidebar, then Return.
    void goThroughTheSidebar(const QString& section)
    {
        const QString row = QStringLiteral("nav-") + section;
        tabUntil(true, [&] { return m_window->activeFocusItem() && m_window->activeFocusItem()->objectName() == row; },
                 QStringLiteral("the sidebar's %1").arg(section));
        if (QTest::currentTestFailed())
            return;
        QVERIFY(press(QStringLiteral("Return")));
        QVERIFY2(listenUntil([&] { return screenShown() == QStringLiteral("screen-") + section; }, 20000),
                 qPrintable(QStringLiteral("the window shows “%1”").arg(screenShown())));
        listenUntilIdle(1500, 60000);
    }

    QStringList heardSince(qsizetype from) const { return m_heard.mid(from); }
    QString logPath() const { return m_log.fileName(); }
    qsizetype countSince(qsizetype from, const QString& words) const
    {
        qsizetype found = 0;
        for (qsizetype i = from; i < m_heard.size(); ++i)
            found += m_heard[i].contains(words) ? 1 : 0;
        return found;
    }

    // An X client program (xdotool) on the test's display; the window goes on drawing meanwhile.
    bool runTool(const QStringList& arguments)
    {
        QProcess tool;
        tool.start(QStringLiteral("xdotool"), arguments);
        if (!tool.waitForStarted(10000))
            return false;
        if (!listenUntil([&] { return tool.state() == QProcess::NotRunning; }, 20000))
            return false;
        return tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    }
    bool press(const QString& keys)
    {
        m_mark = m_heard.size();
        return runTool({QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("60"), keys});
    }

    void startOrca()
    {
        const QString prefs = m_dir.filePath(QStringLiteral("orca"));
        QDir().mkpath(prefs);
        // Kept in the test's own cache folder after the run, to read after a failure.
        const QString logPath = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)).filePath(QStringLiteral("orca-speech.log"));
        QDir().mkpath(QFileInfo(logPath).path());
        QFile(logPath).open(QIODevice::WriteOnly);
        m_log.setFileName(logPath);
        QVERIFY(m_log.open(QIODevice::ReadOnly));
        // Its own process group: stopped whole with what it started, whatever state it is in;
        // and it ends with the test, even one killed for hanging.
        m_orca.setChildProcessModifier([] {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        });
        m_orca.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_orca.setStandardOutputFile(QProcess::nullDevice());
        // No braille display and no key echo: the log holds what a listener hears of the window.
        // Without a speech synthesizer Orca still logs every utterance.
        m_orca.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(QUELMO_ORCA_BESIDE), QStringLiteral("--disable"), QStringLiteral("braille"),
                      QStringLiteral("--disable"), QStringLiteral("key-echo"), QStringLiteral("--user-prefs"), prefs,
                      QStringLiteral("--debug-file"), logPath});
        QVERIFY(m_orca.waitForStarted(10000));
        QVERIFY2(listenUntil([&] { return m_heard.contains(QStringLiteral("Screen reader on.")); }, 60000),
                 "Orca did not start");
    }

    // Tab (Shift+Tab when `back`) until `reached` holds, 25 keys at most.
    void tabUntil(bool back, const std::function<bool()>& reached, const QString& what)
    {
        for (int i = 0; i < 25; ++i) {
            const QQuickItem* before = m_window->activeFocusItem();
            const int keys = m_keysReceived;
            QVERIFY(press(back ? QStringLiteral("shift+Tab") : QStringLiteral("Tab")));
            // Orca, busy with the window's events, may pass a key on and speak a focus seconds
            // late: the next Tab waits until the window has this one and Orca has spoken what it
            // focused (a Tab that moves nowhere says nothing).
            QVERIFY2(listenUntil([&] { return m_keysReceived > keys; }, 60000), "Tab never reached the window");
            if (listenUntil([&] { return m_window->activeFocusItem() != before; }, 2000)) {
                const QString name = focusedName();
                listenUntil([&] { return name.isEmpty() ? m_heard.size() > m_mark : countSince(m_mark, name) > 0; }, 20000);
            }
            listenUntilQuiet(300, 3000);
            if (reached())
                return;
        }
        QFAIL(qPrintable(QStringLiteral("Tab never reached “%1”").arg(what) + spokenSince(m_rowStart)));
    }

    QString spokenSince(qsizetype from) const
    {
        return QStringLiteral("\nOrca spoke:\n  ") + heardSince(from).join(QStringLiteral("\n  "))
            + QStringLiteral("\n(Orca's log: %1)").arg(logPath());
    }

private slots:
    void initTestCase()
    {
        for (const char* program : {"/usr/bin/orca", "/usr/bin/python3"})
            if (!QFile::exists(QString::fromLatin1(program)))
                QSKIP("Orca is not installed (scripts/install-deps)");
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
            QSKIP("xdotool is not installed (scripts/install-deps)");
        if (QGuiApplication::platformName() != QLatin1String("xcb") || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("needs an X display and a session bus of its own (run by ctest under xvfb-run and dbus-run-session)");
        QVERIFY(m_dir.isValid());

        // Named as the program names itself: Orca names the application by it.
        QApplication::setApplicationName(QStringLiteral("quelmo"));
        QApplication::setApplicationDisplayName(QStringLiteral("Quelmo"));
        QApplication::setDesktopFileName(ApplicationService::serviceName);
        for (const char* identifier :
             {SystemExtensionActivator::dnsProxyIdentifier, SystemExtensionActivator::contentFilterIdentifier})
            m_extensions.script(QString::fromLatin1(identifier), {ScriptedExtensionManager::Outcome::completed()});
        ExtensionManager::setShared(&m_extensions);
        // A browser that takes the sign-in page and says nothing, as one already running does.
        const QString bin = m_dir.filePath(QStringLiteral("bin"));
        QVERIFY(QDir().mkpath(bin));
        QFile opener(bin + QStringLiteral("/xdg-open"));
        QVERIFY(opener.open(QIODevice::WriteOnly));
        opener.write("#!/bin/sh\nexit 0\n");
        opener.close();
        opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", QFile::encodeName(bin) + ':' + qgetenv("PATH"));
        qunsetenv("BROWSER");

        m_standIn = std::make_unique<StandInPeople>();
        QVERIFY2(m_standIn->isReady(), qPrintable(m_standIn->error()));
        const Json me = m_standIn->signInTheDemoUser(m_dir.path());
        m_invitee.emplace(m_standIn->signUp(QStringLiteral("Riley Stone")));
        registerTheDevice(textOf(me, "id"));
        if (QTest::currentTestFailed())
            return;
        UserDefaults::standard().setValue(QStringLiteral("hasSeenIntro"), true);
        protectTheMachine();
        if (QTest::currentTestFailed())
            return;
        m_delegate = std::make_unique<MacAppDelegate>(MacAppDelegate::processServices());
        m_delegate->applicationDidFinishLaunching(nullptr);

        startOrca();
    }

    void cleanupTestCase()
    {
        if (m_orca.state() != QProcess::NotRunning) {
            ::kill(-pid_t(m_orca.processId()), SIGKILL);
            m_orca.waitForFinished(5000);
        }
        m_app.reset();
        m_delegate.reset();
        m_invitee.reset();
        m_standIn.reset();
    }

    void speech_data()
    {
        QTest::addColumn<int>("index");
        const int part = qEnvironmentVariableIntValue("QUELMO_ORCA_PART");
        for (qsizetype i = 0; i < rows().size(); ++i)
            if (part == 0 || rows()[i].part == part)
                QTest::newRow(rows()[i].name) << int(i);
    }

    void speech()
    {
        QFETCH(int, index);
        const Row& row = rows()[index];
        const QString start = QString::fromUtf8(row.start);
        // Protected, in the appearance the desktop has, whatever a row before left.
        reportProxyDaemon(QStringLiteral("serving"));
        QTRY_COMPARE_WITH_TIMEOUT(DNSProxyManager::shared().protectionStatus(), QStringLiteral("protected"), 20000);
        UserDefaults::standard().setValue(QStringLiteral("macAppearance"), QStringLiteral("system"));
        if (start.isEmpty()) {
            m_signedOut = true;
            QCOMPARE(QCoro::waitFor(BackendClient::shared().auth().signOut()), QString());
        }
        m_rowStart = m_heard.size();
        openWindow(start.isEmpty() ? QStringLiteral("screen-signIn") : QStringLiteral("screen-Home"));
        if (QTest::currentTestFailed())
            return;
        if (!start.isEmpty() && start != QLatin1String("Home")) {
            goThroughTheSidebar(start);
            if (QTest::currentTestFailed())
                return;
        }
        const qsizetype rowStart = m_heard.size();
        m_mark = rowStart;

        for (const Step& step : row.steps) {
            switch (step.kind) {
            case Step::TabTo:
            case Step::BackTo:
                // The control Tab reached is the one named, and Orca said so (words of the page
                // around it that name another control do not count).
                tabUntil(step.kind == Step::BackTo,
                         [&] { return focusedName().contains(step.what) && countSince(m_mark, step.what) > 0; }, step.what);
                if (QTest::currentTestFailed())
                    return;
                break;
            case Step::Key:
                QVERIFY(press(step.what));
                break;
            case Step::Type:
                m_mark = m_heard.size();
                QVERIFY(runTool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"),
                                 QString(step.what).replace(QStringLiteral("%code"), m_invitee->code)}));
                break;
            case Step::Hear:
            case Step::HearLast: {
                const bool heard = listenUntil([&] { return countSince(m_mark, step.what) > 0; }, 20000);
                QVERIFY2(heard, qPrintable(QStringLiteral("not spoken: “%1”").arg(step.what) + spokenSince(rowStart)));
                // Once: a word said again would be heard again, even seconds later, once Orca has
                // worked through the events the window sent it.
                listenUntilIdle(1500, 30000);
                listenUntilQuiet(1500, 10000);
                QVERIFY2(countSince(m_mark, step.what) == 1,
                         qPrintable(QStringLiteral("spoken more than once: “%1”").arg(step.what) + spokenSince(rowStart)));
                if (step.kind == Step::HearLast)
                    QVERIFY2(m_heard.constLast().contains(step.what),
                             qPrintable(QStringLiteral("cut short: “%1”").arg(step.what) + spokenSince(rowStart)));
                break;
            }
            case Step::Silent:
                listenUntilIdle(1500, 20000);
                listenUntilQuiet(2000, 10000);
                QVERIFY2(countSince(m_mark, step.what) == 0, qPrintable(QStringLiteral("spoken: “%1”").arg(step.what) + spokenSince(rowStart)));
                break;
            case Step::Daemon:
                m_mark = m_heard.size();
                reportProxyDaemon(step.what);
                break;
            }
        }
        // Nowhere in the row, from the launch on, a message without words.
        listenUntilIdle(1500, 20000);
        for (qsizetype i = m_rowStart; i < m_heard.size(); ++i)
            QVERIFY2(!isBareNotification(m_heard[i]), qPrintable(QStringLiteral("a bare notification") + spokenSince(m_rowStart)));
    }

    // The row's window goes as the application ends; a row signed out signs in again.
    void cleanup()
    {
        m_app.reset();
        // What Orca says of the window going is the row's, not the next one's.
        listenUntilIdle(1500, 30000);
        if (std::exchange(m_signedOut, false))
            m_standIn->signInThePageUser();
    }
};

QTEST_MAIN(OrcaSpeech)

#include "tst_orca.moc"
