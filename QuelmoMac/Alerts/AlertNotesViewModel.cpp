#include "AlertNotesViewModel.h"

#include "AlertRules.h"

#include <BackendClient.h>
#include <Console.h>
#include <HttpSession.h>
#include <Models/ReplyRows.h>
#include <SharedDefaults.h>

#include <QSet>
#include <QStringDecoder>

#include <QCoroTimer>

namespace quelmo {

namespace {

// One row of the users lookup.
struct UserInfo {
    QUuid id;
    std::optional<QString> displayName;
    std::optional<QString> avatarId;

    static UserInfo decode(const Json& json)
    {
        static constexpr auto fields = std::make_tuple(json::field("id", &UserInfo::id),
                                                       json::field("display_name", &UserInfo::displayName),
                                                       json::field("avatar_id", &UserInfo::avatarId));
        return json::decodeFields<UserInfo>(json, fields);
    }
};

QString currentUserFromSettings()
{
    return SharedDefaults::shared().string(QStringLiteral("user_id")).value_or(QString());
}

QString failureBody(const QByteArray& body)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(body);
    return decoder.hasError() ? QStringLiteral("no body") : text;
}

} // namespace

AlertNotesViewModel::AlertNotesViewModel(QObject* parent)
    : AlertNotesViewModel(&BackendClient::shared(), QUuid(), currentUserFromSettings(), parent)
{
}

AlertNotesViewModel::AlertNotesViewModel(BackendClient* client, const QUuid& alertId, QString currentUserId,
                                         QObject* parent)
    : QObject(parent)
    , m_client(client)
    , m_alertId(alertId)
    , m_currentUserId(std::move(currentUserId))
{
}

AlertNotesViewModel::~AlertNotesViewModel()
{
    // A screen torn down without close() still leaves no channel behind.
    if (m_notesChannel && m_client)
        m_client->removeChannel(m_notesChannel);
}

QString AlertNotesViewModel::alertIdText() const
{
    return m_alertId.isNull() ? QString() : uuidText(m_alertId);
}

void AlertNotesViewModel::setAlertIdText(const QString& text)
{
    if (!m_alertId.isNull())
        return;
    if (const auto id = parseUuid(text)) {
        m_alertId = *id;
        emit alertIdChanged();
    }
}

QString AlertNotesViewModel::channelName() const
{
    return QStringLiteral("alert-notes-") + alertIdText().left(8);
}

// ---- loading ------------------------------------------------------------------------------

QCoro::Task<> AlertNotesViewModel::loadNotes()
{
    QPointer self(this);
    // Loads may overlap (a send's reload while the screen's own runs): only the latest one
    // stores its notes, reports its failure and ends the loading state.
    const quint64 generation = ++m_loadGeneration;
    auto current = [&] { return self && generation == m_loadGeneration; };
    setLoading(true);
    const QString alertText = alertIdText();
    const BackendResult result = co_await m_client->from(QStringLiteral("alert_notes"))
                                     .select(QStringLiteral("*"))
                                     .eq(QStringLiteral("alert_id"), alertText)
                                     .order(QStringLiteral("created_at"), true)
                                     .execute();
    if (!current())
        co_return;
    QString error;
    std::optional<QList<AlertNote>> notes = rowsOf<AlertNote>(result, &error);
    if (!notes) {
        console().notice(QStringLiteral("[AlertNotes] loadNotes error: ") + error);
        setLoading(false);
        co_return;
    }
    const qsizetype count = notes->size();
    setNotes(std::move(*notes));
    console().info(QStringLiteral("[AlertNotes] loaded %1 notes for alert %2").arg(count).arg(alertText));
    co_await loadUserInfo();
    if (current())
        setLoading(false);
}

QCoro::Task<> AlertNotesViewModel::loadUserInfo()
{
    QPointer self(this);
    QStringList ids;
    QSet<QString> seen;
    auto collect = [&](const QUuid& id) {
        const QString text = uuidText(id);
        if (text == m_currentUserId || m_userNames.contains(text.toLower()) || seen.contains(text))
            return;
        seen.insert(text);
        ids << text;
    };
    for (const AlertNote& note : std::as_const(m_notes))
        collect(note.senderId);
    for (const AlertNote& note : std::as_const(m_notes)) {
        if (note.recipientId)
            collect(*note.recipientId);
    }
    if (ids.isEmpty())
        co_return;

    const BackendResult result = co_await m_client->from(QStringLiteral("users"))
                                     .select(QStringLiteral("id, display_name, avatar_id"))
                                     .in(QStringLiteral("id"), ids)
                                     .execute();
    if (!self)
        co_return;
    const auto users = rowsOf<UserInfo>(result);
    if (!users)
        co_return;
    for (const UserInfo& user : *users) {
        const QString key = userKey(user.id);
        const QString name = user.displayName.value_or(QStringLiteral("Partner"));
        m_userNames.insert(key, firstWord(name));
        m_userAvatarIds.insert(key, user.avatarId);
        m_userInitials.insert(key, nameInitials(name));
    }
    rebuildViews();
}

void AlertNotesViewModel::setNotes(QList<AlertNote> notes)
{
    const qsizetype before = m_notes.size();
    m_notes = std::move(notes);
    rebuildViews();
    if (m_notes.size() != before)
        emit noteCountChanged();
}

void AlertNotesViewModel::appendLiveNote(const AlertNote& note)
{
    if (note.alertId != m_alertId)
        return; // another alert whose id starts alike shares the channel's name
    for (const AlertNote& held : std::as_const(m_notes)) {
        if (held.id == note.id)
            return;
    }
    QList<AlertNote> notes = m_notes;
    notes.append(note);
    setNotes(std::move(notes));
}

// ---- names --------------------------------------------------------------------------------

QString AlertNotesViewModel::displayName(const QString& senderId) const
{
    const QString key = senderId.toLower();
    if (key == m_currentUserId.toLower())
        return QStringLiteral("You");
    return m_userNames.value(key, QStringLiteral("Partner"));
}

std::optional<QString> AlertNotesViewModel::avatarId(const QUuid& senderId) const
{
    return m_userAvatarIds.value(userKey(senderId));
}

QString AlertNotesViewModel::initials(const QUuid& senderId) const
{
    const QString key = userKey(senderId);
    if (const auto it = m_userInitials.constFind(key); it != m_userInitials.constEnd())
        return *it;
    return displayName(key).left(2).toUpper();
}

// ---- what the screens draw ----------------------------------------------------------------

QVariantMap AlertNotesViewModel::noteView(const AlertNote& note) const
{
    const bool mine = isOwnNote(note, m_currentUserId);
    const bool explanation = !note.recipientId;
    const QString name = displayName(uuidText(note.senderId));
    const auto avatar = avatarId(note.senderId);
    return {
        {QStringLiteral("id"), uuidText(note.id)},
        {QStringLiteral("senderId"), uuidText(note.senderId)},
        {QStringLiteral("recipientId"), note.recipientId ? uuidText(*note.recipientId) : QString()},
        {QStringLiteral("message"), note.message},
        {QStringLiteral("createdAt"), note.createdAt},
        {QStringLiteral("mine"), mine},
        {QStringLiteral("explanation"), explanation},
        {QStringLiteral("senderName"), name},
        {QStringLiteral("senderAvatarId"), avatar ? QVariant(*avatar) : QVariant()},
        {QStringLiteral("senderInitials"), initials(note.senderId)},
        {QStringLiteral("title"), noteTitle(mine, explanation, name)},
    };
}

void AlertNotesViewModel::rebuildViews()
{
    auto views = [this](const QList<AlertNote>& notes) {
        QVariantList out;
        out.reserve(notes.size());
        for (const AlertNote& note : notes)
            out << noteView(note);
        return out;
    };
    m_noteViews = views(m_notes);
    m_explanationViews = views(explanationNotes(m_notes));
    m_conversationViews = views(conversationNotes(m_notes, m_currentUserId));
    m_threadViews.clear();
    const auto threads =
        partnerThreads(m_notes, m_currentUserId, [this](const QUuid& id) { return displayName(uuidText(id)); });
    for (const PartnerThread& thread : threads) {
        m_threadViews << QVariantMap{{QStringLiteral("partnerId"), uuidText(thread.partnerId)},
                                     {QStringLiteral("partnerName"), thread.partnerName},
                                     {QStringLiteral("notes"), views(thread.notes)}};
    }
    emit threadChanged();
}

// ---- sending ------------------------------------------------------------------------------

QCoro::Task<bool> AlertNotesViewModel::sendNote(QString message, std::optional<QUuid> recipient)
{
    QPointer self(this);
    const QString text = message.trimmed();
    if (text.isEmpty())
        co_return false;
    const QString key = recipient ? uuidText(*recipient) : QString();
    // One note at a time per recipient: a second press while the first is on its way would
    // store the same note twice.
    if (m_sendingRecipients.contains(key))
        co_return false;
    beginSend(key);

    const AuthResult<QString> token = co_await m_client->auth().accessToken();
    if (!self)
        co_return false;
    if (!token.ok()) {
        console().notice(QStringLiteral("[AlertNotes] sendNote error: ") + token.error);
        endSend(key);
        co_return false;
    }

    const Transport& transport = m_client->transport();
    const QNetworkRequest request = edgeFunctionRequest(transport.backendURL(), transport.anonKey(),
                                                        QStringLiteral("send-alert-note"), *token.value);
    const QUrl url = request.url();
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        endSend(key);
        co_return false;
    }
    Json body = Json::object();
    body["alert_id"] = alertIdText().toStdString();
    body["message"] = text.toStdString();
    if (recipient)
        body["recipient_id"] = key.toStdString();

    const HttpResponse response = co_await HttpSession::shared().post(request, QByteArray::fromStdString(body.dump()));
    if (!self)
        co_return false;
    if (response.status == 0) {
        console().notice(QStringLiteral("[AlertNotes] sendNote error: ") + response.errorString);
        endSend(key);
        co_return false;
    }
    if (!response.isSuccess()) {
        console().notice(QStringLiteral("[AlertNotes] sendNote failed: HTTP %1 \u2014 %2")
                             .arg(response.status)
                             .arg(failureBody(response.body)));
        endSend(key);
        co_return false;
    }
    co_await loadNotes();
    if (!self)
        co_return false;
    setDoneMessage(recipient ? QStringLiteral("Message sent to %1.").arg(displayName(key)) : QStringLiteral("Message sent."));
    endSend(key);
    co_return true;
}

void AlertNotesViewModel::beginSend(const QString& key)
{
    setDoneMessage({});
    m_sendingRecipients.append(key);
    emit isSendingChanged();
}

void AlertNotesViewModel::setDoneMessage(const QString& text)
{
    if (m_doneMessage == text)
        return;
    m_doneMessage = text;
    emit doneMessageChanged();
}

void AlertNotesViewModel::endSend(const QString& key)
{
    m_sendingRecipients.removeOne(key);
    emit isSendingChanged();
}

bool AlertNotesViewModel::send(const QString& message, const QString& recipientId)
{
    std::optional<QUuid> recipient;
    if (!recipientId.isEmpty()) {
        recipient = parseUuid(recipientId);
        if (!recipient)
            return false;
    }
    const QString key = recipient ? uuidText(*recipient) : QString();
    if (message.trimmed().isEmpty() || m_sendingRecipients.contains(key))
        return false;
    QCoro::connect(sendNote(message, recipient), this,
                   [this, recipientId](bool accepted) { emit sendFinished(recipientId, accepted); });
    return true;
}

// ---- the live channel ---------------------------------------------------------------------

QCoro::Task<> AlertNotesViewModel::subscribeToNotes()
{
    QPointer self(this);
    if (m_closed || m_alertId.isNull())
        co_return;
    if (m_notesChannel) {
        QPointer<RealtimeChannel> earlier = m_notesChannel;
        m_notesChannel = nullptr;
        co_await m_client->removeChannel(earlier);
        if (!self || m_closed)
            co_return;
    }

    // The channel of this name may still be leaving (this alert's screen was just closed): the
    // connection would hand it out and then delete it, so wait until it is gone.
    QPointer<RealtimeChannel> channel = m_client->channel(channelName());
    for (int attempt = 0; channel && channel->state() == RealtimeChannel::State::Leaving && attempt < 120; ++attempt) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
        if (!self || m_closed)
            co_return;
        channel = m_client->channel(channelName());
    }
    if (!channel)
        co_return;
    m_notesChannel = channel;

    channel->onPostgresChanges(RealtimeEvent::Insert, QStringLiteral("public"), QStringLiteral("alert_notes"),
                               [self, channel](const Json& change) {
                                   if (!self || !channel || self->m_notesChannel != channel)
                                       return;
                                   try {
                                       const Json record = change.value("record", Json::object());
                                       self->appendLiveNote(realtimeDateDecoder().decode<AlertNote>(record));
                                   } catch (const DecodeError&) {
                                   }
                               });
    const QString error = co_await channel->subscribe();
    if (!self)
        co_return;
    if (m_notesChannel != channel)
        co_return; // closed or replaced meanwhile
    if (m_closed || !error.isEmpty()) {
        // Not joined: hold nothing, so the next open tries again.
        m_notesChannel = nullptr;
        if (!error.isEmpty())
            setLiveUpdatesOff(true);
        co_await m_client->removeChannel(channel);
        co_return;
    }
    setLiveUpdatesOff(false);
}

QCoro::Task<> AlertNotesViewModel::unsubscribeFromNotes()
{
    if (!m_notesChannel)
        co_return;
    QPointer<RealtimeChannel> channel = m_notesChannel;
    m_notesChannel = nullptr;
    // The client outlives every screen: the removal finishes even when this model is gone.
    co_await m_client->removeChannel(channel);
}

QCoro::Task<> AlertNotesViewModel::openTask()
{
    QPointer self(this);
    co_await loadNotes();
    if (!self || m_closed)
        co_return;
    co_await subscribeToNotes();
}

void AlertNotesViewModel::open()
{
    m_closed = false;
    QCoro::connect(openTask(), this, [] {});
}

void AlertNotesViewModel::close()
{
    m_closed = true;
    if (m_notesChannel && m_client)
        m_client->removeChannel(m_notesChannel);
    m_notesChannel = nullptr;
}

// ---- published flags ----------------------------------------------------------------------

void AlertNotesViewModel::setLoading(bool loading)
{
    if (m_isLoading == loading)
        return;
    m_isLoading = loading;
    emit isLoadingChanged();
}

void AlertNotesViewModel::setLiveUpdatesOff(bool off)
{
    if (m_liveUpdatesOff == off)
        return;
    m_liveUpdatesOff = off;
    emit liveUpdatesOffChanged();
}

} // namespace quelmo
