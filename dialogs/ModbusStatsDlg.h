// The message statistics, refreshed once a second while open.
#pragma once

#include <QDialog>
#include <array>
#include <functional>
#include <string>

#include "statistics.h"

class QLabel;
class QLineEdit;
class QTimer;

class CModbusStatsDlg : public QDialog {
    Q_OBJECT
public:
    explicit CModbusStatsDlg(MessageStatistics& stats, QWidget* parent = nullptr);

    // reset: what Reset does besides zeroing the figures (the caller's other
    // counts); origin: since when the counts run, shown under the figures.
    void SetCounts(std::function<void()> reset, std::function<std::string()> origin);
    // Writes the current figures into the seven fields.
    void Refresh();
    bool IsRefreshing() const;  // the once-a-second timer runs
    // What Copy puts on the clipboard: a line per figure, then the counts' origin.
    QString CopyText() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void OnReset();

    MessageStatistics& m_stats;
    std::array<QLineEdit*, 7> m_fields{};  // 1009 to 1015
    QLabel* m_origin;
    std::function<void()> m_reset;
    std::function<std::string()> m_originText;
    QTimer* m_timer;
};
