#include "ContentFilterDaemon.h"

int main(int argc, char** argv) { return quelmo::runContentFilterDaemon(argc, argv); }
