// tavrel --headless [OPTION...] [FILE]: the whole monitoring job without a display.
#pragma once

#include <string>

#include "monitor_message.h"
#include "tavrel_doc.h"

// argv[1] is "--headless". Returns the exit status (headless_options.h).
int RunHeadless(int argc, char** argv);

// One output line of a frame, newline included: "M " or "S ", the message
// line, " BAD-CRC" (RTU) or " BAD-LRC" (ASCII) when its check failed under
// mode; with colour, a master line is wrapped in blue.
std::string HeadlessLine(const MonitorMessage& message, int mode, bool colour);

// The start summary (standard error): configuration file, both ports with
// the device each resolves to, line settings, mode, service port, stale time.
// note: said after the file's name, e.g. "(new file)"; may be empty.
std::string SettingsSummary(const CTavrelDoc& doc, const std::string& note);
