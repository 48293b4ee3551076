#include "SerialProtocolDlg.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QRadioButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "dialog_common.h"
#include "dialog_text.h"

namespace {

template <size_t N>
QComboBox* MakeList(const std::array<ListEntry, N>& table, int control, QWidget* parent) {
    auto* list = new QComboBox(parent);
    list->setObjectName(ControlName(control));
    for (const ListEntry& entry : table) list->addItem(entry.text);
    return list;
}

}  // namespace

CSerialProtocolDlg::CSerialProtocolDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Configure the Serial Protocol");
    setModal(true);

    auto* layout = new QVBoxLayout(this);

    auto* modeGroup = new QGroupBox("Modbus Transmission Mode", this);
    auto* modeRow = new QHBoxLayout(modeGroup);
    m_rtuButton = new QRadioButton("RTU", modeGroup);
    m_rtuButton->setObjectName(ControlName(1002));
    m_asciiButton = new QRadioButton("ASCII", modeGroup);
    m_asciiButton->setObjectName(ControlName(1003));
    modeRow->addWidget(m_rtuButton);
    modeRow->addWidget(m_asciiButton);
    layout->addWidget(modeGroup);

    auto* lineGroup = new QGroupBox(this);
    auto* form = new QFormLayout(lineGroup);
    m_baudList = MakeList(kBaudRateEntries, 1008, lineGroup);
    m_dataBitsList = MakeList(kDataBitsEntries, 1005, lineGroup);
    m_stopBitsList = MakeList(kStopBitsEntries, 1006, lineGroup);
    m_parityList = MakeList(kParityEntries, 1007, lineGroup);
    form->addRow("Baud Rate:", m_baudList);
    form->addRow("Data Bits:", m_dataBitsList);
    form->addRow("Stop Bits:", m_stopBitsList);
    form->addRow("Parity:", m_parityList);
    layout->addWidget(lineGroup);

    AddOkCancelRow(layout, this);

    setMinimumWidth(280);
}

void CSerialProtocolDlg::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) {
        (m_rtuMode != 0 ? m_rtuButton : m_asciiButton)->setChecked(true);
        m_baudList->setCurrentIndex(ListPosition(kBaudRateEntries, m_baudRate));
        m_dataBitsList->setCurrentIndex(ListPosition(kDataBitsEntries, m_dataBits));
        m_stopBitsList->setCurrentIndex(ListPosition(kStopBitsEntries, m_stopBits));
        m_parityList->setCurrentIndex(ListPosition(kParityEntries, m_parity));
    }
    QDialog::showEvent(event);
}

void CSerialProtocolDlg::accept() {
    // A list without a selection keeps the value it was given.
    m_rtuMode = m_rtuButton->isChecked() ? 1 : 0;
    m_baudRate = ListValue(kBaudRateEntries, m_baudList->currentIndex(), m_baudRate);
    m_dataBits = static_cast<uint8_t>(
        ListValue(kDataBitsEntries, m_dataBitsList->currentIndex(), m_dataBits));
    m_stopBits = static_cast<uint8_t>(
        ListValue(kStopBitsEntries, m_stopBitsList->currentIndex(), m_stopBits));
    m_parity =
        static_cast<uint8_t>(ListValue(kParityEntries, m_parityList->currentIndex(), m_parity));
    QDialog::accept();
}
