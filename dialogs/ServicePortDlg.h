// Wizard page: the Modbus/TCP service port.
#pragma once

#include <QDialog>
#include <cstdint>

#include "dialog_common.h"

class QLineEdit;

class CServicePortDlg : public QDialog {
    Q_OBJECT
public:
    explicit CServicePortDlg(QWidget* parent = nullptr);

    // The port's 16 bits, as the configuration stores them: 65535 is -1.
    int16_t m_servicePort = 0;
    WarningHook m_showWarning = ShowWarningBox;

    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLineEdit* m_portField;
};
