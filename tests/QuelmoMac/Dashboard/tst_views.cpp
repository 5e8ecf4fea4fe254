#include <AccessibleTree.h>
#include <Dashboard/DashboardQml.h>
#include <SharedDefaults.h>

#include <QQmlEngine>
#include <QtQuickTest>

class Setup : public QObject
{
    Q_OBJECT
public slots:
    void qmlEngineAvailable(QQmlEngine* engine)
    {
        quelmo::prepareDashboardEngine(*engine);
        quelmo::test::registerAccessibleTree(*engine);
        // The signed-in user is the fixtures' "me": their alerts are the user's own.
        quelmo::SharedDefaults::shared().setString(QStringLiteral("user_id"), QStringLiteral("11111111-1111-4111-8111-111111111111"));
    }
};

QUICK_TEST_MAIN_WITH_SETUP(dashboard_views, Setup)

#include "tst_views.moc"
