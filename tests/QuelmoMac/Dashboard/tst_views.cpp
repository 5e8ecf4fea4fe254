#include <Dashboard/DashboardQml.h>

#include <QQmlEngine>
#include <QtQuickTest>

class Setup : public QObject
{
    Q_OBJECT
public slots:
    void qmlEngineAvailable(QQmlEngine* engine) { quelmo::prepareDashboardEngine(*engine); }
};

QUICK_TEST_MAIN_WITH_SETUP(dashboard_views, Setup)

#include "tst_views.moc"
