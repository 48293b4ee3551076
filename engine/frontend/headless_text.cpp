/*
 * Turns frames, settings, failures and device state changes into finished strings, which the
 * caller writes out; no state is kept between calls. Frame text is built in layers: the plain
 * line, then the decoded text, then the named values, while JSON takes its own path from the
 * decoded frame. The failure texts put a fixed heading above a details function that can also be
 * called alone. Serial failure details query the device when called, so they describe its
 * condition at that moment.
 */
#include "headless_text.h"

#include "headless_options.h"
#include "port_diagnosis.h"
#include "user_texts.h"

namespace {

// Any value other than MODE_RTU reads as ASCII.
std::string ModeName(int32_t mode) { return mode == MODE_RTU ? "RTU" : "ASCII"; }

std::string PortLine(const char* side, int32_t port) {
    return std::string(side) + " COM" + std::to_string(port) + ", device " +
           DescribeDevice(SerialDevicePath(port));
}

std::string PortFailureLine(const char* side, int32_t port) {
    // Kept in a variable because the path is both printed and examined for the reason; an empty
    // one prints as "none".
    const std::string path = SerialDevicePath(port);
    return std::string(side) + " COM" + std::to_string(port) + ", device " +
           (path.empty() ? "none" : path) + ": " + SerialFailureReason(path) + "\n";
}

}  // namespace

std::string HeadlessLine(const MonitorMessage& message, int mode, bool colour) {
    std::string line = message.m_fromMaster != 0 ? "M " : "S ";
    line += message.FormatLine();
    // Added before the colour codes, so on a master line the failure mark is blue too.
    if (message.IsValid(mode) == 0) line += mode == MODE_RTU ? " BAD-CRC" : " BAD-LRC";
    if (colour && message.m_fromMaster != 0) line = "\033[34m" + line + "\033[0m";
    // The newline follows the colour reset, so blue never runs into the next line.
    line += '\n';
    return line;
}

std::string HeadlessFrameOutput(const MonitorMessage& message, int mode, bool colour, bool decode,
                                bool json) {
    if (json) return FrameJson(message.Decoded(), message) + '\n';
    std::string text = HeadlessLine(message, mode, colour);
    if (decode) {
        text += "  ";
        text += DecodedText(message.Decoded());
        text += '\n';
    }
    return text;
}

std::string HeadlessFrameOutput(const MonitorMessage& message, int mode, bool colour, bool decode,
                                bool json, const std::vector<profile::NamedValue>& named) {
    // Named values need JSON or decoded text to attach to; with neither, the plain line goes out
    // without them.
    if (named.empty() || (!json && !decode))
        return HeadlessFrameOutput(message, mode, colour, decode, json);
    if (json) {
        std::string object = FrameJson(message.Decoded(), message);
        // Reopens the finished object to add a member, which relies on FrameJson ending in exactly
        // "}" with no newline: {"a":1} becomes {"a":1 and then takes the comma, the named values
        // and a new brace.
        object.pop_back();  // its closing brace
        return object + "," + profile::NamedJson(named) + "}\n";
    }
    // Here json is false and decode true, so this text already ends in a newline and the indented
    // values start on their own lines.
    std::string text = HeadlessFrameOutput(message, mode, colour, decode, json);
    for (const profile::NamedValue& value : named)
        text += "    " + profile::NamedLine(value) + "\n";
    return text;
}

std::string SettingsSummary(const CTavrelDoc& doc, const std::string& note) {
    const SerialSettings& s = doc.m_serial;
    // Kept as text because the wording below depends on it: "1" gives "1 stop bit", while "1.5"
    // and "2" take "stop bits".
    const std::string stop = StopBitsName(s.stopBits);
    std::string text;
    text += "tavrel: configuration " + doc.m_configPath + (note.empty() ? "" : " " + note) + "\n";
    text += "tavrel: " + PortLine("master side", doc.m_masterPortNumber) + "\n";
    text += "tavrel: " + PortLine("slave side", doc.m_slavePortNumber) + "\n";
    if (doc.m_slavePortNumber == doc.m_masterPortNumber)
        text += "tavrel: RS-485 bus on COM" + std::to_string(doc.m_masterPortNumber) +
                ": one port hears master and slaves\n";
    text += "tavrel: " + std::to_string(s.baudRate) + " baud, " + std::to_string(s.dataBits) +
            " data bits, parity " + ParityName(s.parity) + ", " + stop +
            (stop == "1" ? " stop bit" : " stop bits") + ", handshake " + HandshakeName(s) + ", " +
            ModeName(doc.m_mode) + "\n";
    text += "tavrel: Modbus/TCP service port " + std::to_string(doc.m_tcpPort) +
            ", stale-data time " + std::to_string(doc.m_staleSeconds) + " s\n";
    return text;
}

std::string SerialFailureDetails(const CTavrelDoc& doc, bool masterFailed, bool slaveFailed) {
    // One port hears both sides: it failed once, whichever side's open said so.
    if (doc.m_masterPortNumber == doc.m_slavePortNumber)
        return masterFailed || slaveFailed ? PortFailureLine("RS-485 bus", doc.m_masterPortNumber)
                                           : std::string();
    std::string text;
    // Independent tests, so two failures give two lines, master first, and none gives an empty
    // string.
    if (masterFailed) text += PortFailureLine("master side", doc.m_masterPortNumber);
    if (slaveFailed) text += PortFailureLine("slave side", doc.m_slavePortNumber);
    return text;
}

std::string SerialFailureText(const CTavrelDoc& doc, bool masterFailed, bool slaveFailed) {
    return std::string(kSerialPortsFailedText) + "\n" +
           SerialFailureDetails(doc, masterFailed, slaveFailed);
}

std::string ServerFailureDetails(uint16_t port, const std::string& reason) {
    // With an empty reason the colon goes too: port 502 gives just "TCP port 502".
    return "TCP port " + std::to_string(port) + (reason.empty() ? "" : ": " + reason) + "\n";
}

std::string ServerFailureText(uint16_t port, const std::string& reason) {
    return std::string(kServerFailedText) + "\n" + ServerFailureDetails(port, reason);
}

std::string AvailabilityLine(const AvailabilityChange& change, const std::string& name) {
    std::string line = "tavrel: device " + std::to_string(change.device);
    if (!name.empty()) line += " (" + name + ")";
    line += ' ';
    line += AvailabilityName(change.state);
    // Only the offline state carries the poll count; a count of 1 reads "(1 poll without an
    // answer)".
    if (change.state == Availability::Offline)
        line += " (" + std::to_string(change.missedPolls) +
                (change.missedPolls == 1 ? " poll" : " polls") + " without an answer)";
    return line + "\n";
}

std::string AvailabilityJson(const AvailabilityChange& change, const std::string& name,
                             int64_t time, uint16_t milliseconds) {
    std::string out = "{\"event\":\"availability\",\"device\":" + std::to_string(change.device);
    if (!name.empty()) {
        out += ",\"name\":";
        // The name is free text, so it goes through the JSON string writer, which also supplies
        // the quotes; the state name is inserted directly between literal quotes.
        AppendJsonString(out, name);
    }
    out += ",\"state\":\"";
    out += AvailabilityName(change.state);
    out += "\",\"time\":";
    // The remainder keeps the fraction within 0 to 999: 1250 is passed as 250, with time
    // unchanged.
    AppendJsonTime(out, time, milliseconds % 1000);
    return out + "}\n";
}
