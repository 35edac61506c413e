// CV5_voruv and certmoor: the same program, each linked with its own edition object.

#include "daemon/app/daemon_app.h"
#include "daemon/app/program_edition.h"
#include "daemon/app/program_hooks.h"

int main(int argc, char** argv) {
    using namespace cv5::daemon;
    const Edition& edition = programEdition();
    CCertDaemonApp app(edition, [&edition] { return makeProgramHooks(edition); });
    return app.run(argc, argv);
}
