// Wizard page: the port that hears the slaves.
#pragma once

#include <QDialog>
#include <cstdint>

class QComboBox;

class CSlavePortDlg : public QDialog {
    Q_OBJECT
public:
    explicit CSlavePortDlg(QWidget* parent = nullptr);

    int32_t m_masterPort = 0;  // given; its port is left out of the list
    int32_t m_slavePort = 0;

    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QComboBox* m_portList;
};
