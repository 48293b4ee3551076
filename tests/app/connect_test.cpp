// Connect through the wizard pages against pseudo-terminal ports.
#include <gtest/gtest.h>
#include <pty.h>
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
#include "point_block.h"
#include "SerialProtocolDlg.h"
#include "ServicePortDlg.h"
#include "SlavePortDlg.h"
#include "connect_wizard.h"
#include "main_frame.h"
#include "monitor_message.h"
#include "tavrel_app.h"
#include "tavrel_view.h"
#include "support/net.h"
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
        ASSERT_FALSE(master.name.empty());
        ASSERT_FALSE(slave.name.empty());
        ASSERT_EQ(QFile::link(QString::fromStdString(master.name), ports.filePath("COM1")), true);
        ASSERT_EQ(QFile::link(QString::fromStdString(slave.name), ports.filePath("COM2")), true);
        setenv("KESTRIX_PORT_DIR", ports.path().toLocal8Bit().constData(), 1);
        ASSERT_TRUE(CTavrelApp::Instance()->InitInstance(
            config.filePath(QStringLiteral("tavrel.cfg")).toStdString()));
        KeepFromPainting(&frame());
        doc().m_tcpPort = tsupport::FreePort();
        doc().m_serial.baudRate = 19200;
        hooks.answer = [this](QDialog& dialog) {
            pages << QString::fromLatin1(dialog.metaObject()->className());
            return pageAnswer ? pageAnswer(dialog) : 1;
        };
    }
    void TearDown() override {
        CTavrelApp::Instance()->ExitInstance();
        unsetenv("KESTRIX_PORT_DIR");
    }

    CMainFrame& frame() { return *CTavrelApp::Instance()->m_pMainFrame; }
    CTavrelView& view() { return *frame().View(); }
    CTavrelDoc& doc() { return *CTavrelApp::Instance()->m_doc; }
    void Connect() {
        pages.clear();
        frame().Action(ID_CONNECT)->trigger();
    }

    Pty master, slave;
    QTemporaryDir ports, config;
    RecordingHooks hooks;
    QStringList pages;
    std::function<int(QDialog&)> pageAnswer;
};

const QStringList ALL_PAGES = {"CConnectInfoDlg", "CMasterPortDlg", "CSlavePortDlg",
                               "CServicePortDlg", "CSerialProtocolDlg"};

TEST_F(ConnectTest, WizardThenCaptureThenReconnectWithoutServicePage) {
    Connect();
    EXPECT_EQ(pages, ALL_PAGES);
    EXPECT_TRUE(hooks.messages.isEmpty()) << hooks.messages.join(',').toStdString();
    EXPECT_TRUE(view().Engine().Connected());
    EXPECT_TRUE(view().Engine().ServerOpen());
    EXPECT_FALSE(frame().Action(ID_CONNECT)->isEnabled());
    EXPECT_TRUE(frame().Action(ID_DISCONNECT)->isEnabled());
    EXPECT_FALSE(frame().Action(ID_DATA)->isEnabled());

    // A read of 2 holding registers and its response: a blue line, a black
    // line, and a block in the database that enables Data.
    master.Write(WithCrc({0x01, 0x03, 0x00, 0x64, 0x00, 0x02}));
    ASSERT_TRUE(WaitFor([&] { return view().Messages().size() == 1; }));
    slave.Write(WithCrc({0x01, 0x03, 0x04, 0x12, 0x34, 0x56, 0x78}));
    ASSERT_TRUE(WaitFor([&] { return view().Messages().size() == 2; }));
    EXPECT_EQ(view().Messages()[0]->m_fromMaster, 1);
    EXPECT_EQ(view().Messages()[1]->m_fromMaster, 0);
    EXPECT_TRUE(frame().Action(ID_DATA)->isEnabled());

    // Data browses copies of the blocks, made before the browser runs.
    int browsed = 0;
    pageAnswer = [&](QDialog& dialog) {
        auto* browser = dynamic_cast<CPointDefinitionDlg*>(&dialog);
        if (browser == nullptr) return 0;
        ++browsed;
        EXPECT_EQ(browser->m_points.size(), 1u);
        if (browser->m_points.size() != 1) return 0;
        const PointBlock& block = *browser->m_points[0];
        EXPECT_NE(&block, view().Engine().m_pointDatabase.at(0).get());
        EXPECT_EQ(block.m_device, 1);
        EXPECT_EQ(block.m_pointType, HOLDING_REGISTER);
        EXPECT_EQ(block.m_firstPoint, 101);
        EXPECT_EQ(block.m_pointCount, 2);
        EXPECT_EQ(block.LoadValue(0), 0x1234);
        EXPECT_EQ(block.LoadValue(1), 0x5678);
        return 0;
    };
    frame().Action(ID_DATA)->trigger();
    EXPECT_EQ(browsed, 1);
    pageAnswer = nullptr;

    frame().Action(ID_DISCONNECT)->trigger();
    EXPECT_FALSE(view().Engine().Connected());
    EXPECT_TRUE(view().Engine().ServerOpen());
    EXPECT_TRUE(frame().Action(ID_CONNECT)->isEnabled());
    EXPECT_FALSE(frame().Action(ID_DISCONNECT)->isEnabled());
    EXPECT_EQ(view().Messages().size(), 2u);  // the list is never emptied

    Connect();
    EXPECT_EQ(pages, (QStringList{"CConnectInfoDlg", "CMasterPortDlg", "CSlavePortDlg",
                                  "CSerialProtocolDlg"}));
    EXPECT_TRUE(view().Engine().Connected());
    EXPECT_TRUE(hooks.messages.isEmpty());
}

TEST_F(ConnectTest, MissingPortFailsWithoutServer) {
    pageAnswer = [](QDialog& dialog) {
        if (auto* page = dynamic_cast<CMasterPortDlg*>(&dialog)) page->m_masterPort = 5;
        return 1;
    };
    Connect();
    EXPECT_EQ(hooks.messages, QStringList{QStringLiteral("Could not Open Serial Ports!")});
    EXPECT_EQ(doc().m_masterPortNumber, 5);
    EXPECT_EQ(view().Engine().m_masterHandle, -1);
    EXPECT_EQ(view().Engine().m_slaveHandle, -1);
    EXPECT_FALSE(view().Engine().ServerOpen());
    EXPECT_TRUE(frame().Action(ID_CONNECT)->isEnabled());
    EXPECT_FALSE(frame().Action(ID_DISCONNECT)->isEnabled());
    // No server yet, so the next Connect asks for its port again.
    pageAnswer = nullptr;
    doc().m_masterPortNumber = 1;
    Connect();
    EXPECT_EQ(pages, ALL_PAGES);
    EXPECT_TRUE(view().Engine().Connected());
}

TEST_F(ConnectTest, SlavePageGetsAnotherPortThanTheMaster) {
    struct Case {
        int32_t master, slave, offered;
    };
    for (const Case& c : {Case{1, 1, 2}, Case{4, 4, 1}, Case{3, 5, 5}}) {
        doc().m_masterPortNumber = c.master;
        doc().m_slavePortNumber = c.slave;
        int32_t offered = -1, givenMaster = -1;
        pageAnswer = [&](QDialog& dialog) {
            if (auto* page = dynamic_cast<CSlavePortDlg*>(&dialog)) {
                offered = page->m_slavePort;
                givenMaster = page->m_masterPort;
            }
            return 0;  // every page cancelled: the ports are kept all the same
        };
        Connect();
        EXPECT_EQ(offered, c.offered) << c.master << "/" << c.slave;
        EXPECT_EQ(givenMaster, c.master);
        EXPECT_EQ(doc().m_slavePortNumber, c.offered);
        CTavrelApp::Instance()->m_pMainFrame->View()->OnDisconnect();
    }
}

TEST_F(ConnectTest, SerialPageCancelKeepsSettingsOkStoresThem) {
    doc().m_mode = MODE_RTU;
    const SerialSettings before = doc().m_serial;
    pageAnswer = [](QDialog& dialog) {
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
    EXPECT_EQ(doc().m_serial.baudRate, before.baudRate);
    EXPECT_EQ(doc().m_mode, MODE_RTU);
    frame().Action(ID_DISCONNECT)->trigger();

    pageAnswer = [](QDialog& dialog) {
        if (auto* page = dynamic_cast<CSerialProtocolDlg*>(&dialog)) {
            page->m_baudRate = 38400;
            page->m_parity = 2;
            page->m_rtuMode = 7;  // any non-zero value is RTU
        }
        return 1;
    };
    doc().m_mode = 5;  // stored oddly: shown as ASCII
    Connect();
    EXPECT_EQ(doc().m_serial.baudRate, 38400u);
    EXPECT_EQ(doc().m_serial.parity, 2);
    EXPECT_EQ(doc().m_serial.dataBits, before.dataBits);
    EXPECT_EQ(doc().m_mode, MODE_RTU);
}

TEST_F(ConnectTest, RealPagesAcceptedByTheUser) {
    // The dialogs' own exec, each answered by pressing OK once it is up.
    Hooks().runDialog = [this](QDialog& dialog) {
        pages << QString::fromLatin1(dialog.metaObject()->className());
        dialog.setAttribute(Qt::WA_DontShowOnScreen);
        KeepFromPainting(&dialog);
        QTimer::singleShot(0, &dialog, [&dialog] { dialog.accept(); });
        return dialog.exec();
    };
    Connect();
    EXPECT_EQ(pages, ALL_PAGES);
    EXPECT_TRUE(hooks.messages.isEmpty()) << hooks.messages.join(',').toStdString();
    EXPECT_TRUE(view().Engine().Connected());
    EXPECT_EQ(doc().m_masterPortNumber, 1);
    EXPECT_EQ(doc().m_slavePortNumber, 2);
}

// The pages on their own, driven by a runner instead of a view and ports.
TEST(ConnectPages, ServicePortOnlyWhenAskedAndSixteenBitsBothWays) {
    ConnectSettings start;
    start.masterPort = 1;
    start.slavePort = 2;
    start.tcpPort = 40000;  // shows as negative
    start.serial = SerialSettings{9600, 8, 1, 0, 0, 1, 0};
    start.mode = MODE_RTU;
    struct Case {
        bool askServicePort;
        QStringList pages;
        uint16_t tcpPort;
    };
    const Case cases[] = {
        {true, ALL_PAGES, 65535},
        {false, {"CConnectInfoDlg", "CMasterPortDlg", "CSlavePortDlg", "CSerialProtocolDlg"}, 40000},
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

}  // namespace
