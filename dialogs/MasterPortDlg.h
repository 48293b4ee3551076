// Wizard page: the port that hears the master.
#pragma once

#include <QDialog>
#include <cstdint>

class QComboBox;

class CMasterPortDlg : public QDialog {
    Q_OBJECT
public:
    explicit CMasterPortDlg(QWidget* parent = nullptr);

    int32_t m_masterPort = 0;

    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QComboBox* m_portList;
};
