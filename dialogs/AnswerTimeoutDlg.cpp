#include "AnswerTimeoutDlg.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QShowEvent>
#include <QVBoxLayout>

#include "dialog_text.h"

CAnswerTimeoutDlg::CAnswerTimeoutDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle("No Answer Time-out");
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    row->addWidget(MakeText("No answer after:", this));
    m_millisecondsField = new QLineEdit(this);
    m_millisecondsField->setObjectName(ControlName(1018));
    m_millisecondsField->setFixedWidth(fontMetrics().horizontalAdvance("00000000") + 12);
    row->addWidget(m_millisecondsField);
    row->addWidget(MakeText("Milliseconds", this));
    row->addStretch();
    layout->addLayout(row);

    auto* note = new QGroupBox(this);
    auto* noteLines = new QVBoxLayout(note);
    noteLines->setSpacing(0);
    noteLines->addWidget(MakeText("A poll not answered within this time counts", note));
    noteLines->addWidget(MakeText("as no answer in the Devices view.", note));
    noteLines->addWidget(MakeText("0: only the next poll ends it.", note));
    layout->addWidget(note);

    AddOkCancelRow(layout, this);
}

void CAnswerTimeoutDlg::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) {
        m_millisecondsField->setText(QString::number(m_milliseconds));
        m_millisecondsField->selectAll();
        m_millisecondsField->setFocus();
    }
    QDialog::showEvent(event);
}

void CAnswerTimeoutDlg::accept() {
    const AnswerTimeoutResult result =
        ParseAnswerTimeout(m_millisecondsField->text().toStdString());
    if (!result.ok) {
        m_showWarning(this, QString::fromStdString(result.message));
        m_millisecondsField->setFocus();
        m_millisecondsField->selectAll();
        return;
    }
    m_milliseconds = result.milliseconds;
    QDialog::accept();
}
