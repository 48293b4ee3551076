// Edits how many messages the list keeps, 500 to 1000000.
#pragma once

#include <cstdint>

#include "NumberFieldDlg.h"

class CListLengthDlg : public CNumberFieldDlg {
    Q_OBJECT
public:
    explicit CListLengthDlg(QWidget* parent = nullptr);

    int32_t m_messages = 0;
};
