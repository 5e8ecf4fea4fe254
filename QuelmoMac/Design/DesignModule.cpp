#include "DesignModule.h"

#include "AccessibleItems.h"
#include "KeyboardFocus.h"
#include "KeyboardScroll.h"
#include "ScreenKeys.h"

#include <QFontDatabase>
#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Quelmo_DesignPlugin)

namespace quelmo {
namespace {

QString& registeredFamily()
{
    static QString family;
    return family;
}

} // namespace

bool registerDisplayFonts()
{
    static const bool ok = [] {
        bool all = true;
        for (const char* file : {":/quelmo/fonts/InstrumentSerif-Regular.ttf", ":/quelmo/fonts/InstrumentSerif-Italic.ttf"}) {
            const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(file));
            const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
            if (families.isEmpty())
                all = false;
            else
                registeredFamily() = families.first();
        }
        return all;
    }();
    return ok;
}

QString displayFontFamily()
{
    registerDisplayFonts();
    const QString family = registeredFamily();
    return family.isEmpty() ? QStringLiteral("serif") : family;
}

void prepareDesignEngine(QQmlEngine& engine)
{
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    registerDisplayFonts();
    ScreenKeys::pressFocusedButtonsOnReturn();
    KeyboardFocus::follow();
    KeyboardScroll::follow();
    describeItemsAsDrawn();
}

} // namespace quelmo
