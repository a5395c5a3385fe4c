// Civil dates live in base/ (the queue protocol uses them too); this name stays for code that still
// includes it from here.
#pragma once

#include "base/time/civil_date.h"
