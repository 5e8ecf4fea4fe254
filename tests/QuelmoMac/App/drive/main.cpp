// The application as the launch test runs it: the real program with the setup driver attached.
#include "SetupDriver.h"

#include <QuelmoMacApp.h>

int main(int argc, char** argv)
{
    return quelmo::QuelmoMacApp::run(argc, argv, [](quelmo::QuelmoMacApp& app) { new quelmo::SetupDriver(app.mainWindow(), &app); });
}
