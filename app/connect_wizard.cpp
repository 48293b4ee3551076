#include "connect_wizard.h"

#include <QDialog>

#include "ConnectInfoDlg.h"
#include "MasterPortDlg.h"
#include "SerialProtocolDlg.h"
#include "ServicePortDlg.h"
#include "SlavePortDlg.h"
#include "tavrel_doc.h"

namespace {

void RunSerialPage(ConnectSettings& settings, const PageRunner& runPage, QWidget* parent) {
    CSerialProtocolDlg page(parent);
    page.m_baudRate = settings.serial.baudRate;
    page.m_dataBits = settings.serial.dataBits;
    page.m_stopBits = settings.serial.stopBits;
    page.m_parity = settings.serial.parity;
    page.m_rtuMode = settings.mode == MODE_RTU ? 1 : 0;
    if (runPage(page) != QDialog::Accepted) return;  // Cancel keeps what was stored
    // By meaning, field by field; the record's other fields stay as they are.
    settings.serial.baudRate = page.m_baudRate;
    settings.serial.dataBits = page.m_dataBits;
    settings.serial.stopBits = page.m_stopBits;
    settings.serial.parity = page.m_parity;
    settings.mode = page.m_rtuMode != 0 ? MODE_RTU : MODE_ASCII;
}

}  // namespace

ConnectSettings ConnectSettingsOf(const CTavrelDoc& doc) {
    return {doc.m_masterPortNumber, doc.m_slavePortNumber, doc.m_tcpPort, doc.m_serial, doc.m_mode};
}

void StoreConnectSettings(const ConnectSettings& settings, CTavrelDoc& doc) {
    doc.m_masterPortNumber = settings.masterPort;
    doc.m_slavePortNumber = settings.slavePort;
    doc.m_tcpPort = settings.tcpPort;
    doc.m_serial = settings.serial;
    doc.m_mode = settings.mode;
}

ConnectSettings RunConnectPages(ConnectSettings settings, bool askServicePort,
                                const PageRunner& runPage, QWidget* parent) {
    {
        CConnectInfoDlg info(parent);
        runPage(info);
    }
    // Equal ports are a bus, which stays one when the master's port changes.
    const bool bus = settings.masterPort == settings.slavePort;
    {
        CMasterPortDlg page(parent);
        page.m_masterPort = settings.masterPort;
        runPage(page);
        settings.masterPort = page.m_masterPort;
    }
    if (bus)
        settings.slavePort = settings.masterPort;
    else if (settings.masterPort == settings.slavePort)
        settings.slavePort = settings.masterPort == 1 ? 2 : 1;
    {
        CSlavePortDlg page(parent);
        page.m_masterPort = settings.masterPort;
        page.m_slavePort = settings.slavePort;
        runPage(page);
        settings.slavePort = page.m_slavePort;
    }
    if (askServicePort) {
        // The same 16 bits both ways: ports above 32767 show as negative.
        CServicePortDlg page(parent);
        page.m_servicePort = static_cast<int16_t>(settings.tcpPort);
        runPage(page);
        settings.tcpPort = static_cast<uint16_t>(page.m_servicePort);
    }
    RunSerialPage(settings, runPage, parent);
    return settings;
}
