// What a blind user hears: the installed Orca runs beside the main window (orca/OrcaWindow.qml)
// over the stand-in's demo user and the application's own protection managers, on the test's own X display and session bus, and the window is
// walked by key alone (XTEST events through xdotool, as a keyboard would send them). Each row of
// the table is judged on what Orca spoke, read from its debug log ("SPEECH OUTPUT" lines), never
// on the accessibility tree. A row: the screen it starts on, then steps: Tab until Orca names a
// control, a key, typed text, and the words Orca must then speak (once).
#include <AppQml.h>
#include <ContentFilterManager.h>
#include <DNSProxyManager.h>
#include <ProviderState.h>
#include <StandInPeople.h>
#include <SystemConfigStore.h>

#include <QAccessible>
#include <QFile>
#include <QProcess>
#include <QQmlApplicationEngine>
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
    // The sidebar's section the window shows at first ("Blocklist"), or "" for the sign-in
    // screen; the keys walk from there.
    const char* start;
    QList<Step> steps;
};

const QList<Row>& rows()
{
    static const QList<Row> table = {
        {"a sheet is a named dialog", "Blocklist",
         {tabTo(QStringLiteral("Block Domain")), key(QStringLiteral("Return")), hear(QStringLiteral("Block a Domain dialog"))}},
        // What appears is spoken, wherever the keyboard is: an error, a refusal, a wait, a success.
        // A field says what was typed into it, not what it asks for.
        {"an error, and the field's typed value", "Blocklist",
         {tabTo(QStringLiteral("Block Domain")), key(QStringLiteral("Return")), hear(QStringLiteral("Block a Domain dialog")),
          type(QStringLiteral("not a domain")), tabTo(QStringLiteral("Block Domain")), key(QStringLiteral("space")),
          hearLast(QStringLiteral("“not a domain” is not a domain name. Enter one such as example.com.")),
          backTo(QStringLiteral("Domain to block")), hear(QStringLiteral("not a domain"))}},
        // A success is said once: not again when its page is shown again.
        {"a blocked domain, said once", "Blocklist",
         {tabTo(QStringLiteral("Block Domain")), key(QStringLiteral("Return")), hear(QStringLiteral("Block a Domain dialog")),
          type(QStringLiteral("example.net")), tabTo(QStringLiteral("Block Domain")), key(QStringLiteral("space")),
          hearLast(QStringLiteral("Blocked example.net.")), backTo(QStringLiteral("Partners")), key(QStringLiteral("Return")),
          silent(QStringLiteral("example.net")), key(QStringLiteral("Up")), key(QStringLiteral("Return")),
          silent(QStringLiteral("example.net"))}},
        {"a wrong code", "Partners",
         {tabTo(QStringLiteral("Accept an Invite Code")), key(QStringLiteral("Return")), hear(QStringLiteral("Accept invite dialog")),
          type(QStringLiteral("ZZZZZZ")), tabTo(QStringLiteral("Accept Invite")), key(QStringLiteral("space")),
          hearLast(QStringLiteral("Invalid code."))}},
        {"a wait", "",
         {tabTo(QStringLiteral("Continue with Google")), key(QStringLiteral("space")), hearLast(QStringLiteral("Waiting for sign-in..."))}},
        // A value is the field's own, said as the keyboard comes to it and as it changes; a sheet
        // opens on the choice made.
        {"a time field's value and its change", "Blocklist",
         {tabTo(QStringLiteral("Block Domain")), key(QStringLiteral("Return")), hear(QStringLiteral("Block a Domain dialog")),
          type(QStringLiteral("example.org")), tabTo(QStringLiteral("Block Domain")), key(QStringLiteral("space")),
          hear(QStringLiteral("Blocked example.org.")), tabTo(QStringLiteral("Schedule for example.org")), key(QStringLiteral("Return")),
          hear(QStringLiteral("example.org dialog")), key(QStringLiteral("Right")),
          tabTo(QStringLiteral("From")), hear(QStringLiteral("From 09:00 spin button")), key(QStringLiteral("Up")), hearLast(QStringLiteral("10:00")),
          // Saved as scheduled, the sheet opens again on SCHEDULED.
          backTo(QStringLiteral("WEEKDAYS")), key(QStringLiteral("space")), tabTo(QStringLiteral("SAVE SCHEDULE")),
          key(QStringLiteral("space")), hear(QStringLiteral("Schedule for example.org")), key(QStringLiteral("Return")),
          hear(QStringLiteral("example.org dialog")), hear(QStringLiteral("SCHEDULED")), silent(QStringLiteral("not selected"))}},
        // A page opened is named by its title, with the control that takes the keyboard.
        {"a partner's page title", "Partners",
         {tabTo(QStringLiteral("Maya Chen (you monitor)")), key(QStringLiteral("Return")), hear(QStringLiteral("Maya Chen panel")),
          hearLast(QStringLiteral("Back push button"))}},
        // A segmented choice is one Tab stop whose arrows move the selection.
        {"a choice moved by arrows", "Settings",
         {tabTo(QStringLiteral("system")), key(QStringLiteral("Right")), hear(QStringLiteral("light.")),
          hearLast(QStringLiteral("selected radio button"))}},
        {"the invite code field is editable", "Partners",
         {tabTo(QStringLiteral("Accept an Invite Code")), key(QStringLiteral("Return")), hear(QStringLiteral("Accept invite dialog")),
          hear(QStringLiteral("Partner's invite code text"))}},
        {"the sidebar's current section", "Blocklist",
         {tabTo(QStringLiteral("Partners")), key(QStringLiteral("Return")), hear(QStringLiteral("Partners, current section page tab"))}},
        // Protection lost and regained is said with its reason as the daemon reports it, wherever
        // the keyboard is.
        {"protection's state heard on Home", "Home",
         {daemon(QStringLiteral("stopped:the DNS proxy stopped")),
          hear(QStringLiteral("Unprotected. DNS protection is not running: the DNS proxy stopped")),
          daemon(QStringLiteral("serving")), hearLast(QStringLiteral("Protected"))}},
    };
    return table;
}

// The words of one "SPEECH OUTPUT" line: between its quotes, before the voice Orca names.
const QRegularExpression speechLine(QStringLiteral("SPEECH OUTPUT: '(.*)'(?: voice=\\S+)? ?(?:\\{.*\\})?$"));

} // namespace

class OrcaSpeech : public QObject
{
    Q_OBJECT

    std::unique_ptr<StandInPeople> m_standIn;
    QTemporaryDir m_dir;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow* m_window = nullptr;
    QString m_stateDir;
    QProcess m_orca;
    QFile m_log;
    QByteArray m_partial;
    // Everything Orca spoke, in order.
    QStringList m_heard;
    // Where the last key's speech begins.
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

        m_standIn = std::make_unique<StandInPeople>();
        QVERIFY2(m_standIn->isReady(), qPrintable(m_standIn->error()));
        m_standIn->signInTheDemoUser(m_dir.path());
        protectTheMachine();

        startOrca();

        m_engine = std::make_unique<QQmlApplicationEngine>();
        prepareAppEngine(*m_engine);
        m_engine->load(QUrl::fromLocalFile(QStringLiteral(QUELMO_ORCA_WINDOW)));
        QVERIFY(!m_engine->rootObjects().isEmpty());
        m_window = qobject_cast<QQuickWindow*>(m_engine->rootObjects().constFirst());
        QVERIFY(m_window);
        QVERIFY(QTest::qWaitForWindowExposed(m_window, 20000));
        m_window->installEventFilter(this);
        // No window manager here: the keyboard's focus is given to the window as one would.
        QVERIFY(runTool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(m_window->winId())}));
        QVERIFY2(listenUntil([&] { return countSince(0, QStringLiteral("Quelmo frame")) > 0; }, 30000),
                 qPrintable(m_heard.join(QLatin1Char('\n'))));
    }

    void cleanupTestCase()
    {
        if (m_orca.state() != QProcess::NotRunning) {
            ::kill(-pid_t(m_orca.processId()), SIGKILL);
            m_orca.waitForFinished(5000);
        }
        m_engine.reset();
        m_standIn.reset();
    }

    void speech_data()
    {
        QTest::addColumn<int>("index");
        for (qsizetype i = 0; i < rows().size(); ++i)
            QTest::newRow(rows()[i].name) << int(i);
    }

    void speech()
    {
        QFETCH(int, index);
        const Row& row = rows()[index];
        // Protected again, whatever a row before left.
        reportProxyDaemon(QStringLiteral("serving"));
        QTRY_COMPARE_WITH_TIMEOUT(DNSProxyManager::shared().protectionStatus(), QStringLiteral("protected"), 20000);
        QMetaObject::invokeMethod(m_window, "restart", Q_ARG(QVariant, QString::fromUtf8(row.start)));
        // What the new screen says first is not the row's.
        listenUntilIdle(1500, 60000);
        const qsizetype rowStart = m_heard.size();
        m_mark = rowStart;
        const auto spoken = [&] {
            return QStringLiteral("\nOrca spoke:\n  ") + heardSince(rowStart).join(QStringLiteral("\n  "))
                + QStringLiteral("\n(Orca's log: %1)").arg(logPath());
        };

        for (const Step& step : row.steps) {
            switch (step.kind) {
            case Step::TabTo:
            case Step::BackTo: {
                bool reached = false;
                for (int i = 0; i < 25 && !reached; ++i) {
                    const QQuickItem* before = m_window->activeFocusItem();
                    const int keys = m_keysReceived;
                    QVERIFY(press(step.kind == Step::TabTo ? QStringLiteral("Tab") : QStringLiteral("shift+Tab")));
                    // Orca, busy with the window's events, may pass a key on and speak a focus
                    // seconds late: the next Tab waits until the window has this one and Orca has
                    // spoken what it focused (a Tab that moves nowhere says nothing).
                    QVERIFY2(listenUntil([&] { return m_keysReceived > keys; }, 60000), "Tab never reached the window");
                    if (listenUntil([&] { return m_window->activeFocusItem() != before; }, 2000)) {
                        const QString name = focusedName();
                        listenUntil([&] { return name.isEmpty() ? m_heard.size() > m_mark : countSince(m_mark, name) > 0; }, 20000);
                    }
                    listenUntilQuiet(300, 3000);
                    // The control Tab reached is the one named, and Orca said so (words of the page
                    // around it that name another control do not count).
                    reached = focusedName().contains(step.what) && countSince(m_mark, step.what) > 0;
                }
                QVERIFY2(reached, qPrintable(QStringLiteral("Tab never reached “%1”").arg(step.what) + spoken()));
                break;
            }
            case Step::Key:
                QVERIFY(press(step.what));
                break;
            case Step::Type:
                m_mark = m_heard.size();
                QVERIFY(runTool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"), step.what}));
                break;
            case Step::Hear:
            case Step::HearLast: {
                const bool heard = listenUntil([&] { return countSince(m_mark, step.what) > 0; }, 20000);
                QVERIFY2(heard, qPrintable(QStringLiteral("not spoken: “%1”").arg(step.what) + spoken()));
                // Once: a word said again would be heard again.
                listenUntilQuiet(1500, 10000);
                QVERIFY2(countSince(m_mark, step.what) == 1,
                         qPrintable(QStringLiteral("spoken more than once: “%1”").arg(step.what) + spoken()));
                if (step.kind == Step::HearLast)
                    QVERIFY2(m_heard.constLast().contains(step.what),
                             qPrintable(QStringLiteral("cut short: “%1”").arg(step.what) + spoken()));
                break;
            }
            case Step::Silent:
                listenUntilIdle(1500, 20000);
                listenUntilQuiet(2000, 10000);
                QVERIFY2(countSince(m_mark, step.what) == 0, qPrintable(QStringLiteral("spoken: “%1”").arg(step.what) + spoken()));
                break;
            case Step::Daemon:
                m_mark = m_heard.size();
                reportProxyDaemon(step.what);
                break;
            }
        }
    }
};

QTEST_MAIN(OrcaSpeech)

#include "tst_orca.moc"
