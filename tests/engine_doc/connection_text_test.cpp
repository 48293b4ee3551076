#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app_state.h"
#include "connection_text.h"
#include "support/temp_dir.h"
#include "tavrel_doc.h"

namespace {

// The line names each port's device through the library's naming, then the line settings,
// the mode and the service port with its state.
TEST(ConnectionStatusText, PortsDevicesLineModeAndServer) {
    const std::string dir = tsupport::MakeTempDir("tavrel-status");
    std::filesystem::create_symlink("/dev/null", dir + "/COM1");
    setenv("KESTRIX_PORT_DIR", dir.c_str(), 1);
    AppState state;
    CTavrelDoc doc(state, dir + "/tavrel.cfg");
    doc.m_masterPortNumber = 1;
    doc.m_slavePortNumber = 2;
    struct Case {
        SerialSettings serial;
        int32_t mode;
        uint16_t tcpPort;
        ConnectionState connection;
        const char* tail;  // after the ports
    };
    const Case cases[] = {
        {{19200, 8, 2, 0, 0, 0, 0},
         MODE_RTU,
         502,
         {true, true},
         "19200 8E1 RTU | Modbus/TCP 502 open"},
        {{9600, 7, 1, 2, 0, 0, 0},
         MODE_ASCII,
         50200,
         {false, false},
         "9600 7O2 ASCII | Modbus/TCP 50200 closed"},
        {{38400, 8, 0, 1, 0, 0, 0},
         MODE_RTU,
         65535,
         {true, false},
         "38400 8N1.5 RTU | Modbus/TCP 65535 closed"},
    };
    for (const Case& c : cases) {
        doc.m_serial = c.serial;
        doc.m_mode = c.mode;
        doc.m_tcpPort = c.tcpPort;
        const std::string expected =
            std::string(c.connection.connected ? "Connected" : "Not connected") +
            " | master COM1 " + dir + "/COM1 -> /dev/null, slave COM2 " + dir +
            "/COM2 (missing) | " + c.tail;
        EXPECT_EQ(ConnectionStatusText(doc, c.connection), expected);
    }
    unsetenv("KESTRIX_PORT_DIR");
    std::filesystem::remove_all(dir);
}

}  // namespace
