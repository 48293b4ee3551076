// The Connect command's pages, run in their order on the settings they edit,
// apart from the view and the engine: a page runner drives them.
#pragma once

#include <cstdint>
#include <functional>

#include "kestrix.h"

class CTavrelDoc;
class QDialog;
class QWidget;

// The document's values that the pages show and hand back.
struct ConnectSettings {
    int32_t masterPort = 0;
    int32_t slavePort = 0;
    uint16_t tcpPort = 0;
    SerialSettings serial{};
    int32_t mode = MODE_RTU;
};

ConnectSettings ConnectSettingsOf(const CTavrelDoc& doc);
void StoreConnectSettings(const ConnectSettings& settings, CTavrelDoc& doc);

// Runs one page modally; QDialog::Accepted or Rejected.
using PageRunner = std::function<int(QDialog& page)>;

// Explanation, master port, slave port, the service port when askServicePort
// (no server is open yet), serial protocol. A port page's choice is kept
// whatever its answer; the serial page's only after OK. The slave port is
// moved off the master's before its page opens. Returns what the pages left.
ConnectSettings RunConnectPages(ConnectSettings settings, bool askServicePort,
                                const PageRunner& runPage, QWidget* parent = nullptr);
