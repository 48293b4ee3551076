#include "ModbusStatsDlg.h"

#include <QClipboard>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "dialog_common.h"
#include "statistics_text.h"

CModbusStatsDlg::CModbusStatsDlg(MessageStatistics& stats, QWidget* parent)
    : QDialog(parent), m_stats(stats), m_timer(new QTimer(this)) {
    setWindowTitle("Modbus Statistics");
    setModal(true);

    const auto fields = StatisticsFields(m_stats);
    for (size_t i = 0; i < fields.size(); ++i) {
        m_fields[i] = MakeDisplayField(fields[i].control, this);
        // Read-only rather than disabled: the figures stay black and can be selected and copied.
        m_fields[i]->setEnabled(true);
        m_fields[i]->setReadOnly(true);
        m_fields[i]->setAlignment(Qt::AlignRight);
        m_fields[i]->setFixedWidth(fontMetrics().horizontalAdvance("-2147483648") + 16);
    }

    auto* layout = new QVBoxLayout(this);
    auto* columns = new QHBoxLayout;
    layout->addLayout(columns);

    auto* counts = new QGridLayout;
    for (int row = 0; row < 4; ++row) {
        counts->addWidget(MakeText(fields[static_cast<size_t>(row)].label, this), row, 0);
        counts->addWidget(m_fields[static_cast<size_t>(row)], row, 1);
    }
    counts->setRowStretch(4, 1);
    columns->addLayout(counts);
    columns->addSpacing(12);

    auto* right = new QVBoxLayout;
    auto* reset = MakeButton("Reset", 1016, false, this);
    auto* copy = new QPushButton(QStringLiteral("Copy"), this);
    copy->setToolTip(QStringLiteral("Copy all the figures"));
    auto* resetRow = new QHBoxLayout;
    resetRow->addStretch();
    resetRow->addWidget(copy);
    resetRow->addWidget(reset);
    right->addLayout(resetRow);

    auto* times = new QGroupBox("Response Times", this);
    auto* timesGrid = new QGridLayout(times);
    auto* unit = MakeText("(msecs)", times);
    unit->setAlignment(Qt::AlignCenter);
    timesGrid->addWidget(unit, 0, 0, 1, 2);
    for (int row = 0; row < 3; ++row) {
        const size_t i = static_cast<size_t>(row) + 4;
        timesGrid->addWidget(MakeText(fields[i].label, times), row + 1, 0);
        timesGrid->addWidget(m_fields[i], row + 1, 1);
    }
    right->addWidget(times);
    right->addStretch();
    columns->addLayout(right);

    layout->addSpacing(6);
    AddCentredOkRow(layout, this);

    connect(reset, &QPushButton::clicked, this, &CModbusStatsDlg::OnReset);
    connect(copy, &QPushButton::clicked, this, &CModbusStatsDlg::CopyAll);
    m_timer->setInterval(1000);
    connect(m_timer, &QTimer::timeout, this, &CModbusStatsDlg::Refresh);
}

void CModbusStatsDlg::Refresh() {
    const auto fields = StatisticsFields(m_stats);
    for (size_t i = 0; i < fields.size(); ++i)
        m_fields[i]->setText(QString::fromStdString(fields[i].text));
}

void CModbusStatsDlg::OnReset() {
    m_stats.ResetStatistics();
    Refresh();
}

void CModbusStatsDlg::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) {
        m_timer->start();
        Refresh();
    }
    QDialog::showEvent(event);
}

void CModbusStatsDlg::hideEvent(QHideEvent* event) {
    if (!event->spontaneous()) m_timer->stop();
    QDialog::hideEvent(event);
}

bool CModbusStatsDlg::IsRefreshing() const { return m_timer->isActive(); }

void CModbusStatsDlg::CopyAll() {
    QGuiApplication::clipboard()->setText(QString::fromStdString(StatisticsReport(m_stats)));
}
