#include "DaemonMain.h"

int main(int argc, char** argv)
{
    return quelmo::runDNSProxyDaemon(argc, argv);
}
