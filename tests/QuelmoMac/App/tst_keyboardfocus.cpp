// Keyboard focus across the screens, over the running stand-in: the signed-in user watches Ann,
// whose device, rules and alerts fill her page, and Ben watches the user. The QML cases walk the
// screens with Tab.
#include <AppQml.h>
#include <BackendClient.h>
#include <SharedDefaults.h>
#include <StandInPeople.h>

#include <QDateTime>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQuickTest>

#include <memory>

using namespace quelmo;

class Setup : public QObject
{
    Q_OBJECT

    std::unique_ptr<StandInPeople> m_standIn;
    std::unique_ptr<TestPerson> m_ann;
    std::unique_ptr<TestPerson> m_ben;
    QTemporaryDir m_dir;

public slots:
    void applicationAvailable()
    {
        m_standIn = std::make_unique<StandInPeople>();
        if (!m_standIn->isReady())
            qFatal("the stand-in did not start: %s", qPrintable(m_standIn->error()));
        const Json me = m_standIn->signInTheApplication(m_dir.path(), QStringLiteral("Olivia Stone"));
        const QString meId = textOf(me, "id").toUpper();

        m_ann = std::make_unique<TestPerson>(m_standIn->signUp(QStringLiteral("Ann Lee")));
        linkPartner(BackendClient::shared(), meId, m_ann->userId, m_ann->code);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const std::string device = textOf(m_ann->addDevice(QStringLiteral("Ann's MacBook"), true, now), "id").toStdString();
        const std::string user = m_ann->userId.toStdString();
        // Enough for the page's "SEE ALL", which shows from four; each went to the user, who may
        // answer it.
        for (int minutesAgo : {5, 40, 90, 200}) {
            const Json alert = m_ann->insert(QStringLiteral("alerts"),
                Json{{"user_id", user}, {"device_id", device}, {"alert_type", "domain_blocked"},
                     {"domain", "reddit.com"}, {"severity", "info"},
                     {"created_at", timestampText(now.addSecs(-60 * minutesAgo)).toStdString()}});
            m_ann->insert(QStringLiteral("alert_recipients"),
                          Json{{"alert_id", textOf(alert, "id").toStdString()}, {"partner_id", meId.toStdString()}});
        }
        m_ann->insert(QStringLiteral("custom_rules"), Json{{"user_id", user}, {"domain", "reddit.com"}});

        m_ben = std::make_unique<TestPerson>(m_standIn->signUp(QStringLiteral("Ben Cole")));
        linkPartner(*m_ben->client, m_ben->userId, meId, textOf(me, "accountability_code"));

        // The user's own alert, protection switched off, sent to Ben, with a long explanation: its
        // screen opens scrolled to the end.
        BackendClient& client = BackendClient::shared();
        const auto stored = [](const BackendResult& result) {
            if (!result.ok() || !result.json.is_array() || result.json.empty())
                qFatal("insert refused: %s", qPrintable(result.error));
            return result.json[0];
        };
        const std::string mine = meId.toStdString();
        const Json myDevice = stored(QCoro::waitFor(client.from(QStringLiteral("devices"))
            .insert(Json{{"user_id", mine}, {"device_name", "Olivia's MacBook"}, {"platform", "macos"},
                         {"tunnel_connected", false}, {"notifications_enabled", true}}).select().execute()));
        // This machine is that device: Settings offers to rename it.
        SharedDefaults::shared().setString(QStringLiteral("device_id"), textOf(myDevice, "id").toUpper());
        const Json myAlert = stored(QCoro::waitFor(client.from(QStringLiteral("alerts"))
            .insert(Json{{"user_id", mine}, {"device_id", textOf(myDevice, "id").toStdString()},
                         {"alert_type", "tunnel_disabled"}, {"severity", "critical"},
                         {"created_at", timestampText(now.addSecs(-60 * 20)).toStdString()}}).select().execute()));
        stored(QCoro::waitFor(client.from(QStringLiteral("alert_recipients"))
            .insert(Json{{"alert_id", textOf(myAlert, "id").toStdString()}, {"partner_id", m_ben->userId.toStdString()}})
            .select().execute()));
        Json notes = Json::array();
        for (int part = 1; part <= 8; ++part) {
            notes.push_back({{"alert_id", textOf(myAlert, "id").toStdString()}, {"sender_id", mine},
                             {"message", "A driver update needed a restart; protection was off while it ran (part "
                                             + std::to_string(part) + ")."}});
        }
        stored(QCoro::waitFor(client.from(QStringLiteral("alert_notes")).insert(notes).select().execute()));
    }

    void qmlEngineAvailable(QQmlEngine* engine) { prepareAppEngine(*engine); }

    void cleanupTestCase()
    {
        m_ann.reset();
        m_ben.reset();
        m_standIn.reset();
    }
};

QUICK_TEST_MAIN_WITH_SETUP(keyboard_focus, Setup)

#include "tst_keyboardfocus.moc"
