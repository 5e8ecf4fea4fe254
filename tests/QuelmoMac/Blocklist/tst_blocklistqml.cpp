// The blocklist's sheets and badges that need no backend, offscreen.
#include <AccessibleTree.h>
#include <Blocklist/BlocklistQml.h>
#include <DesignModule.h>

#include <QQmlEngine>
#include <QtQuickTest>

class Setup : public QObject
{
    Q_OBJECT
public slots:
    void qmlEngineAvailable(QQmlEngine* engine)
    {
        quelmo::prepareDesignEngine(*engine);
        quelmo::prepareBlocklistEngine(*engine);
        quelmo::test::registerAccessibleTree(*engine);
    }
};

QUICK_TEST_MAIN_WITH_SETUP(blocklist_qml, Setup)

#include "tst_blocklistqml.moc"
