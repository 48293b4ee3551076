// Wizard page: transmission mode and line settings.
#pragma once

#include <QDialog>
#include <cstdint>

class QComboBox;
class QRadioButton;

class CSerialProtocolDlg : public QDialog {
    Q_OBJECT
public:
    explicit CSerialProtocolDlg(QWidget* parent = nullptr);

    uint32_t m_baudRate = 0;
    uint8_t m_dataBits = 0;
    uint8_t m_stopBits = 0;  // 0 one, 1 one and a half, 2 two
    uint8_t m_parity = 0;    // 0 none, 1 odd, 2 even
    int32_t m_rtuMode = 0;   // 1 RTU, 0 ASCII

    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QRadioButton* m_rtuButton;
    QRadioButton* m_asciiButton;
    QComboBox* m_baudList;
    QComboBox* m_dataBitsList;
    QComboBox* m_stopBitsList;
    QComboBox* m_parityList;
};
