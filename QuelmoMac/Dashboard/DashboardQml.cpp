#include "DashboardQml.h"

#include <Alerts/AlertsQml.h>
#include <DesignModule.h>
#include <PartnerDetail/PartnerDetailQml.h>
#include <Partners/PartnersQml.h>

#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Quelmo_DashboardPlugin)

namespace quelmo {

void prepareDashboardEngine(QQmlEngine& engine)
{
    // The screen is built from the alert rows and the partner cards, and opens a partner's pages.
    prepareDesignEngine(engine);
    prepareAlertsEngine(engine);
    preparePartnersEngine(engine);
    preparePartnerDetailEngine(engine);
}

} // namespace quelmo
