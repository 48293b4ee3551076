// Edits the no-answer time-out, 0 to 60000 milliseconds.
#pragma once

#include <QDialog>
#include <cstdint>

#include "dialog_common.h"

class QLineEdit;

class CAnswerTimeoutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAnswerTimeoutDlg(QWidget* parent = nullptr);

    int32_t m_milliseconds = 0;
    WarningHook m_showWarning = ShowWarningBox;

    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLineEdit* m_millisecondsField;
};
