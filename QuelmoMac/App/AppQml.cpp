#include "AppQml.h"

#include <Alerts/AlertsQml.h>
#include <Blocklist/BlocklistQml.h>
#include <Dashboard/DashboardQml.h>
#include <DesignModule.h>
#include <Onboarding/OnboardingQml.h>
#include <PartnerDetail/PartnerDetailQml.h>
#include <Partners/PartnersQml.h>
#include <Settings/SettingsQml.h>
#include <ShellQml.h>

#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Quelmo_AppPlugin)

namespace quelmo {

void prepareAppEngine(QQmlEngine& engine)
{
    prepareDesignEngine(engine);
    prepareShellEngine(engine);
    prepareAlertsEngine(engine);
    prepareBlocklistEngine(engine);
    prepareDashboardEngine(engine);
    prepareOnboardingEngine(engine);
    preparePartnersEngine(engine);
    preparePartnerDetailEngine(engine);
    prepareSettingsEngine(engine);
}

} // namespace quelmo
