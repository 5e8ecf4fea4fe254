#include "AccessibleTree.h"
#include "DesignModule.h"

#include <QQmlEngine>
#include <QtQuickTest>

class Setup : public QObject
{
    Q_OBJECT
public slots:
    void qmlEngineAvailable(QQmlEngine* engine)
    {
        quelmo::prepareDesignEngine(*engine);
        quelmo::test::registerAccessibleTree(*engine);
    }
};

QUICK_TEST_MAIN_WITH_SETUP(design_views, Setup)

#include "tst_views.moc"
