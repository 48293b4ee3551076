#include "devices_view.h"

#include <cmath>

#include <QAction>
#include <QAreaSeries>
#include <QChart>
#include <QChartView>
#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineSeries>
#include <QPalette>
#include <QScrollBar>
#include <QSplitter>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <functional>

#include "named_values.h"

CCellsModel::CCellsModel(const char* const* headers, size_t columns, size_t keyColumns,
                         const char* const* headerTips, QObject* parent)
    : QAbstractTableModel(parent), m_keyColumns(keyColumns) {
    for (size_t i = 0; i < columns; ++i) {
        m_headers << QString::fromLatin1(headers[i]);
        m_headerTips << (headerTips != nullptr ? QString::fromUtf8(headerTips[i]) : QString());
    }
}

bool CCellsModel::Apply(TableCells cells) {
    const TableChange change = CompareTables(m_cells, cells, m_keyColumns);
    if (change.reset) {
        beginResetModel();
        m_cells = std::move(cells);
        endResetModel();
        return true;
    }
    m_cells = std::move(cells);
    if (change.firstChanged >= 0)
        emit dataChanged(index(change.firstChanged, 0),
                         index(change.lastChanged, columnCount() - 1),
                         {Qt::DisplayRole, Qt::ForegroundRole});
    return false;
}

int CCellsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_cells.size());
}

int CCellsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_headers.size());
}

QVariant CCellsModel::data(const QModelIndex& index, int role) const {
    const auto row = static_cast<size_t>(index.row());
    const auto column = static_cast<size_t>(index.column());
    if (!index.isValid() || row >= m_cells.size() || column >= m_cells[row].size()) return {};
    switch (role) {
        case Qt::DisplayRole: return QString::fromStdString(m_cells[row][column]);
        case Qt::TextAlignmentRole:
            // Numbers line up on the right; the point type reads from the left.
            return column == 0 && m_keyColumns > 1 ? QVariant(Qt::AlignLeft | Qt::AlignVCenter)
                                                   : QVariant(Qt::AlignRight | Qt::AlignVCenter);
        case Qt::ToolTipRole:
            if (row < m_tips.size() && column < m_tips[row].size() && !m_tips[row][column].empty())
                return QString::fromStdString(m_tips[row][column]);
            return {};
        case Qt::ForegroundRole:
            if (row < m_dimmed.size() && m_dimmed[row])
                return QGuiApplication::palette().color(QPalette::Disabled, QPalette::Text);
            return {};
        default: return {};
    }
}

QVariant CCellsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= m_headers.size()) return {};
    if (role == Qt::DisplayRole) return m_headers.at(section);
    if (role == Qt::ToolTipRole && !m_headerTips.at(section).isEmpty())
        return m_headerTips.at(section);
    return {};
}

namespace {

QTableView* MakeTable(QAbstractItemModel* model, QWidget* parent) {
    auto* table = new QTableView(parent);
    table->setModel(model);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setAlternatingRowColors(true);
    table->verticalHeader()->hide();
    table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 6);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Each column as wide as its contents: a stretched last column took half the pane.
    table->horizontalHeader()->setStretchLastSection(false);
    return table;
}

// Both axes label whole numbers (milliseconds, responses): over a span of a few, nice
// ticks fall between them and repeat their neighbours' labels (9 10 10 11 11), so then
// one tick for each whole number.
void WholeTicks(QValueAxis& axis) {
    const double step = (axis.max() - axis.min()) / std::max(axis.tickCount() - 1, 1);
    if (step < 1.0) {
        axis.setTickType(QValueAxis::TicksDynamic);
        axis.setTickAnchor(std::ceil(axis.min()));
        axis.setTickInterval(1.0);
    } else {
        axis.setTickType(QValueAxis::TicksFixed);
    }
}

const char* const kNamedColumns[] = {"Name", "Value", "Unit", "Age"};
const char* const kNamedColumnTips[] = {
    "The point's name in the profile",
    "Scaled as the profile says (raw * scale + offset); a dash while a word it needs is not fresh",
    "The profile's unit", "Seconds since the words were last refreshed"};

// The device's named points; a value whose words are not all fresh is a dash.
TableCells NamedCells(const profile::NamedDevice& device,
                      const std::vector<std::unique_ptr<PointBlock>>& database, int64_t now) {
    TableCells rows;
    for (const profile::NamedPoint& point : device.points) {
        const auto reading = profile::ReadNamed(device.device, point, database, now);
        rows.push_back({point.name, reading ? reading->value.text : "-", point.unit,
                        reading ? std::to_string(reading->ageSeconds) + " s" : ""});
    }
    return rows;
}

}  // namespace

CDevicesView::CDevicesView(const MonitorEngine& engine, QWidget* parent)
    : QDockWidget(QStringLiteral("Devices"), parent), m_engine(engine) {
    setObjectName(QStringLiteral("devicesDock"));
    setWhatsThis(
        QStringLiteral("One row per device on the line: polls, answers, exceptions by code, polls "
                       "left without an answer, failed checks and the response times over the "
                       "session. Below: the selected device's response times and its points."));

    m_deviceModel = new CCellsModel(kDeviceColumns, kDeviceColumnCount, kDeviceKeyColumns,
                                    kDeviceColumnTips, this);
    m_pointModel =
        new CCellsModel(kPointColumns, kPointColumnCount, kPointKeyColumns, kPointColumnTips, this);

    auto* split = new QSplitter(Qt::Vertical, this);
    auto* devices = new QWidget(split);
    auto* devicesLayout = new QVBoxLayout(devices);
    devicesLayout->setContentsMargins(0, 0, 0, 0);
    devicesLayout->setSpacing(2);
    m_originLabel = new QLabel(devices);
    m_originLabel->setObjectName(QStringLiteral("countsOrigin"));
    m_originLabel->hide();
    devicesLayout->addWidget(m_originLabel);
    m_deviceTable = MakeTable(m_deviceModel, devices);
    m_deviceTable->setObjectName(QStringLiteral("deviceTable"));
    m_deviceTable->setToolTip(
        QStringLiteral("Exceptions: the total, then (code:count) per code in hex"));
    devicesLayout->addWidget(m_deviceTable, 1);
    m_lineLabel = new QLabel(devices);
    m_lineLabel->setObjectName(QStringLiteral("lineCounts"));
    m_lineLabel->setWordWrap(true);
    m_lineLabel->setToolTip(
        QStringLiteral("Frames that name no device for sure: broadcasts (device 0) expect no "
                       "answer, 248 to 255 are no device's address, and a garbled frame outside "
                       "a transaction may carry any address byte."));
    m_lineLabel->hide();
    devicesLayout->addWidget(m_lineLabel);

    // Bars as one filled outline over a time axis in ms: buckets differ in
    // width, and a category axis cannot skip labels that don't fit.
    m_outline = new QLineSeries(this);
    auto* series = new QAreaSeries(m_outline);
    series->setName(QStringLiteral("Responses"));
    m_chart = new QChart;
    m_chart->addSeries(series);
    m_chart->legend()->hide();
    m_chart->setAnimationOptions(QChart::NoAnimation);
    m_chart->setTitle(QStringLiteral("Response times (ms)"));
    m_timeAxis = new QValueAxis;
    m_timeAxis->setLabelFormat(QStringLiteral("%.0f"));
    m_timeAxis->setTitleText(QStringLiteral("ms"));
    m_countAxis = new QValueAxis;
    m_countAxis->setLabelFormat(QStringLiteral("%.0f"));
    m_countAxis->setTitleText(QStringLiteral("responses"));
    m_chart->addAxis(m_timeAxis, Qt::AlignBottom);
    m_chart->addAxis(m_countAxis, Qt::AlignLeft);
    series->attachAxis(m_timeAxis);
    series->attachAxis(m_countAxis);
    m_countAxis->setRange(0, 1);
    WholeTicks(*m_countAxis);
    SetAxes(0, 1, 1);
    m_chartView = new QChartView(m_chart, split);
    m_chartView->setObjectName(QStringLiteral("responseChart"));
    // No antialiasing: the bars are upright rectangles, and it doubled the cost of a repaint.
    m_chartView->setMinimumHeight(260);

    m_namedModel =
        new CCellsModel(kNamedColumns, std::size(kNamedColumns), 1, kNamedColumnTips, this);
    m_namedTable = MakeTable(m_namedModel, split);
    m_namedTable->setObjectName(QStringLiteral("namedTable"));
    m_namedTable->hide();  // until a profile names a point of the selected device
    m_pointTable = MakeTable(m_pointModel, split);
    m_pointTable->setObjectName(QStringLiteral("pointTable"));
    // A device may have thousands of points: its columns fit their contents
    // when the rows are new, not at every change, as fitting measures every row.
    // The headers are as wide as a column's widest value.
    m_pointTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    m_pointTable->setToolTip(
        QStringLiteral("Point: 1-based, as in the point browser. Address: as on the line."));
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 2);
    split->setStretchFactor(2, 2);
    setWidget(split);

    connect(m_deviceTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &CDevicesView::OnSelectionChanged);
    // Copy Table: the whole table, whatever is selected.
    const auto copyMenu = [](QTableView* table, std::function<QString()> text) {
        auto* copy = new QAction(QStringLiteral("Copy &Table"), table);
        copy->setStatusTip(QStringLiteral("Copy the whole table as tab-separated text"));
        QObject::connect(copy, &QAction::triggered, table,
                         [text] { QGuiApplication::clipboard()->setText(text()); });
        table->setContextMenuPolicy(Qt::ActionsContextMenu);
        table->addAction(copy);
    };
    copyMenu(m_deviceTable, [this] { return DeviceTableCopy(); });
    copyMenu(m_pointTable, [this] { return PointTableCopy(); });
    // Only the user's click, not a selection the view makes itself.
    connect(m_deviceTable, &QTableView::clicked, this, [this](const QModelIndex& index) {
        const auto row = static_cast<size_t>(index.row());
        if (index.isValid() && row < m_devices.size()) emit deviceClicked(m_devices[row]);
    });
    m_timer = new QTimer(this);
    m_timer->setInterval(kRefreshMs);
    connect(m_timer, &QTimer::timeout, this, &CDevicesView::Refresh);
    // Only a shown view reads the engine.
    connect(this, &QDockWidget::visibilityChanged, this, [this](bool visible) {
        if (visible) {
            Refresh();
            m_timer->start();
        } else {
            m_timer->stop();
        }
    });
}

void CDevicesView::Refresh() {
    const std::vector<DeviceRow> rows = m_engine.Devices().Rows();
    std::vector<uint8_t> devices;
    std::vector<std::vector<std::string>> tips;
    std::vector<bool> offline;
    devices.reserve(rows.size());
    for (const DeviceRow& row : rows) {
        devices.push_back(row.device);
        std::vector<std::string> rowTips(kDeviceColumnCount);
        rowTips[kDeviceExceptionsColumn] = ExceptionDetail(row);
        tips.push_back(std::move(rowTips));
        offline.push_back(row.state == Availability::Offline);
    }
    m_devices = std::move(devices);
    m_deviceModel->SetTips(std::move(tips));
    m_deviceModel->SetDimmed(std::move(offline));
    const QString line = QString::fromStdString(LineCountsLabel(m_engine.Devices().Line()));
    if (m_lineLabel->text() != line) {
        m_lineLabel->setText(line);
        m_lineLabel->setVisible(!line.isEmpty());
    }
    TableCells cells = DeviceCells(rows);
    for (size_t i = 0; m_profile && i < cells.size(); ++i)
        if (const std::string name = m_profile->DeviceName(rows[i].device); !name.empty())
            cells[i][0] += " " + name;
    if (m_deviceModel->Apply(std::move(cells)) || m_selected < 0) {
        // New rows: keep the device selected, or take the first one seen.
        const int keep = m_selected >= 0 ? m_selected : (m_devices.empty() ? -1 : m_devices[0]);
        if (keep >= 0) SelectDevice(static_cast<uint8_t>(keep));
    }
    RefreshPlot();
    RefreshPoints();
}

QString CDevicesView::DeviceTableCopy() const {
    QString text = QString::fromStdString(
        TableText(kDeviceColumns, kDeviceColumnCount, m_deviceModel->Cells()));
    for (const QLabel* label : {m_lineLabel, m_originLabel})
        if (!label->text().isEmpty()) text += label->text() + QLatin1Char('\n');
    return text;
}

QString CDevicesView::PointTableCopy() const {
    return QString::fromStdString(
        TableText(kPointColumns, kPointColumnCount, m_pointModel->Cells()));
}

int CDevicesView::PreferredWidth() const {
    const QHeaderView* header = m_deviceTable->horizontalHeader();
    int columns = 0;
    for (int i = 0; i < header->count(); ++i)
        columns += std::max(header->sectionSize(i), header->sectionSizeHint(i));
    // The table's frame and its vertical scroll bar beside the columns.
    return columns + 2 * m_deviceTable->frameWidth() +
           m_deviceTable->verticalScrollBar()->sizeHint().width() + 8;
}

void CDevicesView::SetCountsOrigin(const QString& text) {
    if (m_originLabel->text() == text) return;
    m_originLabel->setText(text);
    m_originLabel->setVisible(!text.isEmpty());
}

void CDevicesView::SelectDevice(uint8_t device) {
    const auto found = std::find(m_devices.begin(), m_devices.end(), device);
    if (found == m_devices.end()) return;
    const int row = static_cast<int>(found - m_devices.begin());
    m_deviceTable->selectRow(row);  // OnSelectionChanged follows when it is another row
    m_selected = device;
}

void CDevicesView::OnSelectionChanged() {
    const QModelIndexList rows = m_deviceTable->selectionModel()->selectedRows();
    if (rows.isEmpty()) return;  // a reset clears it; Refresh selects again
    const auto row = static_cast<size_t>(rows.front().row());
    if (row >= m_devices.size() || m_devices[row] == m_selected) return;
    m_selected = m_devices[row];
    RefreshPlot();
    RefreshPoints();
}

void CDevicesView::SetAxes(double lowMs, double highMs, uint64_t highest) {
    // Each change of an axis lays the chart out anew: the time axis moves
    // only when the bars' span does, the count axis when the highest bar
    // outgrows it or sinks below half of it.
    if (lowMs != m_spanLowMs || highMs != m_spanHighMs) {
        m_spanLowMs = lowMs;
        m_spanHighMs = highMs;
        m_timeAxis->setRange(lowMs, highMs);
        m_timeAxis->applyNiceNumbers();
        WholeTicks(*m_timeAxis);
    }
    const auto top = static_cast<double>(std::max<uint64_t>(highest, 1));
    if (top > m_countAxis->max() || top < m_countAxis->max() / 2) {
        m_countAxis->setRange(0, top);
        m_countAxis->applyNiceNumbers();
        WholeTicks(*m_countAxis);
    }
}

void CDevicesView::RefreshPlot() {
    std::vector<PlotBar> bars;
    if (m_selected >= 0)
        bars = PlotBars(m_engine.Devices().Histogram(static_cast<uint8_t>(m_selected)), kMaxBars);
    if (m_plottedDevice != m_selected)
        m_chart->setTitle(m_selected < 0
                              ? QStringLiteral("Response times (ms)")
                              : QStringLiteral("Response times of device %1 (ms)").arg(m_selected));
    const bool same =
        m_plottedDevice == m_selected && bars.size() == m_bars.size() &&
        std::equal(bars.begin(), bars.end(), m_bars.begin(),
                   [](const PlotBar& a, const PlotBar& b) {
                       return a.lowMs == b.lowMs && a.highMs == b.highMs && a.count == b.count;
                   });
    m_plottedDevice = m_selected;
    if (same) return;  // nothing to draw anew
    QList<QPointF> outline;
    outline.reserve(static_cast<qsizetype>(4 * bars.size()));
    uint64_t highest = 0;
    for (const PlotBar& bar : bars) {
        // A narrow gap between neighbours keeps the bars apart.
        const double gap = (bar.highMs - bar.lowMs) * 0.08;
        const auto count = static_cast<double>(bar.count);
        outline << QPointF(bar.lowMs + gap, 0) << QPointF(bar.lowMs + gap, count)
                << QPointF(bar.highMs - gap, count) << QPointF(bar.highMs - gap, 0);
        highest = std::max(highest, bar.count);
    }
    m_outline->replace(outline);
    if (bars.empty())
        SetAxes(0, 1, 1);
    else
        SetAxes(bars.front().lowMs, bars.back().highMs, highest);
    m_bars = std::move(bars);
}

void CDevicesView::SetProfile(std::shared_ptr<const profile::Profile> profile) {
    m_profile = std::move(profile);
    Refresh();
}

void CDevicesView::RefreshPoints() {
    const profile::NamedDevice* named =
        m_profile && m_selected >= 0 ? m_profile->Find(static_cast<uint8_t>(m_selected)) : nullptr;
    TableCells namedCells;
    std::vector<DevicePoint> points;
    // Under the engine's lock, as every reader of the database: the dock then
    // needs no knowledge of which thread refreshes and expires blocks. One
    // read, so that the named and the raw values are of the same moment.
    if (m_selected >= 0)
        m_engine.ReadPoints([&](const std::vector<std::unique_ptr<PointBlock>>& database) {
            if (named != nullptr) namedCells = NamedCells(*named, database, m_engine.Now());
            points = DevicePoints(database, static_cast<uint8_t>(m_selected));
        });
    m_namedTable->setVisible(!namedCells.empty());
    if (m_namedModel->Apply(std::move(namedCells))) m_namedTable->resizeColumnsToContents();
    if (m_pointModel->Apply(PointCells(points, m_engine.Now())))
        m_pointTable->resizeColumnsToContents();
}
