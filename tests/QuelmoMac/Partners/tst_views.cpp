/*
 * Runs the partners QML tests, each engine first prepared by the design, partners and
 * partner-detail setup functions so their types resolve.
 */
#include <DesignModule.h>
#include <PartnerDetail/PartnerDetailQml.h>
#include <Partners/PartnersQml.h>

#include <QQmlEngine>
#include <QtQuickTest>

class Setup : public QObject
{
    Q_OBJECT
public slots:
    void qmlEngineAvailable(QQmlEngine* engine)
    {
        quelmo::prepareDesignEngine(*engine);
        quelmo::preparePartnersEngine(*engine);
        quelmo::preparePartnerDetailEngine(*engine);
    }
};

QUICK_TEST_MAIN_WITH_SETUP(partners_views, Setup)

#include "tst_views.moc"
