/*
 * Tests SystemdExtensionManager against a machine built in a temporary folder, and the
 * ScriptedExtensionManager fake. Installation writes programs, units, enable links, masks and an
 * authoriser script, then hands the manager a Layout pointing at them. Recorder turns every
 * activation callback into one text line, so each test checks which answers came, in what order
 * and how many. The manager is expected to answer only from the event loop, to keep polling while
 * approval is pending, and to drop answers whose context object is gone.
 */
#include <ExtensionManager.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace quelmo;
using namespace std::chrono_literals;

namespace {

// These identifiers are the keys of the Layout's extension entries.
const QString dnsProxy = QStringLiteral("com.quelmo.mac.dnsproxy");
const QString contentFilter = QStringLiteral("com.quelmo.mac.contentfilter");

// Every answer as one line, in order.
struct Recorder {
    QStringList lines;
    // The three lambdas fill ActivationCallbacks in member order: needs approval, finished with a
    // result, failed with an error. They capture this, so the Recorder must outlive every request
    // it served.
    ActivationCallbacks callbacks()
    {
        return {
            [this](const QString& id) { lines << id + QStringLiteral(" needsApproval"); },
            [this](const QString& id, int result) { lines << id + QStringLiteral(" finished %1").arg(result); },
            [this](const QString& id, const ExtensionError& e) {
                // Failures read "<id> failed <domain> <code> <description>", and the tests match
                // them by prefix.
                lines << id + QStringLiteral(" failed %1 %2 %3").arg(e.domain).arg(e.code).arg(e.localizedDescription);
            },
        };
    }
};

// A machine's installation in a folder: programs in bin/, units in lib/ and etc/.
struct Installation {
    QTemporaryDir root;
    QString path(const QString& relative) const { return root.filePath(relative); }

    // dnsProxy names its program directly. contentFilter's program is empty, so it is taken from
    // its unit's ExecStart, as the "program from ExecStart" rows show. Units are looked up in etc
    // and lib, and the authoriser is /bin/sh running the script in the folder.
    SystemdExtensionManager::Layout layout() const
    {
        return {{{dnsProxy, "quelmo-dnsproxy.service", path("bin/quelmo-dnsproxy")},
                 {contentFilter, "quelmo-contentfilter.service", {}}},
                {path("etc"), path("lib")},
                20ms,
                {QStringLiteral("/bin/sh"), path("authorise")}};
    }
    // The administrator's side, scripted: what `pkexec systemctl enable --now <units>` would do
    // here, or a refusal with pkexec's exit code. The arguments it got land in authorised.log.
    void scriptAuthoriser(int exitCode) const
    {
        QFile script(path("authorise"));
        script.open(QIODevice::WriteOnly);
        // Every run appends its arguments, the unit names, as one line of authorised.log. On
        // success it links each unit from lib into etc/multi-user.target.wants, the same link that
        // enable() makes.
        QByteArray text = "echo \"$@\" >> '" + path("authorised.log").toUtf8() + "'\n";
        // The else branch writes pkexec's refusal text to stderr and exits with the given code.
        if (exitCode == 0)
            text += "mkdir -p '" + path("etc/multi-user.target.wants").toUtf8() + "'\n"
                    "for unit in \"$@\"; do ln -s '" + path("lib").toUtf8() + "'/$unit '"
                    + path("etc/multi-user.target.wants").toUtf8() + "'/$unit; done\n";
        else
            text += "echo 'Error executing command as another user: Not authorized' >&2\nexit " + QByteArray::number(exitCode) + "\n";
        script.write(text);
    }
    QString authorised() const
    {
        QFile log(path("authorised.log"));
        // An empty string means the authoriser never ran.
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()).trimmed() : QString();
    }
    void installProgram() const
    {
        QDir().mkpath(path("bin"));
        QFile program(path("bin/quelmo-dnsproxy"));
        program.open(QIODevice::WriteOnly);
        // The program is an empty file. Owner read and execute are what make it count as
        // installed.
        program.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    }
    void installUnit() const
    {
        QDir().mkpath(path("lib"));
        QFile unit(path("lib/quelmo-dnsproxy.service"));
        // An empty unit file is enough for dnsProxy, whose program comes from the Layout.
        unit.open(QIODevice::WriteOnly);
    }
    // A unit that names its program, as the packaged ones do.
    void installUnitRunning(const QString& program) const
    {
        QDir().mkpath(path("lib"));
        QFile unit(path("lib/quelmo-contentfilter.service"));
        unit.open(QIODevice::WriteOnly);
        // The leading "-" and the trailing arguments must be stripped to reach the program path,
        // as the "program from ExecStart" rows show.
        unit.write("[Unit]\nDescription=x\n\n[Service]\nExecStart=-" + program.toUtf8() + " --config /etc/x\n");
        QDir().mkpath(path("etc/multi-user.target.wants"));
        // The content filter unit is always enabled here, so only its program decides the answer.
        QFile::link(path("lib/quelmo-contentfilter.service"), path("etc/multi-user.target.wants/quelmo-contentfilter.service"));
    }
    void enable() const
    {
        QDir().mkpath(path("etc/multi-user.target.wants"));
        QFile::link(path("lib/quelmo-dnsproxy.service"), path("etc/multi-user.target.wants/quelmo-dnsproxy.service"));
    }
    void mask() const
    {
        QDir().mkpath(path("etc"));
        // The unit in etc points at /dev/null. The "masked" row expects needsApproval even though
        // the enable link exists.
        QFile::link(QStringLiteral("/dev/null"), path("etc/quelmo-dnsproxy.service"));
    }
};

} // namespace

class TestExtensionManager : public QObject {
    Q_OBJECT
private slots:
    void checksTheInstallation_data()
    {
        QTest::addColumn<QString>("identifier");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("answer");
        const QString domain = QStringLiteral("com.quelmo.system.extensions");
        QTest::newRow("enabled") << dnsProxy << QStringList{"program", "unit", "enable"} << dnsProxy + " finished 0";
        // Codes seen here: 1 unknown extension, 2 program missing, 3 unit not installed.
        QTest::newRow("unknown extension") << QStringLiteral("com.example.other") << QStringList{}
                                           << "com.example.other failed " + domain + " 1 No extension is known as com.example.other";
        // Only the prefix is compared, so whatever text follows code 2 is not checked.
        QTest::newRow("no program") << dnsProxy << QStringList{"unit", "enable"} << dnsProxy + " failed " + domain + " 2 ";
        QTest::newRow("no unit") << dnsProxy << QStringList{"program"}
                                 << dnsProxy + " failed " + domain + " 3 The systemd unit quelmo-dnsproxy.service is not installed";
        QTest::newRow("disabled") << dnsProxy << QStringList{"program", "unit"} << dnsProxy + " needsApproval";
        QTest::newRow("program from ExecStart") << contentFilter << QStringList{"program", "filter unit"} << contentFilter + " finished 0";
        // The message after code 2 starts with "/", the absolute path taken from ExecStart.
        QTest::newRow("ExecStart program missing") << contentFilter << QStringList{"program", "filter unit, no program"}
                                                   << contentFilter + " failed " + domain + " 2 " + "/";
        // Masking outweighs the enable link.
        QTest::newRow("masked") << dnsProxy << QStringList{"program", "unit", "enable", "mask"} << dnsProxy + " needsApproval";
    }
    void checksTheInstallation()
    {
        QFETCH(QString, identifier);
        QFETCH(QStringList, steps);
        QFETCH(QString, answer);
        Installation machine;
        for (const QString& step : steps) {
            if (step == "program") machine.installProgram();
            if (step == "unit") machine.installUnit();
            if (step == "enable") machine.enable();
            if (step == "mask") machine.mask();
            if (step == "filter unit") machine.installUnitRunning(machine.path("bin/quelmo-dnsproxy"));
            if (step == "filter unit, no program") machine.installUnitRunning(machine.path("bin/absent"));
        }
        SystemdExtensionManager manager(machine.layout());
        Recorder recorder;
        manager.submitActivation(identifier, this, recorder.callbacks());
        // No answer is given from inside submitActivation.
        QVERIFY(recorder.lines.isEmpty()); // never from inside the call
        QTRY_COMPARE_WITH_TIMEOUT(recorder.lines.size(), 1, 10000);
        QVERIFY2(recorder.lines.first().startsWith(answer), qPrintable(recorder.lines.first()));
        // Waiting three times the Layout's 20 ms and still seeing one line shows that no second
        // answer follows.
        QTest::qWait(60);
        QCOMPARE(recorder.lines.size(), 1);
    }

    // Enabling the unit is the approval: the waiting request then completes.
    void completesOnceApproved()
    {
        Installation machine;
        machine.installProgram();
        machine.installUnit();
        SystemdExtensionManager manager(machine.layout());
        Recorder recorder;
        manager.submitActivation(dnsProxy, this, recorder.callbacks());
        QTRY_COMPARE_WITH_TIMEOUT(recorder.lines, QStringList{dnsProxy + " needsApproval"}, 10000);
        QTest::qWait(60);
        QCOMPARE(recorder.lines.size(), 1);

        // Creating the enable link is what the polling manager takes as approval.
        machine.enable();
        QTRY_COMPARE_WITH_TIMEOUT(recorder.lines, (QStringList{dnsProxy + " needsApproval", dnsProxy + " finished 0"}), 10000);
    }

    // However often activation is asked for while approval is pending, one look per extension runs.
    void oneLookPerExtensionWhileApprovalIsPending()
    {
        Installation machine;
        machine.installProgram();
        machine.installUnit();
        SystemdExtensionManager manager(machine.layout());
        Recorder recorder;
        // Each of the five requests gets its own needsApproval line, but they share a single
        // pending check.
        for (int i = 0; i < 5; ++i)
            manager.submitActivation(dnsProxy, this, recorder.callbacks());
        QTRY_COMPARE_WITH_TIMEOUT(recorder.lines.size(), 5, 10000);
        QCOMPARE(manager.pendingApprovalChecks(), 1);
        machine.enable();
        // The latest request completes; the older ones were superseded.
        QTRY_COMPARE_WITH_TIMEOUT(recorder.lines.size(), 6, 10000);
        // Only the latest request gets the finished line, so six lines, not ten.
        QCOMPARE(recorder.lines.constLast(), dnsProxy + " finished 0");
        QTRY_COMPARE(manager.pendingApprovalChecks(), 0);
        QTest::qWait(60);
        QCOMPARE(recorder.lines.size(), 6);
    }

    // The authoriser is asked for the units of the extensions named; once it switched them on, the
    // waiting request completes.
    void approvalRunsTheAuthoriser()
    {
        Installation machine;
        machine.installProgram();
        machine.installUnit();
        machine.scriptAuthoriser(0);
        SystemdExtensionManager manager(machine.layout());
        Recorder recorder;
        manager.submitActivation(dnsProxy, this, recorder.callbacks());
        QTRY_COMPARE_WITH_TIMEOUT(recorder.lines, QStringList{dnsProxy + " needsApproval"}, 10000);

        std::optional<ApprovalResult> result;
        // The duplicate and the unknown identifier are dropped: the log shows the dnsProxy unit
        // once.
        manager.requestApproval({dnsProxy, dnsProxy, QStringLiteral("com.example.other")}, this,
                                [&](const ApprovalResult& r) { result = r; });
        // The approval result also never arrives synchronously.
        QVERIFY(!result);
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 10000);
        QVERIFY2(result->approved, qPrintable(result->message));
        QCOMPARE(machine.authorised(), QStringLiteral("quelmo-dnsproxy.service"));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.lines.size(), 2, 10000);
        QCOMPARE(recorder.lines.constLast(), dnsProxy + " finished 0");
    }

    void approvalRefusedOrImpossible_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QString>("message");
        // Exit 126 gives a fixed message. Other failures, such as 127, append the authoriser's
        // stderr.
        QTest::newRow("dismissed") << 126 << true << "Switching the services on was cancelled or not allowed.";
        QTest::newRow("no agent") << 127 << true << "The services could not be switched on: Error executing command as another user: Not authorized";
        // The exit code is unused here: the message names the missing program by its file name.
        QTest::newRow("no authoriser") << 0 << false << "missing-authoriser is not installed, so the services cannot be switched on from here.";
    }
    void approvalRefusedOrImpossible()
    {
        QFETCH(int, exitCode);
        QFETCH(bool, installed);
        QFETCH(QString, message);
        Installation machine;
        machine.installProgram();
        machine.installUnit();
        machine.scriptAuthoriser(exitCode);
        auto layout = machine.layout();
        if (!installed)
            layout.authoriser = {machine.path("missing-authoriser")};
        SystemdExtensionManager manager(layout);
        std::optional<ApprovalResult> result;
        manager.requestApproval({dnsProxy, contentFilter}, this, [&](const ApprovalResult& r) { result = r; });
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 10000);
        QVERIFY(!result->approved);
        QCOMPARE(result->message, message);
        // Both units are passed in the order their identifiers were given.
        if (installed)
            QCOMPARE(machine.authorised(), QStringLiteral("quelmo-dnsproxy.service quelmo-contentfilter.service"));
    }

    void answersStopWithTheContext()
    {
        Installation machine;
        machine.installProgram();
        machine.installUnit();
        SystemdExtensionManager manager(machine.layout());
        Recorder recorder;
        auto context = std::make_unique<QObject>();
        manager.submitActivation(dnsProxy, context.get(), recorder.callbacks());
        QTRY_COMPARE_WITH_TIMEOUT(recorder.lines.size(), 1, 10000);
        // Once the context is destroyed, the completion that enable() would trigger is not
        // delivered.
        context.reset();
        machine.enable();
        QTest::qWait(100);
        QCOMPARE(recorder.lines.size(), 1);
    }

    void scriptedOutcomesArriveInOrder()
    {
        ScriptedExtensionManager fake;
        // shared() now returns the fake. It is reset at the end, because the fake is a local that
        // dies with this test.
        ExtensionManager::setShared(&fake);
        fake.script(dnsProxy, {ScriptedExtensionManager::Outcome::needsApproval(), ScriptedExtensionManager::Outcome::completed()});
        fake.script(contentFilter, {ScriptedExtensionManager::Outcome::failed("OSSystemExtensionErrorDomain", 8, "Denied")});
        Recorder recorder;
        ExtensionManager::shared().submitActivation(dnsProxy, this, recorder.callbacks());
        ExtensionManager::shared().submitActivation(contentFilter, this, recorder.callbacks());
        QVERIFY(recorder.lines.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(recorder.lines.size(), 3, 10000);
        // Answers from different identifiers interleave: dnsProxy's second outcome comes after
        // contentFilter's only one.
        QCOMPARE(recorder.lines, (QStringList{dnsProxy + " needsApproval", contentFilter + " failed OSSystemExtensionErrorDomain 8 Denied",
                                              dnsProxy + " finished 0"}));

        // Answers given by hand go to the latest request of the identifier.
        fake.deliver(contentFilter, ScriptedExtensionManager::Outcome::willCompleteAfterReboot());
        // deliver() answers synchronously, as the check right after it shows: after-reboot maps to
        // finished 1, and unknown(7) to finished 7.
        fake.deliver(dnsProxy, ScriptedExtensionManager::Outcome::unknown(7));
        QCOMPARE(recorder.lines.mid(3), (QStringList{contentFilter + " finished 1", dnsProxy + " finished 7"}));
        // submitted() lists each submitted identifier in submission order.
        QCOMPARE(fake.submitted(), (QStringList{dnsProxy, contentFilter}));
        ExtensionManager::setShared(nullptr);
    }
};

QTEST_GUILESS_MAIN(TestExtensionManager)
#include "tst_extensionmanager.moc"
