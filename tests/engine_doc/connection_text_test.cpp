#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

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
        const char* settings;  // before the ports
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
            std::string(c.connection.connected ? "Connected" : "Not connected") + " | " +
            c.settings + " | master COM1 " + dir + "/COM1 -> /dev/null, slave COM2 " + dir +
            "/COM2 (missing)";
        EXPECT_EQ(ConnectionStatusText(doc, c.connection), expected);
    }
    // Both sides on one port: the bus, named once.
    doc.m_slavePortNumber = 1;
    EXPECT_EQ(ConnectionStatusText(doc, {true, true}, 1),
              "Connected | 38400 8N1.5 RTU | Modbus/TCP 65535 open, 1 client | RS-485 bus COM1 " +
                  dir + "/COM1 -> /dev/null");
    unsetenv("KESTRIX_PORT_DIR");
    std::filesystem::remove_all(dir);
}

// The line tells the clients only while the server is open and their count is known.
TEST(ConnectionStatusText, ClientsWhileTheServerIsOpen) {
    AppState state;
    CTavrelDoc doc(state, "/nonexistent/tavrel.cfg");
    doc.m_tcpPort = 502;
    const struct {
        ConnectionState connection;
        std::optional<int> clients;
        const char* tail;
    } cases[] = {
        {{true, true}, 0, "| Modbus/TCP 502 open, 0 clients |"},
        {{true, true}, 1, "| Modbus/TCP 502 open, 1 client |"},
        {{false, true}, 12, "| Modbus/TCP 502 open, 12 clients |"},
        {{true, true}, std::nullopt, "| Modbus/TCP 502 open |"},
        {{true, false}, 3, "| Modbus/TCP 502 closed |"},
    };
    for (const auto& c : cases) {
        const std::string text = ConnectionStatusText(doc, c.connection, c.clients);
        EXPECT_NE(text.find(c.tail), std::string::npos) << text;
    }
}

// Sockets as /proc/net/tcp and tcp6 list them: only established ones whose local port is
// the service port count; listeners, other states, a client's own end (remote port 502),
// other ports and broken lines don't.
TEST(CountEstablishedOnPort, EstablishedOnTheLocalPortOnly) {
    const std::string header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n";
    const std::string tail = " 00000000:00000000 00:00000000 00000000     0        0 4242 1\n";
    const std::string tcp = header +                                         //
                            "   0: 00000000:01F6 00000000:0000 0A" + tail +  // listening on 502
                            "   1: 0100007F:01F6 0100007F:D431 01" + tail +  // a client on 502
                            "   2: 0100007F:D431 0100007F:01F6 01" +
                            tail +  // that client's own end
                            "   3: 0A00020F:01F6 0A000201:C350 01" + tail +  // another client
                            "   4: 0A00020F:01F6 0A000201:C351 06" + tail +  // TIME_WAIT
                            "   5: 0A00020F:01F6 0A000201:C352 08" + tail +  // CLOSE_WAIT
                            "   6: 0A00020F:139C 0A000201:C353 01" + tail +  // port 5020
                            "   7: garbage\n"                                //
                            "   8: 0A00020F:01G6 0A000201:C354 01" +
                            tail +                                          // not hex
                            "      0A00020F:01F6 0A000201:C355 01" + tail;  // no slot
    const std::string tcp6 =
        header +
        "   0: 00000000000000000000000000000000:01F6 00000000000000000000000000000000:0000 0A" +
        tail +
        "   1: 0000000000000000FFFF00000100007F:01F6 0000000000000000FFFF00000100007F:E001 01" +
        tail +
        "   2: 00000000000000000000000001000000:01f6 00000000000000000000000001000000:E002 01" +
        tail;
    const struct {
        const std::string* text;
        uint16_t port;
        int count;
    } cases[] = {
        {&tcp, 502, 2}, {&tcp, 5020, 1}, {&tcp, 54321, 1},
        {&tcp, 503, 0}, {&tcp6, 502, 2}, {&tcp6, 5020, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CountEstablishedOnPort(*c.text, c.port), c.count) << c.port;
    EXPECT_EQ(CountEstablishedOnPort("", 502), 0);
    EXPECT_EQ(CountEstablishedOnPort(header, 502), 0);
    // No newline at the end, and the header only skipped once.
    EXPECT_EQ(CountEstablishedOnPort(header + "   0: 0100007F:01F6 0100007F:D431 01", 502), 1);
}

// The reader over this process's own sockets: a listener with two accepted clients on
// IPv4 and IPv6 loopback; a client that goes away stops counting.
TEST(ServiceClientCount, CountsThisProcesssAcceptedClients) {
    const int listener = socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    const int no = 0;
    setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof any;
    getsockname(listener, reinterpret_cast<sockaddr*>(&any), &length);
    const uint16_t port = ntohs(any.sin6_port);
    EXPECT_EQ(ServiceClientCount(port), 0);

    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    const int client4 = socket(AF_INET, SOCK_STREAM, 0);
    const int client6 = socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client4, reinterpret_cast<sockaddr*>(&v4), sizeof v4), 0);
    ASSERT_EQ(connect(client6, reinterpret_cast<sockaddr*>(&v6), sizeof v6), 0);
    const int served4 = accept(listener, nullptr, nullptr);
    const int served6 = accept(listener, nullptr, nullptr);
    ASSERT_GE(served4, 0);
    ASSERT_GE(served6, 0);
    EXPECT_EQ(ServiceClientCount(port), 2);

    close(client4);  // its served end waits in CLOSE_WAIT: no longer connected
    EXPECT_EQ(ServiceClientCount(port), 1);
    for (const int fd : {client6, served4, served6, listener}) close(fd);
}

}  // namespace
