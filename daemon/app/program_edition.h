#pragma once
// The edition this program is: each of the two programs links exactly one definition
// (edition_voruv.cpp or edition_certmoor.cpp); everything else is the same object code.

#include "daemon/config/editions.h"

namespace cv5::daemon {
const Edition& programEdition();
}
