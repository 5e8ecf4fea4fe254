// The notes of one alert against the running stand-in: loading with the people's names, sending
// through "send-alert-note", live notes on the alert's channel, and who may read what, with the
// people of AlertCast.h.
#include "AlertCast.h"

#include <Alerts/AlertNotesViewModel.h>
#include <Logger.h>
#include <ReceivedRequest.h>

#include <QCoroTask>
#include <QCoroTimer>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

using namespace quelmo;

namespace {

QStringList messages(const QList<AlertNote>& notes)
{
    QStringList out;
    for (const AlertNote& note : notes)
        out << note.message;
    return out;
}

QStringList messages(const QVariantList& views)
{
    QStringList out;
    for (const QVariant& view : views)
        out << view.toMap().value(QStringLiteral("message")).toString();
    return out;
}

// A backend on loopback that answers each request only when the test says, so overlapping
// loads can end in the order a slow network might give them.
class HeldBackend : public QObject {
public:
    HeldBackend()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                    m_received[socket] += socket->readAll();
                    while (auto request = testing::ReceivedRequest::take(m_received[socket]))
                        m_held.append({socket, std::move(*request)});
                });
            }
        });
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    qsizetype heldCount() const { return m_held.size(); }
    const testing::ReceivedRequest& request(qsizetype index) const { return m_held[index].request; }

    void answer(qsizetype index, int status, const QByteArray& body)
    {
        QTcpSocket* socket = m_held[index].socket;
        QVERIFY(socket);
        socket->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\nContent-Length: "
                      + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        socket->disconnectFromHost();
    }

private:
    struct Held {
        QPointer<QTcpSocket> socket;
        testing::ReceivedRequest request;
    };
    QTcpServer m_server;
    QHash<QTcpSocket*, QByteArray> m_received;
    QList<Held> m_held;
};

// Notes rows of `sender`, one per message, a minute apart.
QByteArray noteRows(const QUuid& alertId, const QString& sender, const QStringList& texts)
{
    Json rows = Json::array();
    for (qsizetype i = 0; i < texts.size(); ++i)
        rows.push_back({{"id", QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()},
                        {"alert_id", alertId.toString(QUuid::WithoutBraces).toStdString()},
                        {"sender_id", sender.toStdString()},
                        {"recipient_id", nullptr},
                        {"message", texts[i].toStdString()},
                        {"created_at", QStringLiteral("2026-03-01T10:%1:00Z").arg(i, 2, 10, QLatin1Char('0')).toStdString()}});
    return QByteArray::fromStdString(rows.dump());
}

} // namespace

class AlertNotesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_cast.start());
        m_alertId = m_cast.newAlert(QStringLiteral("5A2D6C3E-0B1F-4E4B-9C51-7A8F2D3E4B10"));
        // Another alert of Olivia's whose id begins alike: it shares the channel's name.
        m_twinId = m_cast.newAlert(QStringLiteral("5A2D6C3E-1111-4E4B-9C51-000000000001"));
    }

    void sendsTheBodyWithAndWithoutARecipient()
    {
        AlertNotesViewModel owner(m_owner.client.get(), m_alertId, m_owner.id);
        QVERIFY(QCoro::waitFor(owner.sendNote(QStringLiteral("  Work deploy \n"), std::nullopt)));
        AlertNotesViewModel alex(m_alex.client.get(), m_alertId, m_alex.id);
        LogCapture log;
        QVERIFY(QCoro::waitFor(alex.sendNote(QStringLiteral("Why?"), m_owner.uuid())));
        QVERIFY(!alex.isSending());
        // Accepted: the only line is the reload's.
        QCOMPARE(log.messages(), QStringList{QStringLiteral("[AlertNotes] loaded 2 notes for alert 5A2D6C3E-0B1F-4E4B-9C51-7A8F2D3E4B10")});

        const auto calls = lastCalls(2);
        const std::string alertId = m_alertId.toString(QUuid::WithoutBraces).toUpper().toStdString();
        const Json toEveryone{{"alert_id", alertId}, {"message", "Work deploy"}};
        const Json toOwner{{"alert_id", alertId}, {"message", "Why?"}, {"recipient_id", m_owner.id.toStdString()}};
        QVERIFY2(calls[0].body == toEveryone, calls[0].body.dump().c_str());
        QVERIFY2(calls[1].body == toOwner, calls[1].body.dump().c_str());
        QVERIFY(calls[1].apikeyHeader && calls[1].userToken);
        // The reload after the send brought both, oldest first.
        QCOMPARE(messages(alex.notes()), (QStringList{"Work deploy", "Why?"}));
    }

    void loadsNamesAvatarsAndInitials()
    {
        AlertNotesViewModel alex(m_alex.client.get(), m_alertId, m_alex.id);
        QVERIFY(QCoro::waitFor(alex.sendNote(QStringLiteral("From Alex"), m_owner.uuid())));
        AlertNotesViewModel bea(m_bea.client.get(), m_alertId, m_bea.id);
        QVERIFY(QCoro::waitFor(bea.sendNote(QStringLiteral("From Bea"), m_owner.uuid())));

        AlertNotesViewModel owner(m_owner.client.get(), m_alertId, m_owner.id);
        LogCapture log;
        QCoro::waitFor(owner.loadNotes());
        QVERIFY(log.contains(QStringLiteral("[AlertNotes] loaded %1 notes for alert %2")
                                 .arg(owner.notes().size())
                                 .arg(owner.alertIdText())));
        QCOMPARE(owner.displayName(m_alex.id), QStringLiteral("Alex"));
        QCOMPARE(owner.initials(m_alex.uuid()), QStringLiteral("AL"));
        QCOMPARE(owner.avatarId(m_alex.uuid()), QStringLiteral("fox"));
        QCOMPARE(owner.displayName(m_bea.id), QStringLiteral("Partner"));
        QCOMPARE(owner.initials(m_bea.uuid()), QStringLiteral("PA"));
        QCOMPARE(owner.avatarId(m_bea.uuid()), std::nullopt);
        QVERIFY(owner.userAvatarIds().contains(m_bea.id.toLower()));
        // Her own notes are "You", the lookup skipped her.
        QCOMPARE(owner.displayName(m_owner.id.toLower()), QStringLiteral("You"));
        QCOMPARE(owner.initials(m_owner.uuid()), QStringLiteral("YO"));
        QVERIFY(!owner.userNames().contains(m_owner.id.toLower()));

        // Alex sees the owner by her first name and her two initials.
        QCoro::waitFor(alex.loadNotes());
        QCOMPARE(alex.displayName(m_owner.id), QStringLiteral("Olivia"));
        QCOMPARE(alex.initials(m_owner.uuid()), QStringLiteral("OS"));

        // Without a current user the owner is looked up like anyone else.
        AlertNotesViewModel nobody(m_owner.client.get(), m_alertId, QString());
        QCoro::waitFor(nobody.loadNotes());
        QCOMPARE(nobody.displayName(m_owner.id), QStringLiteral("Olivia"));
    }

    // What screens draw: the owner's threads, and a partner's own conversation only.
    void aPartnerNeverSeesAnotherPartnersThread()
    {
        const QUuid alert = m_cast.newAlert();
        AlertNotesViewModel owner(m_owner.client.get(), alert, m_owner.id);
        QVERIFY(QCoro::waitFor(owner.sendNote(QStringLiteral("To everyone"), std::nullopt)));
        QVERIFY(QCoro::waitFor(owner.sendNote(QStringLiteral("Alex only"), m_alex.uuid())));
        AlertNotesViewModel alex(m_alex.client.get(), alert, m_alex.id);
        QVERIFY(QCoro::waitFor(alex.sendNote(QStringLiteral("Alex to Olivia"), m_owner.uuid())));

        AlertNotesViewModel bea(m_bea.client.get(), alert, m_bea.id);
        QCoro::waitFor(bea.loadNotes());
        QCOMPARE(messages(bea.notes()), QStringList{"To everyone"});
        QCOMPARE(messages(bea.explanationViews()), QStringList{"To everyone"});
        QVERIFY(bea.conversationViews().isEmpty());

        // Live: Olivia writes to Alex, then to Bea; Bea hears only her own.
        QCoro::waitFor(bea.subscribeToNotes());
        QVERIFY(!bea.liveUpdatesOff());
        QVERIFY(QCoro::waitFor(owner.sendNote(QStringLiteral("Alex again"), m_alex.uuid())));
        QVERIFY(QCoro::waitFor(owner.sendNote(QStringLiteral("Bea now"), m_bea.uuid())));
        QTRY_COMPARE(messages(bea.notes()), (QStringList{"To everyone", "Bea now"}));
        QCOMPARE(messages(bea.conversationViews()), QStringList{"Bea now"});

        // The owner's screen: one thread per partner, named and in order.
        QCoro::waitFor(owner.loadNotes());
        const QVariantList threads = owner.threadViews();
        QCOMPARE(threads.size(), 2);
        QCOMPARE(threads[0].toMap().value(QStringLiteral("partnerName")).toString(), QStringLiteral("Alex"));
        QCOMPARE(messages(threads[0].toMap().value(QStringLiteral("notes")).toList()),
                 (QStringList{"Alex only", "Alex to Olivia", "Alex again"}));
        QCOMPARE(threads[1].toMap().value(QStringLiteral("partnerName")).toString(), QStringLiteral("Partner"));
        QCoro::waitFor(bea.unsubscribeFromNotes());

        // The stand-in refuses a note between partners and one from outside the alert.
        LogCapture log;
        QVERIFY(!QCoro::waitFor(bea.sendNote(QStringLiteral("Psst"), m_sam.uuid())));
        QCOMPARE(log.messages().last(),
                 QStringLiteral("[AlertNotes] sendNote failed: HTTP 403 \u2014 "
                                "{\"error\":\"A partner's note goes to the alert's owner\"}"));
        AlertNotesViewModel sam(m_sam.client.get(), alert, m_sam.id);
        QVERIFY(!QCoro::waitFor(sam.sendNote(QStringLiteral("Hello"), m_owner.uuid())));
        QCOMPARE(log.messages().last(),
                 QStringLiteral("[AlertNotes] sendNote failed: HTTP 404 \u2014 {\"error\":\"Alert not found\"}"));
        QVERIFY(!sam.isSending());
    }

    void liveNotesAreKeptOnceAndOnlyForTheirAlert()
    {
        AlertNotesViewModel alex(m_alex.client.get(), m_alertId, m_alex.id);
        QCoro::waitFor(alex.loadNotes());
        QCoro::waitFor(alex.subscribeToNotes());
        QVERIFY(alex.notesChannel());
        QCOMPARE(alex.notesChannel()->name(), QStringLiteral("alert-notes-5A2D6C3E"));
        const qsizetype before = alex.notes().size();
        QSignalSpy counts(&alex, &AlertNotesViewModel::noteCountChanged);

        // A note on the twin alert reaches the same channel and is dropped; the one after it,
        // on this alert, arrives.
        AlertNotesViewModel ownerTwin(m_owner.client.get(), m_twinId, m_owner.id);
        QVERIFY(QCoro::waitFor(ownerTwin.sendNote(QStringLiteral("Twin"), m_alex.uuid())));
        AlertNotesViewModel owner(m_owner.client.get(), m_alertId, m_owner.id);
        QVERIFY(QCoro::waitFor(owner.sendNote(QStringLiteral("Live one"), m_alex.uuid())));
        QTRY_COMPARE(alex.notes().size(), before + 1);
        QCOMPARE(alex.notes().last().message, QStringLiteral("Live one"));

        // Alex's own note: the reload brings it and its live insert adds nothing.
        QVERIFY(QCoro::waitFor(alex.sendNote(QStringLiteral("Mine"), m_owner.uuid())));
        QCOMPARE(alex.notes().size(), before + 2);
        QCoro::waitFor(QCoro::sleepFor(std::chrono::milliseconds(300)));
        QCOMPARE(alex.notes().size(), before + 2);
        QCOMPARE(messages(alex.notes()).count(QStringLiteral("Mine")), 1);
        QVERIFY(!messages(alex.notes()).contains(QStringLiteral("Twin")));
        QVERIFY(counts.count() >= 2);

        // Once removed, the channel delivers nothing more.
        QCoro::waitFor(alex.unsubscribeFromNotes());
        QVERIFY(!alex.notesChannel());
        QVERIFY(QCoro::waitFor(owner.sendNote(QStringLiteral("After"), m_alex.uuid())));
        QCoro::waitFor(QCoro::sleepFor(std::chrono::milliseconds(300)));
        QVERIFY(!messages(alex.notes()).contains(QStringLiteral("After")));
    }

    void emptyMessagesAndRepeatedSendsSendNothing()
    {
        AlertNotesViewModel alex(m_alex.client.get(), m_alertId, m_alex.id);
        QSignalSpy sending(&alex, &AlertNotesViewModel::isSendingChanged);
        const int callsBefore = m_standIn.functionCalls().size();
        QVERIFY(!QCoro::waitFor(alex.sendNote(QStringLiteral(" \n\t "), m_owner.uuid())));
        QVERIFY(!alex.send(QStringLiteral("   "), m_owner.id));
        QCOMPARE(sending.count(), 0);

        // A second note to the same person while the first is on its way is refused; a note to
        // someone else goes, and the model stays sending until the last one ends.
        AlertNotesViewModel owner(m_owner.client.get(), m_alertId, m_owner.id);
        auto first = owner.sendNote(QStringLiteral("Once"), m_alex.uuid());
        QVERIFY(owner.isSending());
        QCOMPARE(owner.sendingRecipients(), QStringList{m_alex.id});
        QVERIFY(!QCoro::waitFor(owner.sendNote(QStringLiteral("Once"), m_alex.uuid())));
        QVERIFY(!owner.send(QStringLiteral("Once"), m_alex.id));
        auto other = owner.sendNote(QStringLiteral("To all"), std::nullopt);
        QVERIFY(QCoro::waitFor(std::move(first)));
        QCOMPARE(owner.isSending(), !other.isReady());
        QVERIFY(QCoro::waitFor(std::move(other)));
        QVERIFY(!owner.isSending());
        QCOMPARE(m_standIn.functionCalls().size(), callsBefore + 2);
        QCOMPARE(messages(owner.notes()).count(QStringLiteral("Once")), 1);

        // send() reports its end with the recipient as given.
        QSignalSpy finished(&owner, &AlertNotesViewModel::sendFinished);
        QVERIFY(owner.send(QStringLiteral("Through the screen"), m_alex.id.toLower()));
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished.first(), (QVariantList{m_alex.id.toLower(), true}));
    }

    // A channel the server refuses (here: an access token it does not take) is shown as such,
    // and the next subscription tries again.
    void aFailedJoinIsShownAndRetried()
    {
        BackendClient client(m_standIn.backendURL(), m_standIn.anonKey(), QStringLiteral("alerts-refused"));
        QVERIFY(QCoro::waitFor(client.auth().signInAnonymously()).ok());
        const QString token = client.auth().currentSession()->accessToken;
        client.realtime().setAccessToken(QStringLiteral("not-a-token"));
        AlertNotesViewModel model(&client, m_alertId, QString());
        QCoro::waitFor(model.subscribeToNotes());
        QVERIFY(model.liveUpdatesOff());
        QVERIFY(!model.notesChannel());
        QVERIFY(client.realtime().channels().isEmpty());

        client.realtime().setAccessToken(token);
        QCoro::waitFor(model.subscribeToNotes());
        QVERIFY(!model.liveUpdatesOff());
        QVERIFY(model.notesChannel());
        QCoro::waitFor(model.unsubscribeFromNotes());
    }

    // The screen goes away while its model still loads or joins: no channel stays open.
    void closingDuringLoadOrJoinLeavesNoChannel()
    {
        BackendClient& client = *m_alex.client;
        {
            AlertNotesViewModel model(&client, m_alertId, m_alex.id);
            model.open();
            model.close();
            QTRY_VERIFY(!model.isLoading());
            QCoro::waitFor(QCoro::sleepFor(std::chrono::milliseconds(100)));
            QVERIFY(!model.notesChannel());
            QVERIFY(client.realtime().channels().isEmpty());
        }
        {
            AlertNotesViewModel model(&client, m_alertId, m_alex.id);
            auto joining = model.subscribeToNotes();
            model.close();
            QCoro::waitFor(std::move(joining));
            QVERIFY(!model.notesChannel());
            QTRY_VERIFY(client.realtime().channels().isEmpty());
        }
        // Torn down with the load, or the join, under way.
        for (const bool joining : {false, true}) {
            auto model = std::make_unique<AlertNotesViewModel>(&client, m_alertId, m_alex.id);
            if (joining)
                QCoro::connect(model->subscribeToNotes(), model.get(), [] {});
            else
                model->open();
            model.reset();
            QCoro::waitFor(QCoro::sleepFor(std::chrono::milliseconds(300)));
            QVERIFY(client.realtime().channels().isEmpty());
        }
    }

    // Back, then the same alert again at once: the new screen hears new notes although the old
    // screen's channel of the same name was still leaving.
    void reopeningTheSameAlertKeepsItLive()
    {
        BackendClient& client = *m_alex.client;
        auto first = std::make_unique<AlertNotesViewModel>(&client, m_alertId, m_alex.id);
        QCoro::waitFor(first->subscribeToNotes());
        QVERIFY(first->notesChannel());
        first->close();
        first.reset();

        AlertNotesViewModel second(&client, m_alertId, m_alex.id);
        QCoro::waitFor(second.subscribeToNotes());
        QVERIFY(second.notesChannel());
        QVERIFY(!second.liveUpdatesOff());
        AlertNotesViewModel owner(m_owner.client.get(), m_alertId, m_owner.id);
        QVERIFY(QCoro::waitFor(owner.sendNote(QStringLiteral("Welcome back"), m_alex.uuid())));
        QTRY_VERIFY(messages(second.notes()).contains(QStringLiteral("Welcome back")));
        QCoro::waitFor(second.unsubscribeFromNotes());
    }

    void aFailedLoadLeavesTheNotesAndSaysWhy()
    {
        BackendClient client(unreachableURL(), m_standIn.anonKey(), QStringLiteral("alerts-unreachable"));
        AlertNotesViewModel model(&client, m_alertId, m_alex.id);
        LogCapture log;
        QCoro::waitFor(model.loadNotes());
        QVERIFY(!model.isLoading());
        QVERIFY(model.notes().isEmpty());
        QVERIFY2(log.messages().size() == 1 && log.messages().first().startsWith(QStringLiteral("[AlertNotes] loadNotes error: ")),
                 qPrintable(log.messages().join(QLatin1Char('\n'))));
        // A send without a session says why and sends nothing.
        QVERIFY(!QCoro::waitFor(model.sendNote(QStringLiteral("Hi"), m_owner.uuid())));
        QVERIFY(log.messages().last().startsWith(QStringLiteral("[AlertNotes] sendNote error: ")));
        QVERIFY(!model.isSending());
    }

    // Two loads overlap and the earlier one's answer comes last: it neither replaces the later
    // one's notes nor reports its failure, and the loading state follows the later one.
    void aLoadOvertakenByALaterOneStoresAndReportsNothing()
    {
        for (const int olderStatus : {200, 503}) {
            HeldBackend backend;
            BackendClient client(backend.url(), m_standIn.anonKey(), QStringLiteral("alerts-held"));
            AlertNotesViewModel model(&client, m_alertId, m_owner.id);
            LogCapture log;
            auto older = model.loadNotes();
            QTRY_COMPARE(backend.heldCount(), 1);
            QVERIFY(backend.request(0).path.startsWith("/rest/v1/alert_notes?"));
            auto newer = model.loadNotes();
            QTRY_COMPARE(backend.heldCount(), 2);

            backend.answer(1, 200, noteRows(m_alertId, m_owner.id, {"First", "Second"}));
            QCoro::waitFor(std::move(newer));
            QVERIFY(!model.isLoading());
            backend.answer(0, olderStatus, olderStatus == 200 ? noteRows(m_alertId, m_owner.id, {"First"}) : QByteArray("{}"));
            QCoro::waitFor(std::move(older));

            QCOMPARE(messages(model.notes()), (QStringList{"First", "Second"}));
            QVERIFY(!model.isLoading());
            QCOMPARE(log.messages(), QStringList{QStringLiteral("[AlertNotes] loaded 2 notes for alert ") + model.alertIdText()});
            // The notes' only sender is the current user: no names were asked for.
            QCOMPARE(backend.heldCount(), 2);
        }
    }

private:
    QList<StandIn::FunctionCall> lastCalls(int count)
    {
        const auto calls = m_standIn.functionCalls();
        return calls.mid(calls.size() - count);
    }

    AlertCast m_cast;
    StandIn& m_standIn = m_cast.standIn;
    Person& m_owner = m_cast.owner;
    Person& m_alex = m_cast.alex;
    Person& m_bea = m_cast.bea;
    Person& m_sam = m_cast.sam;
    QUuid m_alertId;
    QUuid m_twinId;
};

QTEST_GUILESS_MAIN(AlertNotesTest)
#include "tst_alertnotes.moc"
