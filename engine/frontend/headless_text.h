// The lines the headless monitor writes, built from plain values.
#pragma once

#include <string>
#include <vector>

#include "device_stats.h"
#include "monitor_message.h"
#include "named_values.h"
#include "tavrel_doc.h"

// One output line of a frame, newline included: "M " or "S ", the message
// line, " BAD-CRC" (RTU) or " BAD-LRC" (ASCII) when its check failed under
// mode; with colour, a master line is wrapped in blue.
std::string HeadlessLine(const MonitorMessage& message, int mode, bool colour);

// What the headless monitor writes for a frame: with json, FrameJson and a
// newline (no colour); else HeadlessLine, followed with decode by two spaces,
// the decoded text and a newline.
std::string HeadlessFrameOutput(const MonitorMessage& message, int mode, bool colour, bool decode,
                                bool json);
// The same with the named values the frame carried: with json a "named"
// array in its object, with decode a line each under the decoded text
// ("    boiler.flow_temperature = 23.4 °C"); none: as above, byte for byte.
std::string HeadlessFrameOutput(const MonitorMessage& message, int mode, bool colour, bool decode,
                                bool json, const std::vector<profile::NamedValue>& named);

// The start summary (standard error): configuration file, both ports with
// the device each resolves to (and a line saying so when they are one port,
// an RS-485 bus), line settings, mode, service port, stale time.
// note: said after the file's name, e.g. "(new file)"; may be empty.
std::string SettingsSummary(const CTavrelDoc& doc, const std::string& note);

// A line for each side that failed: its port, the device and what stands
// in the way (it looks at the device). The window shows it under the text.
// When both sides are one port (an RS-485 bus), one line for the bus.
std::string SerialFailureDetails(const CTavrelDoc& doc, bool masterFailed, bool slaveFailed);
// "Could not Open Serial Ports!", then those lines.
std::string SerialFailureText(const CTavrelDoc& doc, bool masterFailed, bool slaveFailed);

// The port and, when known, why it could not be served.
std::string ServerFailureDetails(uint16_t port, const std::string& reason);
// "Failed to open MBAP Network Server", then that line.
std::string ServerFailureText(uint16_t port, const std::string& reason);

// A device's change of state for standard error, newline included:
// "tavrel: device 4 offline (3 polls without an answer)", "tavrel: device 4
// online"; with a name, "device 4 (boiler) ...".
std::string AvailabilityLine(const AvailabilityChange& change, const std::string& name);
// The --json event, newline included: {"event":"availability","device":4,
// "name":"boiler","state":"offline","time":"...Z"}, "name" only when there
// is one; time (calendar seconds and milliseconds) in the frames' format.
std::string AvailabilityJson(const AvailabilityChange& change, const std::string& name,
                             int64_t time, uint16_t milliseconds);
