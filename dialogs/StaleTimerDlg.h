// Edits the stale-data time, 1 to 1000 seconds.
#pragma once

#include <cstdint>

#include "NumberFieldDlg.h"

class CStaleTimerDlg : public CNumberFieldDlg {
    Q_OBJECT
public:
    explicit CStaleTimerDlg(QWidget* parent = nullptr);

    int32_t m_seconds = 0;
};
