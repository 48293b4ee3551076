#include "NumberFieldDlg.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QShowEvent>
#include <QVBoxLayout>

CNumberFieldDlg::CNumberFieldDlg(const NumberFieldTexts& texts, Parser parse, int32_t& value,
                                 QWidget* parent)
    : QDialog(parent), m_parse(parse), m_value(value) {
    setWindowTitle(texts.title);
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    row->addWidget(MakeText(texts.label, this));
    m_field = new QLineEdit(this);
    m_field->setObjectName(ControlName(texts.control));
    m_field->setFixedWidth(fontMetrics().horizontalAdvance("00000000") + 12);
    row->addWidget(m_field);
    row->addWidget(MakeText(texts.unit, this));
    row->addStretch();
    layout->addLayout(row);

    auto* note = new QGroupBox(this);
    auto* noteLines = new QVBoxLayout(note);
    noteLines->setSpacing(0);
    for (const char* line : texts.note) noteLines->addWidget(MakeText(line, note));
    layout->addWidget(note);

    AddOkCancelRow(layout, this);
}

void CNumberFieldDlg::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) {
        m_field->setText(QString::number(m_value));
        m_field->selectAll();
        m_field->setFocus();
    }
    QDialog::showEvent(event);
}

void CNumberFieldDlg::accept() {
    const NumberFieldResult result = m_parse(m_field->text().toStdString());
    if (!result.ok) {
        m_showWarning(this, QString::fromStdString(result.message));
        m_field->setFocus();
        m_field->selectAll();
        return;
    }
    m_value = result.value;
    QDialog::accept();
}
