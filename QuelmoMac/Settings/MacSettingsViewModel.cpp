#include "MacSettingsViewModel.h"

#include "EdgeFunction.h"
#include "SettingsRules.h"

#include <BackendClient.h>
#include <Published.h>
#include <MacAuthService.h>
#include <Models/AppUser.h>
#include <Models/NotificationPreferences.h>
#include <PixelAvatar.h>
#include <Settings.h>
#include <SharedDefaults.h>

#include <QPointer>

namespace quelmo {
namespace {

constexpr const char* kUserId = "user_id";
constexpr const char* kDeviceId = "device_id";
const QString kAvatarId = QStringLiteral("avatar_id");

QString optionalText(const std::optional<QString>& text)
{
    return text.value_or(QString());
}

} // namespace

MacSettingsViewModel::MacSettingsViewModel(QObject* parent)
    : MacSettingsViewModel(Services{&BackendClient::shared(), &SharedDefaults::shared(), MacAuthService::current(), {},
                                    std::chrono::milliseconds(500), Settings::current().webURL},
                           parent)
{
}

MacSettingsViewModel::MacSettingsViewModel(Services services, QObject* parent)
    : QObject(parent)
    , m_services(std::move(services))
{
    if (!m_services.now)
        m_services.now = [] { return QDateTime::currentDateTimeUtc(); };
    m_notificationSaveTimer.setSingleShot(true);
    m_notificationSaveTimer.setInterval(m_services.notificationSaveDelay);
    connect(&m_notificationSaveTimer, &QTimer::timeout, this, &MacSettingsViewModel::saveNotificationPreferences);
}

MacSettingsViewModel::~MacSettingsViewModel()
{
    // A switch change still waiting for its save is not lost when the screen goes.
    if (m_notificationSaveTimer.isActive())
        saveNotificationPreferences();
}

std::optional<QString> MacSettingsViewModel::stored(const char* key) const
{
    const SharedDefaults& defaults = *m_services.defaults;
    return defaults.isAvailable() ? defaults.string(QString::fromLatin1(key)) : std::nullopt;
}

// ---- loads ----

QCoro::Task<> MacSettingsViewModel::loadAll()
{
    // Started together, awaited in order; each load handles its own failure.
    auto profile = loadProfile();
    auto notifications = loadNotificationPreferences();
    auto devices = loadDevices();
    co_await std::move(profile);
    co_await std::move(notifications);
    co_await std::move(devices);
}

QCoro::Task<> MacSettingsViewModel::loadProfile()
{
    QPointer self(this);
    const auto userId = stored(kUserId);
    if (!userId) {
        setLoadingProfile(false);
        co_return;
    }
    const BackendResult result =
        co_await m_services.client->from(QStringLiteral("users")).select().eq(QStringLiteral("id"), *userId).single().execute();
    if (!self)
        co_return;
    std::optional<AppUser> user;
    if (result.ok()) {
        try {
            user = AppUser::decode(result.json);
        } catch (const std::exception& error) {
            setProfileError(QString::fromUtf8(error.what()));
        }
    } else {
        setProfileError(result.error);
    }
    if (!user) {
        setLoadingProfile(false);
        co_return;
    }
    setDisplayName(optionalText(user->displayName));
    setEmail(optionalText(user->email));
    const QString avatar = optionalText(user->avatarId);
    setSelectedAvatar(pixelAvatarFromRaw(avatar) ? avatar : QString());

    const AuthResult<Session> session = co_await m_services.client->auth().session();
    if (!self)
        co_return;
    if (!session.value) {
        setProfileError(session.error);
    } else {
        // A guest signed in with no provider at all: no badge claims one.
        const Json provider = session.value->user.appMetadata.value("provider", Json());
        if (provider.is_string() && !session.value->user.isAnonymous && provider != "anonymous")
            setAuthProvider(QString::fromStdString(provider.get<std::string>()));
    }
    setLoadingProfile(false);
}

QCoro::Task<> MacSettingsViewModel::loadNotificationPreferences()
{
    QPointer self(this);
    const auto userId = stored(kUserId);
    if (!userId) {
        setLoadingNotifs(false);
        co_return;
    }
    setLoadingNotifs(true);
    const PreferencesResult result = co_await readNotificationPreferences(*m_services.client, *userId);
    if (!self)
        co_return;
    // A missing row leaves both switches on, as it stands for. After a failed read the stored
    // choices are unknown, and the switches stay locked until a read succeeds.
    if (result.row) {
        setProtectionAlerts(result.row->protectionAlerts);
        setBlocklistChanges(result.row->blocklistChanges);
    }
    publish(this, m_notificationsLoadFailed, !result.ok(), &MacSettingsViewModel::notificationsLoadFailedChanged);
    setLoadingNotifs(false);
}

QCoro::Task<> MacSettingsViewModel::loadDevices()
{
    QPointer self(this);
    const auto userId = stored(kUserId);
    if (!userId)
        co_return;
    const BackendResult result = co_await m_services.client->from(QStringLiteral("devices"))
                                     .select()
                                     .eq(QStringLiteral("user_id"), *userId)
                                     .order(QStringLiteral("last_seen"), false, false)
                                     .execute();
    if (!self)
        co_return;
    QList<Device> devices;
    if (result.ok()) {
        try {
            devices = decodeList<Device>(result.json);
        } catch (const std::exception&) {
        }
    }
    setDevices(devices);
    const auto thisDevice = stored(kDeviceId);
    for (const Device& device : m_devices) {
        if (thisDevice && uuidText(device.id) == *thisDevice) {
            setDeviceName(optionalText(device.deviceName));
            break;
        }
    }
}

// ---- saves ----

void MacSettingsViewModel::enqueueProfileWrite(QString table, QString id, Json changes, QString done, std::function<void()> onSuccess)
{
    BackendClient* client = m_services.client;
    QPointer self(this);
    setDoneMessage({});
    m_profileWrites.enqueue(
        [client, table, id, changes]() -> QCoro::Task<QString> {
            const BackendResult result = co_await client->from(table).update(changes).eq(QStringLiteral("id"), id).execute();
            co_return QString(result.error);
        },
        [self, onSuccess, done](const QString& error) {
            if (!error.isEmpty() && self)
                self->setProfileError(error);
            if (error.isEmpty() && self)
                self->setDoneMessage(done);
            if (error.isEmpty() && onSuccess)
                onSuccess();
            if (self)
                emit self->saveFinished();
        });
}

void MacSettingsViewModel::saveDisplayName()
{
    setEditingName(false);
    setProfileError({});
    const auto userId = stored(kUserId);
    if (!userId)
        return;
    Json changes = Json::object();
    changes["display_name"] = m_displayName.toStdString();
    enqueueProfileWrite(QStringLiteral("users"), *userId, changes, QStringLiteral("Name saved."));
}

void MacSettingsViewModel::saveAvatar()
{
    setProfileError({});
    const auto userId = stored(kUserId);
    if (!userId)
        return;
    Json changes = Json::object();
    changes["avatar_id"] = m_selectedAvatar.isEmpty() ? Json(nullptr) : Json(m_selectedAvatar.toStdString());
    // This computer's copy follows only what the backend stored.
    SharedDefaults* defaults = m_services.defaults;
    const QString avatar = m_selectedAvatar;
    enqueueProfileWrite(QStringLiteral("users"), *userId, changes, QStringLiteral("Avatar saved."), [defaults, avatar] {
        if (defaults->isAvailable())
            defaults->setString(kAvatarId, avatar.isEmpty() ? std::nullopt : std::optional<QString>(avatar));
    });
}

void MacSettingsViewModel::renameDevice()
{
    setProfileError({});
    const auto deviceId = stored(kDeviceId);
    if (!deviceId)
        return;
    Json changes = Json::object();
    changes["device_name"] = m_deviceName.toStdString();
    enqueueProfileWrite(QStringLiteral("devices"), *deviceId, changes, QStringLiteral("Device name saved."));
}

void MacSettingsViewModel::scheduleNotificationSave()
{
    if (m_isLoadingNotifs || m_notificationsLoadFailed)
        return;
    m_notificationSaveTimer.start();
}

void MacSettingsViewModel::saveNotificationPreferences()
{
    m_notificationSaveTimer.stop();
    const auto userId = stored(kUserId);
    if (!userId)
        return;
    BackendClient* client = m_services.client;
    const QString user = *userId;
    const bool protection = m_protectionAlerts;
    const bool blocklist = m_blocklistChanges;
    QPointer self(this);
    // Errors are dropped: the switches stay as the user left them.
    m_notificationWrites.enqueue(
        [client, user, protection, blocklist]() -> QCoro::Task<QString> {
            const PreferencesResult written = co_await writeNotificationPreferences(
                *client, user, PreferencePair::Notifications, protection, blocklist);
            co_return QString(written.error);
        },
        [self](const QString&) {
            if (self)
                emit self->saveFinished();
        });
}

bool MacSettingsViewModel::hasPendingSaves() const
{
    return m_notificationSaveTimer.isActive() || !m_profileWrites.isIdle() || !m_notificationWrites.isIdle();
}

// ---- sign-out and deletion ----

QCoro::Task<> MacSettingsViewModel::performSignOut()
{
    QPointer self(this);
    setProfileError({});
    if (!m_services.auth)
        co_return;
    const QString error = co_await m_services.auth->signOut();
    if (self && !error.isEmpty())
        setProfileError(error);
}

QCoro::Task<> MacSettingsViewModel::performDeleteAccount()
{
    QPointer self(this);
    setProfileError({});
    setDeleting(true);
    // Partners are told first, with the report a sign-out sends: it names a `devices` row of the
    // account, through which the backend finds the user and their partners, and the deletion
    // removes that row. It is this computer's row, or with none stored here (setup never
    // finished on it) the account's most recently seen one; an account without a device had no
    // protection to report. Untold partners stop the deletion.
    const auto storedDevice = stored(kDeviceId);
    std::optional<QString> deviceId = storedDevice;
    const auto userId = stored(kUserId);
    if (!deviceId && userId) {
        const BackendResult found = co_await m_services.client->from(QStringLiteral("devices"))
                                        .select(QStringLiteral("id"))
                                        .eq(QStringLiteral("user_id"), *userId)
                                        .order(QStringLiteral("last_seen"), false, false)
                                        .limit(1)
                                        .maybeSingle()
                                        .execute();
        if (!self)
            co_return;
        if (!found.ok()) {
            setProfileError(partnersNotToldText(found.error));
            setDeleting(false);
            co_return;
        }
        const QString id = found.json.is_object() ? toQString(found.json.value("id", Json())) : QString();
        if (!id.isEmpty())
            deviceId = id.toUpper();
    }
    if (deviceId) {
        const Json report{{"device_id", deviceId->toStdString()}, {"stop_reason", "user_initiated"}, {"severity", "critical"}};
        const QString untold = co_await invokeEdgeFunction(m_services.client, QStringLiteral("dying-breath"), report);
        if (!self)
            co_return;
        if (!untold.isEmpty()) {
            setProfileError(partnersNotToldText(untold));
            setDeleting(false);
            co_return;
        }
    }
    // The account goes next; signing out before the backend confirmed it would leave the data
    // behind with nobody able to reach it.
    QString error = co_await invokeEdgeFunction(m_services.client, QStringLiteral("delete-account"), Json::object());
    if (!self)
        co_return;
    if (error.isEmpty()) {
        // This computer's row is gone with the account: nothing is left to report at sign-out.
        if (storedDevice && m_services.defaults->isAvailable())
            m_services.defaults->remove(QString::fromLatin1(kDeviceId));
        if (!m_services.auth)
            co_return;
        error = co_await m_services.auth->signOut();
        if (!self)
            co_return;
    }
    if (!error.isEmpty()) {
        setProfileError(error);
        setDeleting(false);
    }
}

QString MacSettingsViewModel::partnersNotToldText(const QString& error)
{
    return QStringLiteral("Your partners couldn't be told, so your account was not deleted: ") + error;
}

void MacSettingsViewModel::load()
{
    QCoro::connect(loadAll(), this, [] {});
}

void MacSettingsViewModel::reloadNotificationPreferences()
{
    if (!m_isLoadingNotifs)
        QCoro::connect(loadNotificationPreferences(), this, [] {});
}

void MacSettingsViewModel::signOut()
{
    QCoro::connect(performSignOut(), this, [] {});
}

void MacSettingsViewModel::deleteAccount()
{
    QCoro::connect(performDeleteAccount(), this, [] {});
}

// ---- state ----

QString MacSettingsViewModel::initials() const
{
    return quelmo::initials(m_displayName);
}

QVariantList MacSettingsViewModel::links() const
{
    QString base = m_services.webURL;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QVariantList links;
    for (const auto& [title, path] : {std::pair{"Privacy Policy", "/privacy"}, std::pair{"Terms of Service", "/terms"},
                                      std::pair{"Support", "/support"}}) {
        const QUrl url(base + QLatin1String(path), QUrl::StrictMode);
        if (url.isValid() && !url.isRelative() && !url.host().isEmpty())
            links << QVariantMap{{QStringLiteral("title"), QString::fromLatin1(title)}, {QStringLiteral("url"), url}};
    }
    return links;
}

QVariant MacSettingsViewModel::authProviderValue() const
{
    return m_authProvider ? QVariant(*m_authProvider) : QVariant();
}

QVariantList MacSettingsViewModel::deviceRows() const
{
    const auto thisDevice = stored(kDeviceId);
    const QDateTime now = m_services.now();
    QVariantList rows;
    for (const Device& device : m_devices) {
        const QString id = uuidText(device.id);
        const bool isThis = thisDevice && *thisDevice == id;
        const QString label = platformLabel(device.platform);
        QString name;
        if (isThis)
            name = m_deviceName.isEmpty() ? label : m_deviceName;
        else
            name = device.deviceName.value_or(label);
        rows << QVariantMap{
            {QStringLiteral("id"), id},
            {QStringLiteral("name"), name},
            {QStringLiteral("isThisDevice"), isThis},
            {QStringLiteral("isConnected"), device.tunnelConnected},
            {QStringLiteral("statusText"), device.tunnelConnected ? QStringLiteral("Protected") : lastSeenText(device.lastSeen, now)},
            {QStringLiteral("platformLabel"), label},
            {QStringLiteral("symbol"), device.platform == QStringLiteral("macos") ? QStringLiteral("laptopcomputer")
                                                                                   : QStringLiteral("iphone")},
        };
    }
    return rows;
}

void MacSettingsViewModel::setDisplayName(const QString& name)
{
    publish(this, m_displayName, name, &MacSettingsViewModel::displayNameChanged);
}

void MacSettingsViewModel::setEmail(const QString& email)
{
    publish(this, m_email, email, &MacSettingsViewModel::emailChanged);
}

void MacSettingsViewModel::setAuthProvider(std::optional<QString> provider)
{
    publish(this, m_authProvider, provider, &MacSettingsViewModel::authProviderChanged);
}

void MacSettingsViewModel::setSelectedAvatar(const QString& avatar)
{
    publish(this, m_selectedAvatar, avatar, &MacSettingsViewModel::selectedAvatarChanged);
}

void MacSettingsViewModel::setLoadingProfile(bool value)
{
    publish(this, m_isLoadingProfile, value, &MacSettingsViewModel::isLoadingProfileChanged);
}

void MacSettingsViewModel::setEditingName(bool editing)
{
    publish(this, m_isEditingName, editing, &MacSettingsViewModel::isEditingNameChanged);
}

void MacSettingsViewModel::setDoneMessage(const QString& text)
{
    if (m_doneMessage == text)
        return;
    m_doneMessage = text;
    emit doneMessageChanged();
}

void MacSettingsViewModel::setProfileError(const QString& text)
{
    publish(this, m_profileError, text, &MacSettingsViewModel::profileErrorChanged);
}

void MacSettingsViewModel::setProtectionAlerts(bool on)
{
    if (m_protectionAlerts == on)
        return;
    // Unread switches take no change: the switch goes back to what it showed.
    if (m_notificationsLoadFailed && !m_isLoadingNotifs) {
        emit protectionAlertsChanged();
        return;
    }
    m_protectionAlerts = on;
    emit protectionAlertsChanged();
    scheduleNotificationSave();
}

void MacSettingsViewModel::setBlocklistChanges(bool on)
{
    if (m_blocklistChanges == on)
        return;
    // Unread switches take no change: the switch goes back to what it showed.
    if (m_notificationsLoadFailed && !m_isLoadingNotifs) {
        emit blocklistChangesChanged();
        return;
    }
    m_blocklistChanges = on;
    emit blocklistChangesChanged();
    scheduleNotificationSave();
}

void MacSettingsViewModel::setLoadingNotifs(bool value)
{
    publish(this, m_isLoadingNotifs, value, &MacSettingsViewModel::isLoadingNotifsChanged);
}

void MacSettingsViewModel::setDevices(QList<Device> devices)
{
    m_devices = std::move(devices);
    emit devicesChanged();
}

void MacSettingsViewModel::setDeviceName(const QString& name)
{
    if (m_deviceName == name)
        return;
    m_deviceName = name;
    emit deviceNameChanged();
    // This computer's row shows the name as it is typed.
    emit devicesChanged();
}

void MacSettingsViewModel::setDeleting(bool value)
{
    publish(this, m_isDeleting, value, &MacSettingsViewModel::isDeletingChanged);
}

} // namespace quelmo
