#include <ExtensionManager.h>
#include <Logger.h>
#include <SystemExtensionActivator.h>

#include <QSignalSpy>
#include <QTest>

using namespace quelmo;
using State = SystemExtensionActivator::State;
using Outcome = ScriptedExtensionManager::Outcome;

namespace {

const QString kProxy = QStringLiteral("com.quelmo.mac.dnsproxy");
const QString kFilter = QStringLiteral("com.quelmo.mac.contentfilter");

Outcome notFound()
{
    return Outcome::failed(QStringLiteral("OSSystemExtensionErrorDomain"), 4, QStringLiteral("Extension not found"));
}

} // namespace

Q_DECLARE_METATYPE(QList<State>)

class TestSystemExtensionActivator : public QObject {
    Q_OBJECT

    // Answers the latest request of extension `index` (0 the DNS proxy, 1 the filter).
    static void answer(ScriptedExtensionManager& fake, int index, const QString& how)
    {
        const QString& id = index == 0 ? kProxy : kFilter;
        if (how == QLatin1String("completed"))
            fake.deliver(id, Outcome::completed());
        else if (how == QLatin1String("reboot"))
            fake.deliver(id, Outcome::willCompleteAfterReboot());
        else if (how == QLatin1String("approval"))
            fake.deliver(id, Outcome::needsApproval());
        else if (how == QLatin1String("failed"))
            fake.deliver(id, notFound());
        else if (how == QLatin1String("unknown"))
            fake.deliver(id, Outcome::unknown(7));
        else
            QFAIL(qPrintable(how));
    }

private slots:
    void stateTable_data()
    {
        // Events as "<request>:<answer>"; request 0 is the DNS proxy, 1 the content filter.
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QList<State>>("states"); // after each event
        QTest::newRow("both complete") << QStringList{"0:completed", "1:completed"}
                                       << QList<State>{State::Activating, State::Activated};
        QTest::newRow("proxy needs approval, then approved")
            << QStringList{"0:approval", "1:completed", "0:completed"}
            << QList<State>{State::NeedsApproval, State::NeedsApproval, State::Activated};
        // Without its content filter the machine is not protected: the step shows the failure.
        QTest::newRow("filter fails first, proxy completes") << QStringList{"1:failed", "0:completed"}
                                                             << QList<State>{State::Failed, State::Failed};
        QTest::newRow("proxy completes, filter fails") << QStringList{"0:completed", "1:failed"}
                                                       << QList<State>{State::Activating, State::Failed};
        QTest::newRow("proxy fails, a later success leaves the failure")
            << QStringList{"0:failed", "1:completed"} << QList<State>{State::Failed, State::Failed};
        QTest::newRow("filter completes, proxy fails") << QStringList{"1:completed", "0:failed"}
                                                       << QList<State>{State::Activating, State::Failed};
        QTest::newRow("approval does not hide a failure") << QStringList{"0:failed", "1:approval"}
                                                          << QList<State>{State::Failed, State::Failed};
        QTest::newRow("proxy after reboot") << QStringList{"0:reboot", "1:completed"}
                                            << QList<State>{State::NeedsApproval, State::NeedsApproval};
        QTest::newRow("filter after reboot") << QStringList{"1:reboot", "0:completed"}
                                             << QList<State>{State::NeedsApproval, State::NeedsApproval};
        QTest::newRow("unknown result") << QStringList{"1:unknown", "0:completed"}
                                        << QList<State>{State::Failed, State::Failed};
    }

    void stateTable()
    {
        QFETCH(QStringList, events);
        QFETCH(QList<State>, states);
        ScriptedExtensionManager fake;
        SystemExtensionActivator activator(fake);
        QCOMPARE(activator.state(), State::Idle);

        LogCapture log;
        activator.activateExtensions();
        QCOMPARE(activator.state(), State::Activating);
        QCOMPARE(fake.submitted(), (QStringList{"com.quelmo.mac.dnsproxy", "com.quelmo.mac.contentfilter"}));
        QVERIFY(log.contains(QStringLiteral("Submitted activation requests for DNS proxy + content filter")));

        for (qsizetype i = 0; i < events.size(); ++i) {
            const QStringList event = events[i].split(QLatin1Char(':'));
            answer(fake, event[0].toInt(), event[1]);
            QTRY_COMPARE(activator.state(), states[i]);
        }
    }

    void failureMessagesAndLogLines()
    {
        ScriptedExtensionManager fake;
        SystemExtensionActivator activator(fake);
        LogCapture log;
        activator.activateExtensions();
        fake.deliver(kProxy, notFound());
        const QString message =
            QStringLiteral("com.quelmo.mac.dnsproxy: Domain: OSSystemExtensionErrorDomain, Code: 4, Extension not found");
        QTRY_COMPARE(activator.state(), State::Failed);
        QCOMPARE(activator.failureMessage(), message);
        QVERIFY(log.contains(QStringLiteral("System extension failed: ") + message));
        QCOMPARE(activator.activationState(), (SystemExtensionActivator::ActivationState{State::Failed, message}));
        QVERIFY(!(activator.activationState() == SystemExtensionActivator::ActivationState{State::Failed, QStringLiteral("other")}));

        // The installation step's button tries again.
        activator.activateExtensions();
        QCOMPARE(activator.state(), State::Activating);
        fake.deliver(kFilter, Outcome::unknown(7));
        QTRY_COMPARE(activator.failureMessage(), QStringLiteral("Unknown result"));
        QVERIFY(log.contains(QStringLiteral("System extension com.quelmo.mac.contentfilter unknown result: 7")));
    }

    // A person reads which service is missing and how to get it, not the technical message.
    void failureTextsAreForPeople()
    {
        const QString domain = QString::fromLatin1(SystemdExtensionManager::errorDomain);
        ScriptedExtensionManager fake;
        SystemExtensionActivator activator(fake);
        activator.activateExtensions();
        fake.deliver(kFilter, Outcome::failed(domain, SystemdExtensionManager::UnitMissing,
                                              QStringLiteral("The systemd unit quelmo-contentfilter.service is not installed")));
        fake.deliver(kProxy, Outcome::failed(domain, SystemdExtensionManager::ProgramMissing,
                                             QStringLiteral("/usr/bin/quelmo-dnsproxy is not installed")));
        QTRY_VERIFY(activator.failureText().contains(QLatin1String("quelmo-dnsproxy")));
        QCOMPARE(activator.failureText(),
                 QStringLiteral("Quelmo's content filter service (quelmo-contentfilter) is not installed. "
                                "Quelmo's DNS protection service (quelmo-dnsproxy) is not installed. "
                                "Install the quelmo package with your software manager (or “sudo apt install quelmo”), then try again."));
        // The first failure's technical message stays for the log and for equality.
        QVERIFY(activator.failureMessage().startsWith(QLatin1String("com.quelmo.mac.contentfilter: Domain: ")));

        activator.activateExtensions();
        QCOMPARE(activator.failureText(), QString());
        fake.deliver(kProxy, notFound());
        QTRY_COMPARE(activator.failureText(),
                     QStringLiteral("Quelmo's DNS protection service (quelmo-dnsproxy) could not be set up: Extension not found"));
    }

    // Approval asks the administrator for the daemons that wait for it, then looks again.
    void approvalAsksForTheWaitingDaemonsAndLooksAgain()
    {
        ScriptedExtensionManager fake;
        SystemExtensionActivator activator(fake);
        activator.activateExtensions();
        fake.deliver(kProxy, Outcome::needsApproval());
        fake.deliver(kFilter, Outcome::completed());
        QTRY_COMPARE(activator.state(), State::NeedsApproval);

        fake.scriptApproval({false, QStringLiteral("Switching the services on was cancelled or not allowed.")});
        activator.approveExtensions();
        QVERIFY(activator.isApproving());
        QTRY_VERIFY(!activator.isApproving());
        QCOMPARE(fake.approvalRequests(), (QList<QStringList>{{kProxy}}));
        QCOMPARE(activator.approvalError(), QStringLiteral("Switching the services on was cancelled or not allowed."));
        QCOMPARE(activator.state(), State::NeedsApproval);
        QCOMPARE(fake.submitted().size(), 2);

        fake.scriptApproval({true, {}});
        activator.approveExtensions();
        QCOMPARE(activator.approvalError(), QString());
        QTRY_COMPARE(activator.state(), State::Activating);
        QCOMPARE(fake.submitted().size(), 4);
        fake.deliver(kProxy, Outcome::completed());
        fake.deliver(kFilter, Outcome::completed());
        QTRY_COMPARE(activator.state(), State::Activated);

        // Nothing waits for approval: the button only looks again.
        activator.approveExtensions();
        QCOMPARE(activator.state(), State::Activating);
        QCOMPARE(fake.approvalRequests().size(), 2);
    }

    void answersOfAnEarlierCallDoNotCountForALaterOne()
    {
        ScriptedExtensionManager fake;
        // Only the first call's requests are answered by script: a failure and a completion.
        fake.script(kProxy, {notFound()});
        fake.script(kFilter, {Outcome::completed()});
        SystemExtensionActivator activator(fake);
        LogCapture log;
        activator.activateExtensions();
        fake.script(kProxy, {});
        fake.script(kFilter, {});
        activator.activateExtensions();
        QCOMPARE(fake.submitted(), (QStringList{kProxy, kFilter, kProxy, kFilter}));

        auto ignored = [&] {
            int count = 0;
            for (const QString& line : log.messages())
                count += line.startsWith(QLatin1String("Ignoring an answer for "));
            return count;
        };
        QTRY_COMPARE(ignored(), 2);
        QCOMPARE(activator.state(), State::Activating);

        fake.deliver(kProxy, Outcome::completed());
        QCoreApplication::processEvents();
        QCOMPARE(activator.state(), State::Activating);
        fake.deliver(kFilter, Outcome::completed());
        QTRY_COMPARE(activator.state(), State::Activated);
    }

    void answersArriveInALaterTurn()
    {
        ScriptedExtensionManager fake;
        SystemExtensionActivator activator(fake);
        QSignalSpy changed(&activator, &SystemExtensionActivator::stateChanged);
        activator.activateExtensions();
        QCOMPARE(changed.count(), 1);
        fake.deliver(kProxy, Outcome::completed());
        fake.deliver(kFilter, Outcome::completed());
        QCOMPARE(activator.state(), State::Activating);
        QTRY_COMPARE(activator.state(), State::Activated);
        QCOMPARE(changed.count(), 2);
    }
};

QTEST_GUILESS_MAIN(TestSystemExtensionActivator)
#include "tst_systemextensionactivator.moc"
