#include "PointDefinitionDlg.h"

#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QShowEvent>
#include <QVBoxLayout>

#include "dialog_common.h"
#include "dialog_text.h"
#include "point_block.h"

CPointDefinitionDlg::CPointDefinitionDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Modbus Point Definition");
    setModal(true);

    m_deviceField = MakeDisplayField(1025, this);
    m_typeField = MakeDisplayField(1018, this);
    m_addressField = MakeDisplayField(1019, this);
    m_lengthField = MakeDisplayField(1020, this);
    const int digits = fontMetrics().horizontalAdvance("0000000") + 12;
    m_deviceField->setFixedWidth(digits);
    m_addressField->setFixedWidth(digits);
    m_lengthField->setFixedWidth(digits);
    m_typeField->setMinimumWidth(fontMetrics().horizontalAdvance("HOLDING REGISTER") + 24);

    auto* layout = new QVBoxLayout(this);
    auto* fields = new QGridLayout;
    fields->addWidget(MakeText("Device:", this), 0, 0);
    fields->addWidget(m_deviceField, 0, 1);
    fields->addWidget(MakeText("Point Type:", this), 0, 2);
    fields->addWidget(m_typeField, 0, 3);
    fields->addWidget(MakeText("Address:", this), 1, 0);
    fields->addWidget(m_addressField, 1, 1);
    fields->addWidget(MakeText("Length:", this), 1, 2);
    fields->addWidget(m_lengthField, 1, 3, Qt::AlignLeft);
    fields->setColumnStretch(4, 1);
    fields->setColumnMinimumWidth(2, 0);
    layout->addLayout(fields);

    // Fixed pitch so the ten columns of values line up.
    m_valueList = new QListWidget(this);
    m_valueList->setObjectName(ControlName(1021));
    m_valueList->setSortingEnabled(true);
    m_valueList->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_valueList->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_valueList->setSelectionMode(QAbstractItemView::SingleSelection);
    const QFontMetrics listMetrics(m_valueList->font());
    m_valueList->setMinimumSize(
        listMetrics.horizontalAdvance(QString(6 + 10 * 6 + 2, QLatin1Char('0'))) + 40,
        listMetrics.lineSpacing() * 10);
    m_hexList = new QListWidget(this);
    m_hexList->setObjectName(QStringLiteral("hexValues"));
    m_hexList->setSortingEnabled(true);
    m_hexList->setFont(m_valueList->font());
    m_hexList->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_hexList->setSelectionMode(QAbstractItemView::SingleSelection);
    m_hexList->setMinimumSize(
        listMetrics.horizontalAdvance(QString(6 + 10 * 5 + 2, QLatin1Char('0'))) + 40,
        listMetrics.lineSpacing() * 10);
    // One scroll position for both: a line of decimals stands beside its line of hex.
    connect(m_valueList->verticalScrollBar(), &QScrollBar::valueChanged,
            m_hexList->verticalScrollBar(), &QScrollBar::setValue);
    connect(m_hexList->verticalScrollBar(), &QScrollBar::valueChanged,
            m_valueList->verticalScrollBar(), &QScrollBar::setValue);
    auto* lists = new QHBoxLayout;
    auto* decimalColumn = new QVBoxLayout;
    decimalColumn->addWidget(MakeText("Decimal", this));
    decimalColumn->addWidget(m_valueList, 1);
    auto* hexColumn = new QVBoxLayout;
    hexColumn->addWidget(MakeText("Hex", this));
    hexColumn->addWidget(m_hexList, 1);
    lists->addLayout(decimalColumn, 1);
    lists->addLayout(hexColumn, 1);
    layout->addLayout(lists, 1);

    m_previousButton = MakeButton("&Previous", 1023, true, this);
    m_nextButton = MakeButton("&Next", 1022, false, this);
    auto* cancel = MakeButton("&Cancel", 2, false, this);
    auto* steps = new QHBoxLayout;
    steps->addStretch();
    steps->addWidget(m_previousButton);
    steps->addWidget(m_nextButton);
    steps->addStretch();
    layout->addLayout(steps);
    auto* closing = new QHBoxLayout;
    closing->addStretch();
    closing->addWidget(cancel);
    closing->addStretch();
    layout->addLayout(closing);

    connect(m_previousButton, &QPushButton::clicked, this, &CPointDefinitionDlg::OnPrevious);
    connect(m_nextButton, &QPushButton::clicked, this, &CPointDefinitionDlg::OnNext);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void CPointDefinitionDlg::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) {
        m_index = 0;
        ShowBlock();
    }
    QDialog::showEvent(event);
}

void CPointDefinitionDlg::ShowBlock() {
    const int32_t count = static_cast<int32_t>(m_points.size());
    const bool inside = m_index >= 0 && m_index < count;
    const PointBlock* block = inside ? m_points[static_cast<size_t>(m_index)] : nullptr;

    m_valueList->clear();
    m_hexList->clear();
    if (block == nullptr) {
        // An empty snapshot (or a missing copy) shows no block.
        m_deviceField->clear();
        m_typeField->clear();
        m_addressField->clear();
        m_lengthField->clear();
    } else {
        setWindowTitle(QString::fromStdString(PointIndexTitle(m_index)));
        m_deviceField->setText(QString::number(block->m_device));
        m_typeField->setText(QString::fromStdString(PointTypeText(block->m_pointType)));
        m_addressField->setText(QString::number(block->m_firstPoint));
        m_lengthField->setText(QString::number(block->m_pointCount));
        for (const std::string& line : PointLines(*block))
            m_valueList->addItem(QString::fromStdString(line));
        m_valueList->setCurrentRow(-1);  // a browser: no line is picked out
        for (const std::string& line : PointHexLines(*block))
            m_hexList->addItem(QString::fromStdString(line));
        m_hexList->setCurrentRow(-1);
    }
    m_previousButton->setEnabled(inside && m_index > 0);
    m_nextButton->setEnabled(inside && m_index < count - 1);
}

void CPointDefinitionDlg::OnNext() {
    ++m_index;
    ShowBlock();
}

void CPointDefinitionDlg::OnPrevious() {
    --m_index;
    ShowBlock();
}
