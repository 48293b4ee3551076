// Edits the stale-data time, 1 to 1000 seconds.
#pragma once

#include <QDialog>
#include <cstdint>

#include "dialog_common.h"

class QLineEdit;

class CStaleTimerDlg : public QDialog {
    Q_OBJECT
public:
    explicit CStaleTimerDlg(QWidget* parent = nullptr);

    int32_t m_seconds = 0;
    WarningHook m_showWarning = ShowWarningBox;

    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLineEdit* m_secondsField;
};
