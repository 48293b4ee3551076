// Grabs every dialog, filled with sample values, into PNG files.
#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <cstdlib>
#include <memory>

#include "ConnectInfoDlg.h"
#include "MasterPortDlg.h"
#include "ModbusStatsDlg.h"
#include "PointDefinitionDlg.h"
#include "SerialProtocolDlg.h"
#include "ServicePortDlg.h"
#include "SlavePortDlg.h"
#include "StaleTimerDlg.h"
#include "point_block.h"

namespace {

bool Save(QDialog& dlg, const QDir& dir, const QString& name) {
    dlg.show();
    QApplication::processEvents();
    const bool saved = dlg.grab().save(dir.filePath(name + ".png"));
    dlg.hide();
    return saved;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const QDir dir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString("/tmp/tavrel-shots"));
    if (!dir.mkpath(".")) return 1;
    bool ok = true;

    CConnectInfoDlg info;
    ok &= Save(info, dir, "connect-info");

    CMasterPortDlg master;
    master.m_masterPort = 1;
    ok &= Save(master, dir, "master-port");

    CSlavePortDlg slave;
    slave.m_masterPort = 1;
    slave.m_slavePort = 2;
    ok &= Save(slave, dir, "slave-port");
    CSlavePortDlg bus;
    bus.m_masterPort = 1;
    bus.m_slavePort = 1;
    ok &= Save(bus, dir, "slave-port-bus");

    CServicePortDlg service;
    service.m_servicePort = 502;
    ok &= Save(service, dir, "service-port");

    CSerialProtocolDlg serial;
    serial.m_baudRate = 9600;
    serial.m_dataBits = 8;
    serial.m_stopBits = 0;
    serial.m_parity = 2;
    serial.m_rtuMode = 1;
    ok &= Save(serial, dir, "serial-protocol");

    MessageStatistics stats{{123456, 123400}, {2, 1}, 12, 187, 123390, 31.25f};
    CModbusStatsDlg statsDlg(stats);
    ok &= Save(statsDlg, dir, "modbus-stats");

    CStaleTimerDlg stale;
    stale.m_seconds = 300;
    ok &= Save(stale, dir, "stale-timer");

    auto registers = std::make_unique<PointBlock>(uint8_t{17}, uint8_t{3}, uint16_t{9981}, 45);
    registers->AllocateValues();
    for (int32_t i = 0; i < 45; ++i) registers->m_values[i] = static_cast<uint16_t>(i * 1499);
    auto coils = std::make_unique<PointBlock>(uint8_t{1}, uint8_t{1}, uint16_t{1}, 25);
    coils->AllocateValues();
    for (int32_t i = 0; i < 25; ++i) coils->m_values[i] = static_cast<uint16_t>(i % 3 == 0);
    CPointDefinitionDlg browser;
    browser.m_points = {registers.get(), coils.get()};
    ok &= Save(browser, dir, "point-browser");
    browser.show();
    browser.findChild<QPushButton*>("1022")->click();
    ok &= browser.grab().save(dir.filePath("point-browser-coils.png"));
    return ok ? 0 : 1;
}
