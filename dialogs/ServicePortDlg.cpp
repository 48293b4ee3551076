#include "ServicePortDlg.h"

#include <QLabel>
#include <QLineEdit>
#include <QShowEvent>
#include <QVBoxLayout>

#include "dialog_text.h"

CServicePortDlg::CServicePortDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle("IP Port for Modbus/TCP Server");
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(MakeText("Modbus/TCP Service Port", this));
    m_portField = new QLineEdit(this);
    m_portField->setObjectName(ControlName(1017));
    layout->addWidget(m_portField);
    layout->addSpacing(6);

    AddCentredOkRow(layout, this);

    setMinimumWidth(300);
}

void CServicePortDlg::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) {
        m_portField->setText(QString::fromStdString(ServicePortText(m_servicePort)));
        m_portField->selectAll();
        m_portField->setFocus();
    }
    QDialog::showEvent(event);
}

void CServicePortDlg::accept() {
    const std::optional<int16_t> port = ParseServicePort(m_portField->text().toStdString());
    if (!port) {
        m_showWarning(
            this, QString::fromStdString(ServicePortMessage(m_portField->text().toStdString())));
        m_portField->setFocus();
        m_portField->selectAll();
        return;
    }
    m_servicePort = *port;
    QDialog::accept();
}
