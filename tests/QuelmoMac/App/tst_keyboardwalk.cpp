// The whole window walked by key over the running stand-in (walk/tst_keyboardwalk.qml). Built
// twice: for a guest with nothing yet, and for a signed-in user whose lists are long enough to
// scroll: a blocklist of many domains and services, partners with activity, alerts both ways.
// `AccessibleTree` gives the QML walk the accessibility tree as a screen reader gets it, and
// `WalkProbe` every QML warning of the run.
#include <AccessibleTree.h>
#include <AppQml.h>
#include <BackendClient.h>
#include <SharedDefaults.h>
#include <StandInPeople.h>

#include <QDateTime>
#include <QMutex>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQuickTest>

#include <memory>
#include <vector>

using namespace quelmo;

namespace {

QMutex warningsLock;
QStringList warnings;
QtMessageHandler previousHandler = nullptr;

// QML's own complaints (a binding, a parameter, a type) name the file they come from.
void keepWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg && (message.contains(QLatin1String(".qml:")) || qstrcmp(context.category, "qml") == 0)) {
        QMutexLocker locker(&warningsLock);
        warnings.append(message);
    }
    previousHandler(type, context, message);
}

} // namespace

class WalkProbe : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString person MEMBER m_person CONSTANT)
    Q_PROPERTY(QString code MEMBER m_code CONSTANT)

public:
    WalkProbe(QString person, QString code) : m_person(std::move(person)), m_code(std::move(code)) {}

    // The QML warnings since the last call; the first call starts keeping them (the test log
    // puts its own handler in place when the tests start).
    Q_INVOKABLE QStringList takeWarnings() const
    {
        if (!previousHandler)
            previousHandler = qInstallMessageHandler(keepWarnings);
        QMutexLocker locker(&warningsLock);
        return std::exchange(warnings, {});
    }

private:
    QString m_person;
    // The signed-in person's own invite code, which Partners shows.
    QString m_code;
};

class Setup : public QObject
{
    Q_OBJECT

    std::unique_ptr<StandInPeople> m_standIn;
    std::vector<std::unique_ptr<TestPerson>> m_people;
    QTemporaryDir m_dir;
    QString m_code;

    static Json stored(const BackendResult& result)
    {
        if (!result.ok() || !result.json.is_array() || result.json.empty())
            qFatal("insert refused: %s", qPrintable(result.error));
        return result.json[0];
    }
    static Json insert(const char* table, const Json& rows)
    {
        return stored(QCoro::waitFor(BackendClient::shared().from(QString::fromLatin1(table)).insert(rows).select().execute()));
    }

    // A partner the user watches, with a device and `alerts` alerts sent to the user, minutes apart.
    void addWatched(const QString& name, const QString& meId, int alerts)
    {
        auto person = std::make_unique<TestPerson>(m_standIn->signUp(name));
        linkPartner(BackendClient::shared(), meId, person->userId, person->code);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const std::string device = textOf(person->addDevice(name + QStringLiteral("'s laptop"), true, now), "id").toStdString();
        for (int i = 0; i < alerts; ++i) {
            const Json alert = person->insert(QStringLiteral("alerts"),
                Json{{"user_id", person->userId.toStdString()}, {"device_id", device}, {"alert_type", "domain_blocked"},
                     {"domain", "reddit.com"}, {"severity", "info"},
                     {"created_at", timestampText(now.addSecs(-60 * (7 + 31 * i))).toStdString()}});
            person->insert(QStringLiteral("alert_recipients"),
                           Json{{"alert_id", textOf(alert, "id").toStdString()}, {"partner_id", meId.toStdString()}});
        }
        person->insert(QStringLiteral("custom_rules"), Json{{"user_id", person->userId.toStdString()}, {"domain", "reddit.com"}});
        m_people.push_back(std::move(person));
    }

    // The signed-in user's world: four partners watched, one watching, a blocklist of a dozen
    // domains and eight services, a device, and alerts of the user's own sent to the watcher,
    // who wrote back about the newest.
    void fillTheWorld(const QString& meId, const Json& me)
    {
        for (const char* name : {"Ann Lee", "Carl Diaz", "Dana Wu", "Eve Ford"})
            addWatched(QString::fromLatin1(name), meId, name[0] == 'A' ? 6 : 1);

        auto ben = std::make_unique<TestPerson>(m_standIn->signUp(QStringLiteral("Ben Cole")));
        linkPartner(*ben->client, ben->userId, meId, textOf(me, "accountability_code"));

        const std::string mine = meId.toStdString();
        Json rules = Json::array();
        for (const char* domain : {"reddit.com", "news.ycombinator.com", "youtube.com", "twitch.tv", "example.org",
                                   "casino.example", "bet.example", "poker.example", "slots.example", "games.example",
                                   "videos.example", "feeds.example"})
            rules.push_back({{"user_id", mine}, {"domain", domain}, {"is_active", true}});
        insert("custom_rules", rules);
        Json services = Json::array();
        for (const char* service : {"facebook", "instagram", "tiktok", "twitter", "snapchat", "pinterest", "tumblr", "imgur"})
            services.push_back({{"user_id", mine}, {"service_id", service}, {"service_name", service}, {"is_active", true}});
        insert("blocked_services", services);

        const Json device = insert("devices", Json{{"user_id", mine}, {"device_name", "Olivia's MacBook"}, {"platform", "macos"},
                                                  {"tunnel_connected", false}, {"notifications_enabled", true}});
        // This machine's device: Settings renames it.
        SharedDefaults::shared().setString(QStringLiteral("device_id"), uuidText(QUuid(textOf(device, "id"))));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (int i = 0; i < 5; ++i) {
            const Json alert = insert("alerts", Json{{"user_id", mine}, {"device_id", textOf(device, "id").toStdString()},
                                                     {"alert_type", "tunnel_disabled"}, {"severity", "critical"},
                                                     {"created_at", timestampText(now.addSecs(-60 * (20 + 45 * i))).toStdString()}});
            insert("alert_recipients", Json{{"alert_id", textOf(alert, "id").toStdString()}, {"partner_id", ben->userId.toStdString()}});
            // The newest one has a thread: Ben wrote to the user about it.
            if (i == 0)
                ben->insert(QStringLiteral("alert_notes"),
                            Json{{"alert_id", textOf(alert, "id").toStdString()}, {"sender_id", ben->userId.toStdString()},
                                 {"recipient_id", mine}, {"message", "Saw this, all fine?"}});
        }
        m_people.push_back(std::move(ben));
    }

public slots:
    void applicationAvailable()
    {
        // Before any control is made, so that each makes its accessible object.
        test::switchOnAccessibility();
        m_standIn = std::make_unique<StandInPeople>();
        if (!m_standIn->isReady())
            qFatal("the stand-in did not start: %s", qPrintable(m_standIn->error()));
        const Json me = m_standIn->signInTheApplication(m_dir.path(), QStringLiteral("Olivia Stone"));
        const QString meId = textOf(me, "id").toUpper();
        m_code = textOf(me, "accountability_code");
        if (QStringLiteral(QUELMO_WALK_PERSON) == QLatin1String("user"))
            fillTheWorld(meId, me);
    }

    void qmlEngineAvailable(QQmlEngine* engine)
    {
        prepareAppEngine(*engine);
        test::registerAccessibleTree(*engine);
        qmlRegisterSingletonInstance("Quelmo.Walk", 1, 0, "WalkProbe", new WalkProbe(QStringLiteral(QUELMO_WALK_PERSON), m_code));
    }

    void cleanupTestCase()
    {
        m_people.clear();
        m_standIn.reset();
    }
};

QUICK_TEST_MAIN_WITH_SETUP(keyboard_walk, Setup)

#include "tst_keyboardwalk.moc"
