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
        // The screens make their own view models over the process's client and shared settings.
        qputenv("QUELMO_CONFIG", QFile::encodeName(m_standIn->process().writeConfigFile(m_dir.filePath(QStringLiteral("quelmo.conf")))));
        const Json me = signInGuest(BackendClient::shared(), Json{{"display_name", "Olivia Stone"}});
        const QString meId = textOf(me, "id").toUpper();
        SharedDefaults::shared().setString(QStringLiteral("user_id"), meId);

        m_ann = std::make_unique<TestPerson>(m_standIn->signUp(QStringLiteral("Ann Lee")));
        linkPartner(BackendClient::shared(), meId, m_ann->userId, m_ann->code);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const std::string device = textOf(m_ann->addDevice(QStringLiteral("Ann's MacBook"), true, now), "id").toStdString();
        const std::string user = m_ann->userId.toStdString();
        Json alerts = Json::array();
        // Enough for the page's "SEE ALL", which shows from four.
        for (int minutesAgo : {5, 40, 90, 200}) {
            alerts.push_back({{"user_id", user}, {"device_id", device}, {"alert_type", "domain_blocked"},
                              {"domain", "reddit.com"}, {"severity", "info"},
                              {"created_at", timestampText(now.addSecs(-60 * minutesAgo)).toStdString()}});
        }
        m_ann->insert(QStringLiteral("alerts"), alerts);
        m_ann->insert(QStringLiteral("custom_rules"), Json{{"user_id", user}, {"domain", "reddit.com"}});

        m_ben = std::make_unique<TestPerson>(m_standIn->signUp(QStringLiteral("Ben Cole")));
        linkPartner(*m_ben->client, m_ben->userId, meId, textOf(me, "accountability_code"));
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
