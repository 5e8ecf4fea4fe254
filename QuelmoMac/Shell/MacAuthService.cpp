#include "MacAuthService.h"

#include "BrowserLauncher.h"
#include "Console.h"
#include "ContentFilterManager.h"
#include "DNSProxyManager.h"
#include "DeviceKeychain.h"
#include "HostName.h"
#include "Published.h"
#include "SystemExtensionActivator.h"

#include <Models/AppUser.h>
#include <BackendClient.h>
#include <Models/Device.h>
#include <HttpSession.h>
#include <Models/Json.h>
#include <SharedDefaults.h>

#include <QQmlEngine>
#include <QRandomGenerator>
#include <QUrlQuery>

namespace quelmo {
namespace {

const QString kUserId = QStringLiteral("user_id");
const QString kDeviceId = QStringLiteral("device_id");
const QString kAghClientId = QStringLiteral("agh_client_id");
const QString kApnsToken = QStringLiteral("apns_token");
const QString kAvatarId = QStringLiteral("avatar_id");

QPointer<MacAuthService>& currentReference()
{
    static QPointer<MacAuthService> reference;
    return reference;
}

QString randomState()
{
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Compares without stopping at the first difference, so timing tells nothing about the state.
bool sameSecret(const QString& a, const QString& b)
{
    const QByteArray x = a.toUtf8(), y = b.toUtf8();
    if (x.size() != y.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < x.size(); ++i)
        diff |= static_cast<unsigned char>(x[i] ^ y[i]);
    return diff == 0;
}

// The three values of a session's user the service reads; none without a usable session.
struct SessionUser {
    QUuid id;
    QString email;
    bool isAnonymous = false;
};

std::optional<SessionUser> sessionUser(const AuthResult<Session>& session)
{
    if (!session.value)
        return std::nullopt;
    const auto id = parseUuid(session.value->user.id);
    if (!id)
        return std::nullopt;
    return SessionUser{*id, session.value->user.email, session.value->user.isAnonymous};
}

QString sessionError(const AuthResult<Session>& session)
{
    return session.error.isEmpty() ? QStringLiteral("The session has no valid user.") : session.error;
}

} // namespace

MacAuthService::Services MacAuthService::processServices()
{
    Services services;
    services.client = &BackendClient::shared();
    services.defaults = &SharedDefaults::shared();
    services.proxy = &DNSProxyManager::shared();
    services.filter = &ContentFilterManager::shared();
    services.activator = &SystemExtensionActivator::shared();
    services.settings = Settings::current();
    services.hostName = localHostName;
    return services;
}

MacAuthService::MacAuthService(Services services, QObject* parent)
    : QObject(parent)
    , m_services(std::move(services))
{
    if (!m_services.hostName)
        m_services.hostName = localHostName;
    if (!m_services.openUrl)
        m_services.openUrl = openInBrowser;
    if (m_services.client)
        connect(&m_services.client->auth(), &AuthClient::sessionChanged, this, &MacAuthService::onSessionChanged);
}

void MacAuthService::onSessionChanged()
{
    // The client forgets a session only when the backend refused it, or at our own sign-out.
    if (m_isAuthenticated && !m_signingOut && !m_services.client->auth().currentSession())
        endSessionLocally();
}

void MacAuthService::endSessionLocally()
{
    console().notice(QStringLiteral("[MacAuthService] The backend ended the session; signed out on this machine"));
    SharedDefaults& defaults = *m_services.defaults;
    if (defaults.isAvailable()) {
        for (const QString& key : {kDeviceId, kAghClientId, kUserId, kApnsToken, kAvatarId})
            defaults.remove(key);
    }
    QCoro::connect(DeviceKeychain::remove(QString(kDeviceId)), this, [] {});
    setCurrentUserID(std::nullopt);
    setOnboardingComplete(false);
    setGuest(false);
    setPendingState({});
    setSessionEndedMessage(QStringLiteral("Your session has ended. Please sign in again."));
    setAuthenticated(false);
    emit signedOut();
}

MacAuthService::~MacAuthService() = default;

MacAuthService* MacAuthService::current()
{
    return currentReference();
}

void MacAuthService::setCurrent(MacAuthService* service)
{
    currentReference() = service;
}

MacAuthService* MacAuthService::create(QQmlEngine*, QJSEngine*)
{
    MacAuthService* service = current();
    if (!service) {
        service = new MacAuthService(processServices());
        setCurrent(service);
    }
    QQmlEngine::setObjectOwnership(service, QQmlEngine::CppOwnership);
    return service;
}

QString MacAuthService::currentUserIdText() const
{
    return m_currentUserID ? uuidText(*m_currentUserID) : QString();
}

// ---- launch ----

QCoro::Task<> MacAuthService::checkSession()
{
    QPointer self(this);
    const auto session = co_await m_services.client->auth().session();
    if (!self)
        co_return;
    const auto found = sessionUser(session);
    if (!found) {
        setAuthenticated(false);
        setLoading(false);
        co_return;
    }
    const SessionUser user = *found;
    setCurrentUserID(user.id);
    setAuthenticated(true);
    setGuest(user.isAnonymous);

    SharedDefaults& defaults = *m_services.defaults;
    // An empty id is none: the DNS proxy cannot serve with it.
    const bool hasClientId = defaults.isAvailable() && !defaults.string(kAghClientId).value_or(QString()).isEmpty();
    setOnboardingComplete(hasClientId);

    co_await resolveUserTableID(user.id);
    if (self && !hasClientId)
        co_await restoreDeviceRegistration();
    if (self)
        setLoading(false);
}

QCoro::Task<> MacAuthService::resolveUserTableID(QUuid authUserId)
{
    QPointer self(this);
    auto reply = co_await m_services.client->from(QStringLiteral("users"))
                     .select()
                     .eq(QStringLiteral("auth_id"), uuidText(authUserId))
                     .single()
                     .execute();
    if (!self)
        co_return;
    QString error = reply.error;
    if (error.isEmpty()) {
        try {
            const AppUser user = AppUser::decode(reply.json);
            if (m_services.defaults->isAvailable())
                m_services.defaults->setString(kUserId, uuidText(user.id));
            co_return;
        } catch (const DecodeError& e) {
            error = QString::fromStdString(e.what());
        }
    }
    console().notice(QStringLiteral("[MacAuthService] Failed to resolve user table ID for auth %1: %2")
                         .arg(uuidText(authUserId), error));
}

// ---- browser and guest sign-in ----

QUrl MacAuthService::beginBrowserSignIn(const QString& provider)
{
    QUrl url(m_services.settings.webURL);
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + QStringLiteral("/login"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("provider"), provider);
    setPendingState(randomState());
    query.addQueryItem(QStringLiteral("state"), m_pendingState);
    url.setQuery(query);
    return url;
}

void MacAuthService::cancelBrowserSignIn()
{
    setPendingState({});
}

bool MacAuthService::openBrowserSignIn(const QString& provider)
{
    const QUrl url = beginBrowserSignIn(provider);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        setPendingState({});
        return false;
    }
    // Without a browser the person opens the page by hand; the callback is awaited all the same.
    const QString state = m_pendingState;
    m_services.openUrl(url, this, [this, state, url] {
        if (m_pendingState == state)
            setManualSignInAddress(url.toString(QUrl::FullyEncoded));
    });
    return true;
}

bool MacAuthService::claimBrowserSignIn(const QString& state)
{
    if (m_pendingState.isEmpty() || !sameSecret(state, m_pendingState))
        return false;
    setPendingState({});
    return true;
}

QCoro::Task<QString> MacAuthService::handleAuthCallback(QString accessToken, QString refreshToken)
{
    QPointer self(this);
    const auto session = co_await m_services.client->auth().setSession(accessToken, refreshToken);
    if (!self)
        co_return QString();
    const auto found = sessionUser(session);
    if (!found)
        co_return sessionError(session);
    const SessionUser user = *found;

    Json row;
    row["auth_id"] = uuidText(user.id).toStdString();
    row["email"] = user.email.toStdString();
    const bool here = co_await startSignedIn(user.id, std::move(row), user.isAnonymous);
    if (here)
        co_await restoreDeviceRegistration();
    co_return QString();
}

QCoro::Task<bool> MacAuthService::startSignedIn(QUuid authUserId, Json row, bool guest)
{
    QPointer self(this);
    co_await m_services.client->from(QStringLiteral("users"))
        .upsert(row, QStringLiteral("auth_id"))
        .execute();
    if (!self)
        co_return false;

    setCurrentUserID(authUserId);
    setGuest(guest);
    setSessionEndedMessage({});
    setAuthenticated(true);

    co_await resolveUserTableID(authUserId);
    co_return !self.isNull();
}

QCoro::Task<QString> MacAuthService::completeBrowserSignIn(QString accessToken, QString refreshToken)
{
    QPointer self(this);
    const QString error = co_await handleAuthCallback(accessToken, refreshToken);
    if (self && !error.isEmpty())
        emit operationFailed(QStringLiteral("handleAuthCallback"), error);
    co_return error;
}

QCoro::Task<QString> MacAuthService::signInAsGuest()
{
    QPointer self(this);
    const auto session = co_await m_services.client->auth().signInAnonymously();
    if (!self)
        co_return QString();
    const auto found = sessionUser(session);
    if (!found)
        co_return sessionError(session);
    const SessionUser user = *found;

    Json row;
    row["auth_id"] = uuidText(user.id).toStdString();
    row["display_name"] = "Guest";
    row["is_guest"] = "true";
    co_await startSignedIn(user.id, std::move(row), true);
    co_return QString();
}

void MacAuthService::startGuestSignIn()
{
    QCoro::connect(signInAsGuest(), this, [this](const QString& error) {
        if (!error.isEmpty())
            emit operationFailed(QStringLiteral("signInAsGuest"), error);
    });
}

// ---- device registration restore ----

QCoro::Task<> MacAuthService::restoreDeviceRegistration()
{
    QPointer self(this);
    SharedDefaults& defaults = *m_services.defaults;
    if (!defaults.isAvailable())
        co_return;
    const auto userId = defaults.string(kUserId);
    if (!userId)
        co_return;

    std::optional<Device> device;
    auto decodeRow = [](const BackendResult& reply) -> std::optional<Device> {
        if (!reply.error.isEmpty())
            return std::nullopt;
        try {
            return Device::decode(reply.json);
        } catch (const DecodeError&) {
            return std::nullopt;
        }
    };

    if (const auto keychainId = co_await DeviceKeychain::read(QString(kDeviceId))) {
        if (!self)
            co_return;
        auto reply = co_await m_services.client->from(QStringLiteral("devices"))
                         .select()
                         .eq(QStringLiteral("id"), *keychainId)
                         .eq(QStringLiteral("user_id"), *userId)
                         .single()
                         .execute();
        device = decodeRow(reply);
    }
    if (!self)
        co_return;
    if (!device) {
        auto reply = co_await m_services.client->from(QStringLiteral("devices"))
                         .select()
                         .eq(QStringLiteral("user_id"), *userId)
                         .eq(QStringLiteral("platform"), QStringLiteral("macos"))
                         .order(QStringLiteral("created_at"), /*ascending*/ false)
                         .limit(1)
                         .single()
                         .execute();
        if (!self)
            co_return;
        device = decodeRow(reply);
    }
    if (!device || device->aghClientId.value_or(QString()).isEmpty())
        co_return;

    const QString deviceId = uuidText(device->id);
    defaults.setString(kAghClientId, *device->aghClientId);
    defaults.setString(kDeviceId, deviceId);
    co_await DeviceKeychain::save(deviceId, QString(kDeviceId));
    if (!self)
        co_return;
    setOnboardingComplete(true);

    // Three separate repairs, each attempted once; their failures change nothing here.
    QList<Json> repairs;
    if (device->deviceName.value_or(QString()).isEmpty()) {
        const QString name = m_services.hostName();
        Json body = Json::object();
        body["device_name"] = deviceNameFor(name).toStdString();
        repairs.append(body);
    }
    Json disconnected = Json::object();
    disconnected["tunnel_connected"] = false;
    repairs.append(disconnected);
    Json noStopReason = Json::object();
    noStopReason["stop_reason"] = nullptr;
    repairs.append(noStopReason);
    for (const Json& body : repairs) {
        co_await m_services.client->from(QStringLiteral("devices")).update(body).eq(QStringLiteral("id"), deviceId).execute();
        if (!self)
            co_return;
    }

    co_await m_services.proxy->checkStatus();
    if (!self)
        co_return;
    co_await m_services.filter->checkStatus();
    if (!self)
        co_return;
    m_services.activator->activateExtensions();
}

// ---- sign-out ----

QCoro::Task<QString> MacAuthService::signOut()
{
    QPointer self(this);
    SharedDefaults& defaults = *m_services.defaults;
    const std::optional<QString> deviceId =
        defaults.isAvailable() ? defaults.string(kDeviceId) : std::nullopt;

    // The identifiers and the report wait for the backend's word: a failed sign-out must leave
    // this machine registered and its partners uninformed of a stop that did not happen.
    m_signingOut = true;
    const QString error = co_await m_services.client->auth().signOut();
    if (!self)
        co_return error;
    m_signingOut = false;
    if (!error.isEmpty())
        co_return error;

    if (defaults.isAvailable()) {
        defaults.remove(kDeviceId);
        defaults.remove(kAghClientId);
    }
    co_await DeviceKeychain::remove(QString(kDeviceId));
    if (!self)
        co_return QString();
    if (deviceId)
        sendDyingBreath(*deviceId);

    co_await m_services.proxy->forceDisable();
    if (!self)
        co_return QString();
    co_await m_services.filter->disable();
    if (!self)
        co_return QString();

    setCurrentUserID(std::nullopt);
    if (defaults.isAvailable()) {
        defaults.remove(kUserId);
        defaults.remove(kApnsToken);
        defaults.remove(kAvatarId);
    }
    setOnboardingComplete(false);
    setGuest(false);
    setAuthenticated(false);
    setPendingState({});
    emit signedOut();
    co_return QString();
}

void MacAuthService::startSignOut()
{
    QCoro::connect(signOut(), this, [this](const QString& error) {
        if (!error.isEmpty())
            emit operationFailed(QStringLiteral("signOut"), error);
    });
}

QCoro::Task<> MacAuthService::sendDyingBreath(QString deviceId)
{
    const QUrl url(m_services.settings.backendURL + QStringLiteral("/functions/v1/dying-breath"));
    if (!url.isValid() || url.scheme().isEmpty())
        co_return;
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("apikey", m_services.settings.anonKey.toUtf8());
    request.setAttribute(HttpSession::TotalTimeoutAttribute, 60000);
    const Json body{{"device_id", deviceId.toStdString()}, {"stop_reason", "user_initiated"}, {"severity", "critical"}};
    co_await HttpSession::shared().post(request, QByteArray::fromStdString(body.dump()));
}

// ---- published state ----

void MacAuthService::setOnboardingComplete(bool complete)
{
    publish(this, m_onboardingComplete, complete, &MacAuthService::onboardingCompleteChanged);
}

void MacAuthService::setSessionEndedMessage(QString message)
{
    publish(this, m_sessionEndedMessage, std::move(message), &MacAuthService::sessionEndedMessageChanged);
}

void MacAuthService::setAuthenticated(bool value)
{
    publish(this, m_isAuthenticated, value, &MacAuthService::isAuthenticatedChanged);
}

void MacAuthService::setLoading(bool value)
{
    publish(this, m_isLoading, value, &MacAuthService::isLoadingChanged);
}

void MacAuthService::setCurrentUserID(std::optional<QUuid> id)
{
    publish(this, m_currentUserID, std::move(id), &MacAuthService::currentUserIdChanged);
}

void MacAuthService::setGuest(bool value)
{
    publish(this, m_isGuest, value, &MacAuthService::isGuestChanged);
}

void MacAuthService::setPendingState(QString state)
{
    const bool wasPending = isBrowserSignInPending();
    m_pendingState = std::move(state);
    // The address to open by hand belongs to the sign-in that was pending.
    setManualSignInAddress({});
    if (wasPending != isBrowserSignInPending())
        emit browserSignInPendingChanged();
}

void MacAuthService::setManualSignInAddress(QString address)
{
    publish(this, m_manualSignInAddress, std::move(address), &MacAuthService::manualSignInAddressChanged);
}

} // namespace quelmo
