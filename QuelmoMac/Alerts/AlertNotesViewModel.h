#pragma once

#include <Models/Alerts.h>
#include <Realtime.h>

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <optional>

namespace quelmo {

class BackendClient;


// The note thread of one alert while a screen of that alert is open: loads the notes with the
// names, avatars and initials of their people, sends notes through the "send-alert-note"
// function, and appends notes inserted meanwhile, heard on the alert's realtime channel
// ("alert-notes-" and the first eight characters of the alert id). Failures never reach the
// screen: they are console lines tagged "[AlertNotes]".
//
// A screen makes one (`alertId` set once), calls open() when shown and close() when it goes
// away; the channel is closed then even when the load or the join is still under way. The
// lists the screens draw come ready: notes in thread order, the explanations, the current
// user's conversation with the owner and the owner's threads with each partner, each note with
// its sender's name, avatar, initials and title.
class AlertNotesViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString alertId READ alertIdText WRITE setAlertIdText NOTIFY alertIdChanged)
    Q_PROPERTY(QString currentUserId READ currentUserId CONSTANT)
    // [{id, senderId, recipientId ("" for none), message, createdAt, mine, explanation,
    //   senderName, senderAvatarId (undefined for none), senderInitials, title}]
    Q_PROPERTY(QVariantList notes READ noteViews NOTIFY threadChanged)
    Q_PROPERTY(QVariantList explanationNotes READ explanationViews NOTIFY threadChanged)
    Q_PROPERTY(QVariantList conversationNotes READ conversationViews NOTIFY threadChanged)
    // [{partnerId, partnerName, notes}]
    Q_PROPERTY(QVariantList partnerThreads READ threadViews NOTIFY threadChanged)
    Q_PROPERTY(int noteCount READ noteCount NOTIFY noteCountChanged)
    Q_PROPERTY(bool isSending READ isSending NOTIFY isSendingChanged)
    // What the last send did ("Message sent to Maya."), for a screen reader: the thread shows the
    // note by itself. Empty while a new one runs.
    Q_PROPERTY(QString doneMessage READ doneMessage NOTIFY doneMessageChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    // Recipient ids (upper case; "" for a note to everyone) with a send under way.
    Q_PROPERTY(QStringList sendingRecipients READ sendingRecipients NOTIFY isSendingChanged)
    // The alert's channel could not be joined: new notes show only after the next load.
    Q_PROPERTY(bool liveUpdatesOff READ liveUpdatesOff NOTIFY liveUpdatesOffChanged)

public:
    // Over the process's backend client; the current user is the shared settings' "user_id"
    // ("" when there is none). The screen sets `alertId`.
    explicit AlertNotesViewModel(QObject* parent = nullptr);
    AlertNotesViewModel(BackendClient* client, const QUuid& alertId, QString currentUserId, QObject* parent = nullptr);
    ~AlertNotesViewModel() override;

    const QUuid& alertId() const { return m_alertId; }
    QString alertIdText() const;
    // Takes the first valid id; later writes change nothing.
    void setAlertIdText(const QString& text);
    const QString& currentUserId() const { return m_currentUserId; }

    const QList<AlertNote>& notes() const { return m_notes; }
    const QHash<QString, QString>& userNames() const { return m_userNames; }
    const QHash<QString, std::optional<QString>>& userAvatarIds() const { return m_userAvatarIds; }
    const QHash<QString, QString>& userInitials() const { return m_userInitials; }
    bool isSending() const { return !m_sendingRecipients.isEmpty(); }
    QString doneMessage() const { return m_doneMessage; }
    bool isLoading() const { return m_isLoading; }
    bool liveUpdatesOff() const { return m_liveUpdatesOff; }
    QStringList sendingRecipients() const { return m_sendingRecipients; }
    const RealtimeChannel* notesChannel() const { return m_notesChannel; }

    QVariantList noteViews() const { return m_noteViews; }
    QVariantList explanationViews() const { return m_explanationViews; }
    QVariantList conversationViews() const { return m_conversationViews; }
    QVariantList threadViews() const { return m_threadViews; }
    int noteCount() const { return int(m_notes.size()); }

    // The thread, then the names of its people. Never fails outward; a load overtaken by a
    // later one stores and reports nothing.
    QCoro::Task<> loadNotes();
    // Sends one note (to `recipient` alone, or to everyone the alert went to) and reloads the
    // thread. True once the backend took it and the thread was reloaded. An empty message, or a
    // second note to the same recipient while one is on its way, sends nothing.
    QCoro::Task<bool> sendNote(QString message, std::optional<QUuid> recipient);
    // Opens the alert's channel (again: an earlier one is closed first) and appends new notes.
    QCoro::Task<> subscribeToNotes();
    QCoro::Task<> unsubscribeFromNotes();

    // The sender as a note shows them: "You" for the current user, else the first word of their
    // name, else "Partner".
    Q_INVOKABLE QString displayName(const QString& senderId) const;
    std::optional<QString> avatarId(const QUuid& senderId) const;
    QString initials(const QUuid& senderId) const;

    // For the screens: load, then listen (once the screen is shown).
    Q_INVOKABLE void open();
    // The screen goes away: the channel closes and no later step of open() opens it again.
    Q_INVOKABLE void close();
    // Starts a send and reports its end through sendFinished; false when nothing was started
    // (an empty message, a bad recipient id, or a send to that recipient already under way).
    Q_INVOKABLE bool send(const QString& message, const QString& recipientId);

signals:
    void alertIdChanged();
    void threadChanged();
    void noteCountChanged();
    void isSendingChanged();
    void doneMessageChanged();
    void isLoadingChanged();
    void liveUpdatesOffChanged();
    // A send started by send() ended; `recipientId` as given to it.
    void sendFinished(const QString& recipientId, bool accepted);

private:
    QCoro::Task<> loadUserInfo();
    QCoro::Task<> openTask();
    void appendLiveNote(const AlertNote& note);
    void setNotes(QList<AlertNote> notes);
    void rebuildViews();
    QVariantMap noteView(const AlertNote& note) const;
    void setLoading(bool loading);
    void setLiveUpdatesOff(bool off);
    void beginSend(const QString& key);
    void setDoneMessage(const QString& text);
    void endSend(const QString& key);
    QString channelName() const;

    BackendClient* m_client = nullptr;
    QUuid m_alertId;
    QString m_currentUserId;
    QList<AlertNote> m_notes;
    QHash<QString, QString> m_userNames;
    QHash<QString, std::optional<QString>> m_userAvatarIds;
    QHash<QString, QString> m_userInitials;
    QPointer<RealtimeChannel> m_notesChannel;
    QStringList m_sendingRecipients; // one entry per send under way
    QString m_doneMessage;
    quint64 m_loadGeneration = 0;
    bool m_isLoading = false;
    bool m_liveUpdatesOff = false;
    bool m_closed = false;

    QVariantList m_noteViews;
    QVariantList m_explanationViews;
    QVariantList m_conversationViews;
    QVariantList m_threadViews;
};

} // namespace quelmo
