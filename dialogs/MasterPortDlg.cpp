#include "MasterPortDlg.h"

#include <QLabel>
#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "WiringPicture.h"
#include "dialog_common.h"
#include "dialog_text.h"

CMasterPortDlg::CMasterPortDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Connecting to the MODBUS network");
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(2);
    layout->addWidget(MakeText("Please specify the PC COMM port to use for monitoring the", this));
    layout->addWidget(MakeText("Master side of the modbus communications protocol:", this));
    layout->addSpacing(8);
    layout->addWidget(new CWiringPicture(WiringHighlight::Master, this), 1);
    layout->addSpacing(8);

    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(MakeText("Select Master COMM Port:", this));
    m_portList = new QComboBox(this);
    m_portList->setObjectName(ControlName(1001));
    for (const PortEntry& entry : MasterPortEntries())
        m_portList->addItem(QString::fromStdString(entry.text), entry.port);
    m_portList->model()->sort(0);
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

void CMasterPortDlg::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) m_portList->setCurrentIndex(MasterPortPosition(m_masterPort));
    QDialog::showEvent(event);
}

void CMasterPortDlg::accept() {
    m_masterPort = MasterPortAt(m_portList->currentIndex());
    QDialog::accept();
}
