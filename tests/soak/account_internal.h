// What the account and the mutant table share: the windows that excuse a missing cycle.
#pragma once

#include <vector>

#include "soak.h"

namespace soak {

// The windows the schedule explains (the start-up, each outage with the back-off it implies,
// each restart), merged and in time order.
std::vector<Window> windows(const Record& r, const Bounds& b);
bool in_window(const std::vector<Window>& w, double t);

}  // namespace soak
