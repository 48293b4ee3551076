#include "config_out.h"

#include "app_state.h"
#include "tavrel_doc.h"

namespace linesim {

bool WriteMonitorConfig(const Options& o, std::string* error) {
    AppState app;
    CTavrelDoc doc(app, o.configOut);
    doc.m_masterPortNumber = o.busTap.value_or(o.masterTap);
    doc.m_slavePortNumber = o.busTap.value_or(o.slaveTap);
    doc.m_tcpPort = o.tcpPort;
    doc.m_serial = SerialSettings{};
    doc.m_serial.baudRate = o.line.baud;
    doc.m_serial.dataBits = static_cast<uint8_t>(o.line.dataBits);
    doc.m_serial.parity = o.line.parity == Parity::None ? 0 : o.line.parity == Parity::Odd ? 1 : 2;
    doc.m_serial.stopBits = o.line.stopBits == 1 ? 0 : 2;
    doc.m_mode = o.mode == Mode::Rtu ? MODE_RTU : MODE_ASCII;
    doc.m_staleSeconds = 10;
    std::string why;
    if (!doc.SaveFile(o.configOut, &why)) {
        *error = "cannot write " + o.configOut + (why.empty() ? "" : ": " + why);
        return false;
    }
    return true;
}

}  // namespace linesim
