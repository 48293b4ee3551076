#include "SlavePortDlg.h"

#include <QLabel>
#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "WiringPicture.h"
#include "dialog_common.h"
#include "dialog_text.h"

CSlavePortDlg::CSlavePortDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Connecting to the MODBUS network");
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(2);
    layout->addWidget(MakeText("Please specify the PC COMM port to use for monitoring the", this));
    layout->addWidget(MakeText("Slave side of the modbus communications protocol:", this));
    layout->addSpacing(8);
    layout->addWidget(new CWiringPicture(WiringHighlight::Slave, this), 1);
    layout->addSpacing(8);

    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(MakeText("Select Slave COMM Port:", this));
    m_portList = new QComboBox(this);
    m_portList->setObjectName(ControlName(1001));
    m_portList->setMinimumContentsLength(6);
    row->addWidget(m_portList);
    row->addStretch();
    layout->addLayout(row);
    layout->addSpacing(8);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* proceed = MakeButton("Continue", 1, true, this);
    buttons->addWidget(proceed);
    layout->addLayout(buttons);
    connect(proceed, &QPushButton::clicked, this, &QDialog::accept);

    setFixedSize(WizardPageSize());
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
