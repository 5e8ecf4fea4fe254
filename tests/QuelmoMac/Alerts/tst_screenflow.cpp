// The two alert screens with their real notes model against the running stand-in: what a partner
// and the alert's owner see, and a reply from each screen reaching the other side.
#include "AlertCast.h"
#include "VisibleItems.h"

#include <Alerts/AlertItems.h>
#include <Alerts/AlertNotesViewModel.h>
#include <AppQml.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

using namespace quelmo;

namespace {

// Collects the "text" property of every descendant with that objectName, depth first in childItems
// order; a null root, such as a card that was not found, gives an empty list, so the comparison
// fails instead of crashing.
QStringList texts(QQuickItem* root, const QString& name)
{
    QStringList out;
    if (!root)
        return out;
    for (QQuickItem* child : root->childItems()) {
        if (child->objectName() == name)
            out << child->property("text").toString();
        out << texts(child, name);
    }
    return out;
}

} // namespace

class AlertScreenFlowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_cast.start());
        prepareAppEngine(m_engine);
        m_window.resize(640, 700);
        m_window.show();
    }

    void aPartnerReadsTheExplanationAndRepliesToTheOwner()
    {
        // The owner's first note has no recipient, so Alex sees it as the explanation card, not as
        // a conversation.
        const QUuid alertId = m_cast.newAlert();
        AlertNotesViewModel owner(m_cast.owner.client.get(), alertId, m_cast.owner.id);
        QVERIFY(QCoro::waitFor(owner.sendNote(QStringLiteral("Driver update"), std::nullopt)));

        AlertNotesViewModel notes(m_cast.alex.client.get(), alertId, m_cast.alex.id);
        // The item's actorName "Olivia" is the name that appears in the explanation card's title.
        QQuickItem* screen = show(QStringLiteral("MacAlertConversationView"), item(alertId, QStringLiteral("Olivia")), &notes);
        QTRY_COMPARE(texts(find(screen, QStringLiteral("explanationCard")), QStringLiteral("noteTitle")),
                     QStringList{"Olivia added an explanation"});
        // Alex has not written yet, so the conversation shows its empty state.
        QVERIFY(find(screen, QStringLiteral("noMessages")));
        // The answer below goes out live only once the server has joined the channel.
        QTRY_VERIFY(notes.notesChannel() && notes.notesChannel()->state() == RealtimeChannel::State::Joined);
        QVERIFY(!notes.liveUpdatesOff());

        // openReply shows the composer and sendMessage posts its text; after the send the composer
        // hides and empties, and Alex's own note is titled "You".
        QMetaObject::invokeMethod(screen, "openReply");
        QQuickItem* composer = find(screen, QStringLiteral("replyComposer"));
        QVERIFY(composer);
        composer->setProperty("text", QStringLiteral("Everything fine?"));
        QMetaObject::invokeMethod(screen, "sendMessage");
        QTRY_VERIFY(!composer->isVisible());
        QCOMPARE(composer->property("text").toString(), QString());
        QCOMPARE(texts(find(screen, QStringLiteral("conversationCard")), QStringLiteral("noteTitle")), QStringList{"You"});

        // Olivia answers; the answer arrives live under the conversation.
        QVERIFY(QCoro::waitFor(owner.sendNote(QStringLiteral("All good"), m_cast.alex.uuid())));
        // The owner's note addressed to Alex arrives over the joined channel without a reload and
        // is listed after Alex's message.
        QTRY_COMPARE(texts(find(screen, QStringLiteral("conversationCard")), QStringLiteral("noteMessage")),
                     (QStringList{"Everything fine?", "All good"}));
        // Destroying the screen must release the notes channel, which happens asynchronously,
        // hence the retrying check.
        delete screen;
        QTRY_VERIFY(!notes.notesChannel());
    }

    void theOwnerAnswersEachPartnerInTheirThread()
    {
        // Each partner writes to the owner before the owner's screen opens, so the detail view
        // starts with one thread per partner, named "thread-" plus that partner's id.
        const QUuid alertId = m_cast.newAlert();
        AlertNotesViewModel alex(m_cast.alex.client.get(), alertId, m_cast.alex.id);
        QVERIFY(QCoro::waitFor(alex.sendNote(QStringLiteral("Why?"), m_cast.owner.uuid())));
        AlertNotesViewModel bea(m_cast.bea.client.get(), alertId, m_cast.bea.id);
        QVERIFY(QCoro::waitFor(bea.sendNote(QStringLiteral("Hm?"), m_cast.owner.uuid())));

        AlertNotesViewModel notes(m_cast.owner.client.get(), alertId, m_cast.owner.id);
        QQuickItem* screen = show(QStringLiteral("MacAlertDetailView"), item(alertId, QStringLiteral("You")), &notes);
        const QString alexThread = QStringLiteral("thread-") + m_cast.alex.id;
        QTRY_VERIFY(find(screen, alexThread));
        QTRY_VERIFY(find(screen, QStringLiteral("thread-") + m_cast.bea.id));
        // The owner never posted a note without a recipient, so there is no explanation card.
        QVERIFY(find(screen, QStringLiteral("noExplanation")));

        QQuickItem* thread = find(screen, alexThread);
        // Both invokable methods take the partner's id and the thread item, and the composer is
        // looked up inside that thread, so the reply belongs to Alex's thread only.
        QMetaObject::invokeMethod(screen, "openThreadReply", Q_ARG(QVariant, m_cast.alex.id), Q_ARG(QVariant, QVariant::fromValue(thread)));
        QQuickItem* composer = find(thread, QStringLiteral("threadComposer"));
        QVERIFY(composer);
        composer->setProperty("text", QStringLiteral("A driver update"));
        QMetaObject::invokeMethod(screen, "sendThreadReply", Q_ARG(QVariant, m_cast.alex.id), Q_ARG(QVariant, QVariant::fromValue(thread)));
        QTRY_VERIFY(!composer->isVisible());
        QCOMPARE(texts(find(screen, alexThread), QStringLiteral("noteMessage")), (QStringList{"Why?", "A driver update"}));

        // Alex reads it as his conversation; Bea never sees it.
        QCoro::waitFor(alex.loadNotes());
        QCOMPARE(alex.conversationViews().size(), 2);
        QCoro::waitFor(bea.loadNotes());
        QCOMPARE(bea.notes().size(), 1);
        delete screen;
    }

private:
    // Builds the feed entry each screen takes as its "item" property: an alert owned by the owner,
    // created ten minutes before now, with actorName giving the name the screen shows;
    // feedItemToVariant turns it into the map that QML reads.
    QVariantMap item(const QUuid& alertId, const QString& actorName) const
    {
        ActivityFeedItem feedItem;
        feedItem.alert.id = alertId;
        feedItem.alert.userId = m_cast.owner.uuid();
        feedItem.alert.alertType = QStringLiteral("tunnel_disabled");
        feedItem.alert.createdAt = QDateTime::currentDateTimeUtc().addSecs(-600);
        feedItem.actorName = actorName;
        feedItem.initials = QStringLiteral("OS");
        feedItem.recipients = {{QStringLiteral("Alex"), QStringLiteral("fox"), QStringLiteral("AL"), true},
                               {QStringLiteral("Partner"), std::nullopt, QStringLiteral("PA"), true}};
        return feedItemToVariant(feedItem);
    }

    // Compiles a one-line QML document that imports Quelmo.Alerts and creates the named type at
    // the window's size, with item and viewModel set as initial properties so they exist from
    // creation. A failed creation is fatal, with the component's errors, because every later step
    // needs the screen; the screen has no QObject parent, so the test deletes it.
    QQuickItem* show(const QString& type, const QVariantMap& item, AlertNotesViewModel* notes)
    {
        QQmlComponent component(&m_engine);
        component.setData("import Quelmo.Alerts\n" + type.toUtf8() + " { width: 640; height: 700 }", QUrl());
        auto* screen = qobject_cast<QQuickItem*>(component.createWithInitialProperties(
            {{QStringLiteral("item"), item}, {QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(notes)}}));
        if (!screen)
            qFatal("%s", qPrintable(component.errorString()));
        screen->setParentItem(m_window.contentItem());
        return screen;
    }

    // Members are destroyed in reverse order: the window first, then the engine, then the cast.
    AlertCast m_cast;
    QQmlEngine m_engine;
    QQuickWindow m_window;
};

QTEST_MAIN(AlertScreenFlowTest)
#include "tst_screenflow.moc"
