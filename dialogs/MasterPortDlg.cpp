#include "MasterPortDlg.h"

#include <QComboBox>
#include <QShowEvent>

#include "WiringPicture.h"
#include "dialog_common.h"
#include "dialog_text.h"

CMasterPortDlg::CMasterPortDlg(QWidget* parent) : QDialog(parent) {
    m_portList = BuildPortPage(this, "Master", WiringHighlight::Master);
    for (const PortEntry& entry : MasterPortEntries())
        m_portList->addItem(QString::fromStdString(entry.text), entry.port);
    m_portList->model()->sort(0);
}

void CMasterPortDlg::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) m_portList->setCurrentIndex(MasterPortPosition(m_masterPort));
    QDialog::showEvent(event);
}

void CMasterPortDlg::accept() {
    m_masterPort = MasterPortAt(m_portList->currentIndex());
    QDialog::accept();
}
