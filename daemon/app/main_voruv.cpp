/*
 * Runs the daemon as kCurrentAppEdition, building its hooks for that edition.
 */
#include "daemon/app/daemon_app.h"
#include "daemon/app/program_hooks.h"

int main(int argc, char** argv) {
    using namespace cv5::daemon;
    CCertDaemonApp app(kCurrentAppEdition, [] { return makeProgramHooks(kCurrentAppEdition); });
    return app.run(argc, argv);
}
