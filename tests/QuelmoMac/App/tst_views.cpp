/*
 * Runs the QML view tests under Qt Quick Test, giving every test engine the app's setup and the
 * accessible-tree helper.
 */
#include "AccessibleTree.h"

#include <AppQml.h>

#include <QQmlEngine>
#include <QtQuickTest>

class Setup : public QObject
{
    Q_OBJECT
public slots:
    void qmlEngineAvailable(QQmlEngine* engine)
    {
        quelmo::prepareAppEngine(*engine);
        quelmo::test::registerAccessibleTree(*engine);
    }
};

QUICK_TEST_MAIN_WITH_SETUP(app_views, Setup)

#include "tst_views.moc"
