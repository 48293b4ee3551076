// The monitor's configuration file for a `linesim play` line.
#pragma once

#include <string>

#include "options.h"

namespace linesim {

bool WriteMonitorConfig(const Options& o, std::string* error);

}  // namespace linesim
