// Connect through the wizard pages against pseudo-terminal ports.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <QAction>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTimer>

#include "ConnectInfoDlg.h"
#include "MasterPortDlg.h"
#include "PointDefinitionDlg.h"
#include "SerialProtocolDlg.h"
#include "ServicePortDlg.h"
#include "SlavePortDlg.h"
#include "connect_wizard.h"
#include "main_frame.h"
#include "monitor_message.h"
#include "point_block.h"
#include "support/net.h"
#include "tavrel_app.h"
#include "tavrel_view.h"
#include "test_support.h"

namespace {

struct Pty {
    int master = -1, slave = -1;
    std::string name;
    Pty() {
        char path[128];
        if (openpty(&master, &slave, path, nullptr, nullptr) == 0) name = path;
        // Raw, so that the line discipline passes every byte as written.
        termios tio{};
        tcgetattr(slave, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
    }
    ~Pty() {
        ::close(master);
        ::close(slave);
    }
    void Write(const std::vector<uint8_t>& bytes) const {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
};

std::vector<uint8_t> WithCrc(std::vector<uint8_t> bytes) {
    const uint16_t crc = Crc16(bytes.data(), bytes.size());
    bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
    bytes.push_back(static_cast<uint8_t>(crc >> 8));
    return bytes;
}

// Runs the event loop until done() or a generous deadline.
template <typename F>
bool WaitFor(F done, int milliseconds = 5000) {
    QDeadlineTimer deadline(milliseconds);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class ConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_master.name.empty());
        ASSERT_FALSE(m_slave.name.empty());
        ASSERT_EQ(QFile::link(QString::fromStdString(m_master.name), m_ports.filePath("COM1")),
                  true);
        ASSERT_EQ(QFile::link(QString::fromStdString(m_slave.name), m_ports.filePath("COM2")),
                  true);
        setenv("KESTRIX_PORT_DIR", m_ports.path().toLocal8Bit().constData(), 1);
        ASSERT_TRUE(CTavrelApp::Instance()->InitInstance(
            m_config.filePath(QStringLiteral("tavrel.cfg")).toStdString()));
        KeepFromPainting(&Frame());
        Doc().m_tcpPort = tsupport::FreePort();
        Doc().m_serial.baudRate = 19200;
        m_hooks.answer = [this](QDialog& dialog) {
            m_pages << QString::fromLatin1(dialog.metaObject()->className());
            return m_pageAnswer ? m_pageAnswer(dialog) : 1;
        };
    }
    void TearDown() override {
        CTavrelApp::Instance()->ExitInstance();
        unsetenv("KESTRIX_PORT_DIR");
    }

    CMainFrame& Frame() { return *CTavrelApp::Instance()->m_pMainFrame; }
    CTavrelView& View() { return *Frame().View(); }
    CTavrelDoc& Doc() { return *CTavrelApp::Instance()->m_doc; }
    void Connect() {
        m_pages.clear();
        Frame().Action(ID_CONNECT)->trigger();
    }

    Pty m_master, m_slave;
    QTemporaryDir m_ports, m_config;
    RecordingHooks m_hooks;
    QStringList m_pages;
    std::function<int(QDialog&)> m_pageAnswer;
};

const QStringList ALL_PAGES = {"CConnectInfoDlg", "CMasterPortDlg", "CSlavePortDlg",
                               "CServicePortDlg", "CSerialProtocolDlg"};

TEST_F(ConnectTest, WizardThenCaptureThenReconnectWithoutServicePage) {
    Connect();
    EXPECT_EQ(m_pages, ALL_PAGES);
    EXPECT_TRUE(m_hooks.messages.isEmpty()) << m_hooks.messages.join(',').toStdString();
    EXPECT_TRUE(View().Engine().Connected());
    EXPECT_TRUE(View().Engine().ServerOpen());
    EXPECT_FALSE(Frame().Action(ID_CONNECT)->isEnabled());
    EXPECT_TRUE(Frame().Action(ID_DISCONNECT)->isEnabled());
    EXPECT_FALSE(Frame().Action(ID_DATA)->isEnabled());

    // A read of 2 holding registers and its response: a blue line, a black
    // line, and a block in the database that enables Data.
    m_master.Write(WithCrc({0x01, 0x03, 0x00, 0x64, 0x00, 0x02}));
    ASSERT_TRUE(WaitFor([&] { return MessagesOf(View()).size() == 1; }));
    m_slave.Write(WithCrc({0x01, 0x03, 0x04, 0x12, 0x34, 0x56, 0x78}));
    ASSERT_TRUE(WaitFor([&] { return MessagesOf(View()).size() == 2; }));
    EXPECT_EQ(MessagesOf(View())[0].fromMaster, 1);
    EXPECT_EQ(MessagesOf(View())[1].fromMaster, 0);
    EXPECT_TRUE(Frame().Action(ID_DATA)->isEnabled());

    // Data browses copies of the blocks, made before the browser runs.
    int browsed = 0;
    m_pageAnswer = [&](QDialog& dialog) {
        auto* browser = dynamic_cast<CPointDefinitionDlg*>(&dialog);
        if (browser == nullptr) return 0;
        ++browsed;
        EXPECT_EQ(browser->m_points.size(), 1u);
        if (browser->m_points.size() != 1) return 0;
        const PointBlock& block = *browser->m_points[0];
        EXPECT_NE(&block, View().Engine().m_pointDatabase.at(0).get());
        EXPECT_EQ(block.m_device, 1);
        EXPECT_EQ(block.m_pointType, HOLDING_REGISTER);
        EXPECT_EQ(block.m_firstPoint, 101);
        EXPECT_EQ(block.m_pointCount, 2);
        EXPECT_EQ(block.LoadValue(0), 0x1234);
        EXPECT_EQ(block.LoadValue(1), 0x5678);
        return 0;
    };
    Frame().Action(ID_DATA)->trigger();
    EXPECT_EQ(browsed, 1);
    m_pageAnswer = nullptr;

    Frame().Action(ID_DISCONNECT)->trigger();
    EXPECT_FALSE(View().Engine().Connected());
    EXPECT_TRUE(View().Engine().ServerOpen());
    EXPECT_TRUE(Frame().Action(ID_CONNECT)->isEnabled());
    EXPECT_FALSE(Frame().Action(ID_DISCONNECT)->isEnabled());
    EXPECT_EQ(MessagesOf(View()).size(), 2u);  // the list is never emptied

    Connect();
    EXPECT_EQ(m_pages, (QStringList{"CConnectInfoDlg", "CMasterPortDlg", "CSlavePortDlg",
                                    "CSerialProtocolDlg"}));
    EXPECT_TRUE(View().Engine().Connected());
    EXPECT_TRUE(m_hooks.messages.isEmpty());
}

TEST_F(ConnectTest, MissingPortFailsWithoutServer) {
    m_pageAnswer = [](QDialog& dialog) {
        if (auto* page = dynamic_cast<CMasterPortDlg*>(&dialog)) page->m_masterPort = 5;
        return 1;
    };
    Connect();
    EXPECT_EQ(m_hooks.messages, QStringList{QStringLiteral("Could not Open Serial Ports!")});
    // Under the text: which side, its device and why.
    ASSERT_EQ(m_hooks.details.size(), 1);
    EXPECT_TRUE(m_hooks.details[0].startsWith(QStringLiteral("master side COM5, device ")))
        << m_hooks.details[0].toStdString();
    EXPECT_TRUE(m_hooks.details[0].endsWith(QStringLiteral(": the device does not exist")))
        << m_hooks.details[0].toStdString();
    EXPECT_EQ(Doc().m_masterPortNumber, 5);
    EXPECT_EQ(View().Engine().m_masterHandle, -1);
    EXPECT_EQ(View().Engine().m_slaveHandle, -1);
    EXPECT_FALSE(View().Engine().ServerOpen());
    EXPECT_TRUE(Frame().Action(ID_CONNECT)->isEnabled());
    EXPECT_FALSE(Frame().Action(ID_DISCONNECT)->isEnabled());
    // No server yet, so the next Connect asks for its port again.
    m_pageAnswer = nullptr;
    Doc().m_masterPortNumber = 1;
    Connect();
    EXPECT_EQ(m_pages, ALL_PAGES);
    EXPECT_TRUE(View().Engine().Connected());
}

// One missing port for both sides, the RS-485 bus entry: named once, as the bus.
TEST_F(ConnectTest, MissingBusPortIsNamedOnce) {
    m_pageAnswer = [](QDialog& dialog) {
        if (auto* page = dynamic_cast<CMasterPortDlg*>(&dialog)) page->m_masterPort = 5;
        if (auto* page = dynamic_cast<CSlavePortDlg*>(&dialog)) page->m_slavePort = 5;
        return 1;
    };
    Connect();
    EXPECT_EQ(m_hooks.messages, QStringList{QStringLiteral("Could not Open Serial Ports!")});
    ASSERT_EQ(m_hooks.details.size(), 1);
    const QString details = m_hooks.details[0];
    EXPECT_TRUE(details.startsWith(QStringLiteral("RS-485 bus COM5, device ")))
        << details.toStdString();
    EXPECT_TRUE(details.endsWith(QStringLiteral(": the device does not exist")))
        << details.toStdString();
    EXPECT_FALSE(details.contains(QLatin1Char('\n'))) << details.toStdString();
    EXPECT_FALSE(View().Engine().Connected());
    m_pageAnswer = nullptr;
    Doc().m_masterPortNumber = 1;
    Doc().m_slavePortNumber = 2;
}

TEST_F(ConnectTest, ServicePortInUseIsNamedUnderTheMessage) {
    // Another listener holds the service port: the server's start fails.
    const int holder = tsupport::HoldPort(Doc().m_tcpPort);
    ASSERT_GE(holder, 0);
    Connect();
    EXPECT_TRUE(WaitFor([&] { return !m_hooks.messages.isEmpty(); }));
    close(holder);
    EXPECT_EQ(m_hooks.messages, QStringList{QStringLiteral("Failed to open MBAP Network Server")});
    ASSERT_EQ(m_hooks.details.size(), 1);
    const QString expect = QStringLiteral("TCP port %1: the port is in use").arg(Doc().m_tcpPort);
    EXPECT_TRUE(m_hooks.details[0].startsWith(expect)) << m_hooks.details[0].toStdString();
}

TEST_F(ConnectTest, SlavePageKeepsABusAndAnotherPortThanTheMaster) {
    struct Case {
        int32_t master, slave, offered;
    };
    // Equal ports are one adapter on a bus.
    for (const Case& c : {Case{1, 1, 1}, Case{4, 4, 4}, Case{3, 5, 5}}) {
        Doc().m_masterPortNumber = c.master;
        Doc().m_slavePortNumber = c.slave;
        int32_t offered = -1, givenMaster = -1;
        m_pageAnswer = [&](QDialog& dialog) {
            if (auto* page = dynamic_cast<CSlavePortDlg*>(&dialog)) {
                offered = page->m_slavePort;
                givenMaster = page->m_masterPort;
            }
            return 0;  // every page cancelled: the ports are kept all the same
        };
        Connect();
        EXPECT_EQ(offered, c.offered) << c.master << "/" << c.slave;
        EXPECT_EQ(givenMaster, c.master);
        EXPECT_EQ(Doc().m_slavePortNumber, c.offered);
        CTavrelApp::Instance()->m_pMainFrame->View()->OnDisconnect();
    }
}

TEST_F(ConnectTest, SerialPageCancelKeepsSettingsOkStoresThem) {
    Doc().m_mode = MODE_RTU;
    const SerialSettings before = Doc().m_serial;
    m_pageAnswer = [](QDialog& dialog) {
        if (auto* page = dynamic_cast<CSerialProtocolDlg*>(&dialog)) {
            EXPECT_EQ(page->m_baudRate, 19200u);
            EXPECT_EQ(page->m_rtuMode, 1);
            page->m_baudRate = 2400;
            page->m_rtuMode = 0;
            return 0;
        }
        return 1;
    };
    Connect();
    EXPECT_EQ(Doc().m_serial.baudRate, before.baudRate);
    EXPECT_EQ(Doc().m_mode, MODE_RTU);
    Frame().Action(ID_DISCONNECT)->trigger();

    m_pageAnswer = [](QDialog& dialog) {
        if (auto* page = dynamic_cast<CSerialProtocolDlg*>(&dialog)) {
            page->m_baudRate = 38400;
            page->m_parity = 2;
            page->m_rtuMode = 7;  // any non-zero value is RTU
        }
        return 1;
    };
    Doc().m_mode = 5;  // stored oddly: shown as ASCII
    Connect();
    EXPECT_EQ(Doc().m_serial.baudRate, 38400u);
    EXPECT_EQ(Doc().m_serial.parity, 2);
    EXPECT_EQ(Doc().m_serial.dataBits, before.dataBits);
    EXPECT_EQ(Doc().m_mode, MODE_RTU);
}

TEST_F(ConnectTest, RealPagesAcceptedByTheUser) {
    // The dialogs' own exec, each answered by pressing OK once it is up.
    Hooks().runDialog = [this](QDialog& dialog) {
        m_pages << QString::fromLatin1(dialog.metaObject()->className());
        dialog.setAttribute(Qt::WA_DontShowOnScreen);
        KeepFromPainting(&dialog);
        QTimer::singleShot(0, &dialog, [&dialog] { dialog.accept(); });
        return dialog.exec();
    };
    Connect();
    EXPECT_EQ(m_pages, ALL_PAGES);
    EXPECT_TRUE(m_hooks.messages.isEmpty()) << m_hooks.messages.join(',').toStdString();
    EXPECT_TRUE(View().Engine().Connected());
    EXPECT_EQ(Doc().m_masterPortNumber, 1);
    EXPECT_EQ(Doc().m_slavePortNumber, 2);
}

// The pages on their own, driven by a runner instead of a view and ports.
TEST(ConnectPages, ServicePortOnlyWhenAskedAndSixteenBitsBothWays) {
    ConnectSettings start;
    start.masterPort = 1;
    start.slavePort = 2;
    start.tcpPort = 40000;  // negative in the page's 16 bits
    start.serial = SerialSettings{9600, 8, 1, 0, 0, 1, 0};
    start.mode = MODE_RTU;
    struct Case {
        bool askServicePort;
        QStringList pages;
        uint16_t tcpPort;
    };
    const Case cases[] = {
        {true, ALL_PAGES, 65535},
        {false,
         {"CConnectInfoDlg", "CMasterPortDlg", "CSlavePortDlg", "CSerialProtocolDlg"},
         40000},
    };
    for (const Case& c : cases) {
        QStringList pages;
        int16_t shown = 0;
        const ConnectSettings end = RunConnectPages(start, c.askServicePort, [&](QDialog& dialog) {
            pages << QString::fromLatin1(dialog.metaObject()->className());
            if (auto* page = dynamic_cast<CServicePortDlg*>(&dialog)) {
                shown = page->m_servicePort;
                page->m_servicePort = -1;
            }
            if (auto* page = dynamic_cast<CSerialProtocolDlg*>(&dialog)) {
                page->m_baudRate = 19200;
                page->m_rtuMode = 0;
            }
            return int{QDialog::Accepted};
        });
        EXPECT_EQ(pages, c.pages);
        EXPECT_EQ(end.tcpPort, c.tcpPort);
        EXPECT_EQ(shown, c.askServicePort ? -25536 : 0);
        EXPECT_EQ(end.serial.baudRate, 19200u);
        EXPECT_EQ(end.mode, MODE_ASCII);
        EXPECT_EQ(end.serial.rtsCtsFlow, 1) << "a field the page doesn't show stays";
        EXPECT_EQ(end.masterPort, 1);
        EXPECT_EQ(end.slavePort, 2);
    }
}

TEST(ConnectPages, ABusStaysOneWhenTheMastersPortChanges) {
    struct Case {
        int32_t master, slave, newMaster, offered;
    };
    for (const Case& c : {Case{1, 1, 3, 3}, Case{2, 2, 2, 2}, Case{1, 2, 2, 1}, Case{1, 2, 3, 2}}) {
        ConnectSettings start;
        start.masterPort = c.master;
        start.slavePort = c.slave;
        int32_t offered = -1;
        RunConnectPages(start, false, [&](QDialog& dialog) {
            if (auto* page = dynamic_cast<CMasterPortDlg*>(&dialog))
                page->m_masterPort = c.newMaster;
            if (auto* page = dynamic_cast<CSlavePortDlg*>(&dialog)) offered = page->m_slavePort;
            return int{QDialog::Accepted};
        });
        EXPECT_EQ(offered, c.offered) << c.master << "/" << c.slave << " -> " << c.newMaster;
    }
}

}  // namespace
