/*
 * Returns kEditionCertmoor as the edition this program runs as.
 */
#include "daemon/app/program_edition.h"

const cv5::daemon::Edition& cv5::daemon::programEdition() {
    return kEditionCertmoor;
}
