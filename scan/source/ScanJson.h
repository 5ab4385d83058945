#pragma once

// The JSON forms that vexlo-scan's reports share with the programs built on its library.

#include "Scan.h"

#include <nlohmann/json.hpp>

namespace vexlo::scan
{
/** A finding as the reports write it: its kind, its text, then its numbers by name (a
    rounding's direction as "down" or "up"). */
nlohmann::ordered_json findingJson (const Finding& finding);
} // namespace vexlo::scan
