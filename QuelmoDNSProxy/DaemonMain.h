#pragma once

namespace quelmo {

// The whole program: options, the system's pieces wired to the provider, the event loop.
int runDNSProxyDaemon(int argc, char** argv);

} // namespace quelmo
