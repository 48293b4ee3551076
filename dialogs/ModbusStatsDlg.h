// The message statistics, refreshed once a second while open.
#pragma once

#include <QDialog>
#include <array>

#include "statistics.h"

class QLineEdit;
class QTimer;

class CModbusStatsDlg : public QDialog {
    Q_OBJECT
public:
    explicit CModbusStatsDlg(MessageStatistics& stats, QWidget* parent = nullptr);

    // Writes the current figures into the seven fields.
    void Refresh();
    bool IsRefreshing() const;  // the once-a-second timer runs
    // Copy: every figure with its name onto the clipboard, as the headless report has them.
    void CopyAll();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void OnReset();

    MessageStatistics& m_stats;
    std::array<QLineEdit*, 7> m_fields{};  // 1009 to 1015
    QTimer* m_timer;
};
