/*
 * Entry point: hands argc and argv to QuelmoMacApp::run and returns its exit code.
 */
#include "QuelmoMacApp.h"

int main(int argc, char** argv)
{
    return quelmo::QuelmoMacApp::run(argc, argv);
}
