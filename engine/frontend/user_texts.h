// What both front ends, the window and the headless monitor, tell the user
// in the same words: kept here once so that the two can't drift apart.
#pragma once

#include <string>

// The About box's version line, also printed by --version.
constexpr const char* kVersionText = "Tavrel- (Version 1.A02-01)";

// Connect: a serial port didn't open; no connection is left open.
constexpr const char* kSerialPortsFailedText = "Could not Open Serial Ports!";
// Connect, or later the service port: the library refused the server.
constexpr const char* kServerFailedText = "Failed to open MBAP Network Server";
// Start-up: the configuration file ends before every value was read.
constexpr const char* kNoDocumentText = "Failed to create empty document.";
// File > Record and File > Open Capture; the reason goes under the text.
constexpr const char* kCannotRecordText = "Could not start the recording.";
constexpr const char* kRecordingStoppedText = "The recording stopped; monitoring goes on.";
constexpr const char* kCannotOpenCaptureText = "Could not play the capture file.";

// Why such a file was refused, after the file's name or path.
inline std::string EndsEarlyText(const std::string& path) {
    return path + " ends before the whole configuration was read.";
}
