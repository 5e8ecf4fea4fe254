#include "PartnerDetailQml.h"

#include <Alerts/AlertsQml.h>
#include <Settings/SettingsQml.h>

#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Quelmo_PartnerDetailPlugin)

namespace quelmo {

void preparePartnerDetailEngine(QQmlEngine& engine)
{
    // The screens show alert rows and engine chips of those modules.
    prepareAlertsEngine(engine);
    prepareSettingsEngine(engine);
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
}

} // namespace quelmo
