// Edits the no-answer time-out, 0 to 60000 milliseconds.
#pragma once

#include <cstdint>

#include "NumberFieldDlg.h"

class CAnswerTimeoutDlg : public CNumberFieldDlg {
    Q_OBJECT
public:
    explicit CAnswerTimeoutDlg(QWidget* parent = nullptr);

    int32_t m_milliseconds = 0;
};
