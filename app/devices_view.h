// The Devices view: a dock beside the message list with one row per device,
// the selected device's response times as a histogram, and its points. It
// shows plain values read from the engine a few times a second while shown,
// never per message, so a busy line costs it nothing more.
#pragma once

#include <QAbstractTableModel>
#include <QDockWidget>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <vector>

#include "devices_table.h"
#include "monitor_engine.h"
#include "profile.h"

class QChart;
class QLabel;
class QChartView;
class QLineSeries;
class QTableView;
class QTimer;
class QValueAxis;

// Rows of text cells; a refresh tells the views only what changed.
class CCellsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // headerTips: what each column counts, shown over its header; null: none.
    CCellsModel(const char* const* headers, size_t columns, size_t keyColumns,
                const char* const* headerTips = nullptr, QObject* parent = nullptr);

    // Takes the new rows; true when the rows are other rows (the views reset).
    bool Apply(TableCells cells);
    // Tips for cells, by row and column; empty: none.
    void SetTips(std::vector<std::vector<std::string>> tips) { m_tips = std::move(tips); }
    // Rows shown greyed (a device offline), by row; before Apply.
    void SetDimmed(std::vector<bool> rows) { m_dimmed = std::move(rows); }
    const TableCells& Cells() const { return m_cells; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    QStringList m_headers;
    QStringList m_headerTips;
    size_t m_keyColumns;
    TableCells m_cells;
    std::vector<std::vector<std::string>> m_tips;
    std::vector<bool> m_dimmed;
};

class CDevicesView : public QDockWidget {
    Q_OBJECT
public:
    static constexpr int kRefreshMs = 250;  // four times a second
    static constexpr size_t kMaxBars = 60;

    // engine: read on this thread, where its messages are handled; it must
    // outlive the view. Point ages count to the engine's clock.
    explicit CDevicesView(const MonitorEngine& engine, QWidget* parent = nullptr);

    // Reads the engine and shows what changed; the timer calls it while shown.
    void Refresh();
    // The device whose histogram and points are shown; -1: none selected.
    int SelectedDevice() const { return m_selected; }
    void SelectDevice(uint8_t device);

    const CCellsModel& DeviceModel() const { return *m_deviceModel; }
    const CCellsModel& PointModel() const { return *m_pointModel; }
    // Names the devices and shows the selected one's named points (name,
    // value, unit, age) above its raw points; none: no names.
    void SetProfile(std::shared_ptr<const profile::Profile> profile);
    const CCellsModel& NamedModel() const { return *m_namedModel; }
    // The bars now plotted, for tests and the screenshot.
    const std::vector<PlotBar>& Bars() const { return m_bars; }
    QTimer* RefreshTimer() const { return m_timer; }
    // The device table (with the line's counts and the counts' origin) and
    // the point table as text, as their context menus' Copy Table puts them.
    QString DeviceTableCopy() const;
    QString PointTableCopy() const;
    // The width that shows the device table's columns whole.
    int PreferredWidth() const;
    // Since when the counts run ("since Connect 06:12:03"), shown over the table.
    void SetCountsOrigin(const QString& text);
    const QLabel* LineLabel() const { return m_lineLabel; }

signals:
    // The user clicked a device's row (the message list filters by it).
    void deviceClicked(uint8_t device);  // NOLINT(readability-identifier-naming): Qt's style

private:
    void OnSelectionChanged();
    void RefreshPlot();
    void SetAxes(double lowMs, double highMs, uint64_t highest);
    void RefreshPoints();

    const MonitorEngine& m_engine;
    CCellsModel* m_deviceModel;
    CCellsModel* m_pointModel;
    QTableView* m_deviceTable;
    QLabel* m_originLabel;
    QLabel* m_lineLabel;  // counts of the line that belong to no device
    QTableView* m_pointTable;
    CCellsModel* m_namedModel;
    QTableView* m_namedTable;
    std::shared_ptr<const profile::Profile> m_profile;
    QChart* m_chart;
    QChartView* m_chartView;
    QLineSeries* m_outline;  // the bars' upper edge
    QValueAxis* m_timeAxis;
    QValueAxis* m_countAxis;
    QTimer* m_timer;
    int m_selected = -1;
    std::vector<uint8_t> m_devices;  // the device of each table row
    std::vector<PlotBar> m_bars;
    int m_plottedDevice = -1;
    double m_spanLowMs = -1;  // the bars' span the time axis was set for
    double m_spanHighMs = -1;
};
