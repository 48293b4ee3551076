#include "SlavePortDlg.h"

#include <QComboBox>
#include <QShowEvent>

#include "WiringPicture.h"
#include "dialog_common.h"
#include "dialog_text.h"

CSlavePortDlg::CSlavePortDlg(QWidget* parent) : QDialog(parent) {
    m_portList = BuildPortPage(this, "Slave", WiringHighlight::Slave);
    m_portList->setMinimumContentsLength(6);
}

void CSlavePortDlg::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) {
        m_portList->clear();
        for (const PortEntry& entry : SlavePortEntries(m_masterPort))
            m_portList->addItem(QString::fromStdString(entry.text), entry.port);
        m_portList->model()->sort(0);
        m_portList->setCurrentIndex(m_portList->findData(m_slavePort));
    }
    QDialog::showEvent(event);
}

void CSlavePortDlg::accept() {
    const int position = m_portList->currentIndex();
    m_slavePort = position < 0 ? -1 : m_portList->itemData(position).toInt();
    QDialog::accept();
}
