#include "SlavePortDlg.h"

#include <QComboBox>
#include <QShowEvent>

#include "WiringPicture.h"
#include "dialog_common.h"
#include "dialog_text.h"

CSlavePortDlg::CSlavePortDlg(QWidget* parent) : QDialog(parent) {
    m_portList = BuildPortPage(this, "Slave", WiringHighlight::Slave);
    m_portList->setMinimumContentsLength(6);
    m_portList->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // The bus entry shows how one adapter joins the bus instead.
    connect(m_portList, &QComboBox::currentIndexChanged, this, [this](int position) {
        const bool bus = position >= 0 && m_portList->itemData(position).toInt() == m_masterPort;
        if (auto* picture = findChild<CWiringPicture*>())
            picture->SetHighlight(bus ? WiringHighlight::Bus : WiringHighlight::Slave);
    });
}

void CSlavePortDlg::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) {
        m_portList->clear();
        for (const PortEntry& entry : SlavePortEntries(m_masterPort))
            m_portList->addItem(QString::fromStdString(entry.text), entry.port);
        m_portList->model()->sort(0);
        if (const auto bus = BusPortEntry(m_masterPort))
            m_portList->addItem(QString::fromStdString(bus->text), bus->port);
        m_portList->setCurrentIndex(m_portList->findData(m_slavePort));
    }
    QDialog::showEvent(event);
}

void CSlavePortDlg::accept() {
    const int position = m_portList->currentIndex();
    m_slavePort = position < 0 ? -1 : m_portList->itemData(position).toInt();
    QDialog::accept();
}
