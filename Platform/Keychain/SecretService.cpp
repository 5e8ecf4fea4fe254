#include "SecretService.h"

#include <QCoroDBusPendingCall>
#include <QCoroSignal>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QMap>

#include <mutex>

namespace {

// The (oayays) secret of the Secret Service.
struct Secret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

} // namespace

Q_DECLARE_METATYPE(Secret)

namespace {

QDBusArgument& operator<<(QDBusArgument& argument, const Secret& secret)
{
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, Secret& secret)
{
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

using Attributes = QMap<QString, QString>;

const QString kService = QString::fromLatin1("org.freedesktop.secrets");
const QString kServicePath = QString::fromLatin1("/org/freedesktop/secrets");
const QString kServiceInterface = QString::fromLatin1("org.freedesktop.Secret.Service");
const QString kItemInterface = QString::fromLatin1("org.freedesktop.Secret.Item");
const QString kNoPrompt = QString::fromLatin1("/");

void registerTypes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qDBusRegisterMetaType<Secret>();
        qDBusRegisterMetaType<Attributes>();
    });
}

Attributes attributesOf(const QString& service, const QString& account)
{
    return {{QString::fromLatin1("service"), service}, {QString::fromLatin1("account"), account}};
}

// Not a coroutine on purpose: g++ 12 fails on braced lists inside an awaited expression.
template<typename... Arguments>
QDBusPendingCall call(const QString& path, const QString& interface, const QString& method,
                      const Arguments&... arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(kService, path, interface, method);
    message.setArguments(QVariantList{QVariant::fromValue(arguments)...});
    // Prompts answer at once; unlocking itself waits on the prompt's signal, not on this call.
    return QDBusConnection::sessionBus().asyncCall(message, 25000);
}

bool failed(const QDBusMessage& reply)
{
    return reply.type() != QDBusMessage::ReplyMessage;
}

QList<QDBusObjectPath> pathsOf(const QVariant& value)
{
    return qdbus_cast<QList<QDBusObjectPath>>(value);
}

// Waits for the Completed signal of a prompt the service asked us to show.
class PromptWaiter : public QObject {
    Q_OBJECT
public:
    bool dismissed = true;
    QDBusVariant result;
    // Kept out of the coroutine: g++ 12 cannot hold the slot's string literal in a coroutine frame.
    void listen(const QDBusObjectPath& prompt)
    {
        QDBusConnection::sessionBus().connect(kService, prompt.path(), QString::fromLatin1("org.freedesktop.Secret.Prompt"),
                                              QString::fromLatin1("Completed"), this,
                                              SLOT(completed(bool, QDBusVariant)));
    }
signals:
    void done();
public slots:
    void completed(bool wasDismissed, const QDBusVariant& value)
    {
        dismissed = wasDismissed;
        result = value;
        emit done();
    }
};

// Shows the prompt (when there is one) and waits for it: true when it completed.
QCoro::Task<bool> runPrompt(const QDBusObjectPath& prompt)
{
    if (prompt.path() == kNoPrompt)
        co_return true;
    PromptWaiter waiter;
    waiter.listen(prompt);
    const QDBusMessage shown =
        co_await call(prompt.path(), QString::fromLatin1("org.freedesktop.Secret.Prompt"), QString::fromLatin1("Prompt"), QString());
    if (failed(shown))
        co_return false;
    const auto signalled = co_await qCoro(&waiter, &PromptWaiter::done, std::chrono::minutes(2));
    co_return signalled.has_value() && !waiter.dismissed;
}

QCoro::Task<bool> unlock(const QList<QDBusObjectPath>& objects)
{
    if (objects.isEmpty())
        co_return true;
    const QDBusMessage reply =
        co_await call(kServicePath, kServiceInterface, QString::fromLatin1("Unlock"), objects);
    if (failed(reply) || reply.arguments().size() < 2)
        co_return false;
    co_return co_await runPrompt(reply.arguments().at(1).value<QDBusObjectPath>());
}

QCoro::Task<std::optional<QDBusObjectPath>> openSession()
{
    const QDBusMessage reply = co_await call(kServicePath, kServiceInterface, QString::fromLatin1("OpenSession"),
                                             QString::fromLatin1("plain"), QDBusVariant(QString()));
    if (failed(reply) || reply.arguments().size() < 2)
        co_return std::nullopt;
    co_return reply.arguments().at(1).value<QDBusObjectPath>();
}

void closeSession(const QDBusObjectPath& session)
{
    QDBusMessage message = QDBusMessage::createMethodCall(kService, session.path(),
                                                          QString::fromLatin1("org.freedesktop.Secret.Session"),
                                                          QString::fromLatin1("Close"));
    QDBusConnection::sessionBus().asyncCall(message);
}

// Every matching item, unlocked; none when the service failed.
QCoro::Task<std::optional<QList<QDBusObjectPath>>> findItems(const QString& service, const QString& account)
{
    const QDBusMessage reply = co_await call(kServicePath, kServiceInterface, QString::fromLatin1("SearchItems"),
                                             attributesOf(service, account));
    if (failed(reply) || reply.arguments().size() < 2)
        co_return std::nullopt;
    QList<QDBusObjectPath> items = pathsOf(reply.arguments().at(0));
    const QList<QDBusObjectPath> locked = pathsOf(reply.arguments().at(1));
    if (!locked.isEmpty()) {
        const bool unlocked = co_await unlock(locked);
        if (!unlocked)
            co_return std::nullopt;
        items += locked;
    }
    co_return items;
}

} // namespace

namespace quelmo {

bool SecretService::isReachable()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    if (bus.interface()->isServiceRegistered(kService))
        return true;
    const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(kService);
}

QCoro::Task<SecretService::ReadResult> SecretService::read(QString service, QString account)
{
    registerTypes();
    const auto session = co_await openSession();
    if (!session)
        co_return ReadResult{};
    ReadResult result;
    const auto items = co_await findItems(service, account);
    if (items) {
        result.ok = true;
        if (!items->isEmpty()) {
            const QDBusMessage reply = co_await call(items->first().path(), kItemInterface,
                                                     QString::fromLatin1("GetSecret"), *session);
            if (failed(reply) || reply.arguments().isEmpty())
                result.ok = false;
            else
                result.secret = qdbus_cast<Secret>(reply.arguments().at(0)).value;
        }
    }
    closeSession(*session);
    co_return result;
}

QCoro::Task<bool> SecretService::save(QString service, QString account, QByteArray secret)
{
    registerTypes();
    const QDBusMessage alias =
        co_await call(kServicePath, kServiceInterface, QString::fromLatin1("ReadAlias"), QString::fromLatin1("default"));
    if (failed(alias) || alias.arguments().isEmpty())
        co_return false;
    const QDBusObjectPath collection = alias.arguments().at(0).value<QDBusObjectPath>();
    QList<QDBusObjectPath> toUnlock;
    toUnlock.append(collection);
    if (collection.path() == kNoPrompt)
        co_return false;
    const bool unlocked = co_await unlock(toUnlock);
    if (!unlocked)
        co_return false;
    const auto session = co_await openSession();
    if (!session)
        co_return false;

    QVariantMap properties;
    properties.insert(QString::fromLatin1("org.freedesktop.Secret.Item.Label"),
                      QString::fromLatin1("%1 (%2)").arg(service, account));
    properties.insert(QString::fromLatin1("org.freedesktop.Secret.Item.Attributes"),
                      QVariant::fromValue(attributesOf(service, account)));
    Secret value;
    value.session = *session;
    value.value = secret;
    value.contentType = QString::fromLatin1("application/octet-stream");
    const QDBusMessage created =
        co_await call(collection.path(), QString::fromLatin1("org.freedesktop.Secret.Collection"),
                      QString::fromLatin1("CreateItem"), properties, value, true);
    bool saved = !failed(created) && created.arguments().size() >= 2;
    if (saved)
        saved = co_await runPrompt(created.arguments().at(1).value<QDBusObjectPath>());
    closeSession(*session);
    co_return saved;
}

QCoro::Task<bool> SecretService::remove(QString service, QString account)
{
    registerTypes();
    const auto items = co_await findItems(service, account);
    if (!items)
        co_return false;
    for (const QDBusObjectPath& item : *items) {
        const QDBusMessage deleted = co_await call(item.path(), kItemInterface, QString::fromLatin1("Delete"));
        if (failed(deleted) || deleted.arguments().isEmpty())
            co_return false;
        const bool completed = co_await runPrompt(deleted.arguments().at(0).value<QDBusObjectPath>());
        if (!completed)
            co_return false;
    }
    co_return true;
}

} // namespace quelmo

#include "SecretService.moc"
