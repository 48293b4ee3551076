#include "StaleTimerDlg.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QShowEvent>
#include <QVBoxLayout>

#include "dialog_text.h"

CStaleTimerDlg::CStaleTimerDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Stale Data Timer");
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    row->addWidget(MakeText("Discard data after:", this));
    m_secondsField = new QLineEdit(this);
    m_secondsField->setObjectName(ControlName(1017));
    m_secondsField->setFixedWidth(fontMetrics().horizontalAdvance("00000000") + 12);
    row->addWidget(m_secondsField);
    row->addWidget(MakeText("Seconds", this));
    row->addStretch();
    layout->addLayout(row);

    auto* note = new QGroupBox(this);
    auto* noteLines = new QVBoxLayout(note);
    noteLines->setSpacing(0);
    noteLines->addWidget(MakeText("Data collected from a modbus device will be", note));
    noteLines->addWidget(MakeText("discarded after the specified time, unless ", note));
    noteLines->addWidget(MakeText("refreshed by a new Poll/Response Transaction", note));
    layout->addWidget(note);

    AddOkCancelRow(layout, this);
}

void CStaleTimerDlg::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) {
        m_secondsField->setText(QString::number(m_seconds));
        m_secondsField->selectAll();
        m_secondsField->setFocus();
    }
    QDialog::showEvent(event);
}

void CStaleTimerDlg::accept() {
    const StaleSecondsResult result = ParseStaleSeconds(m_secondsField->text().toStdString());
    if (!result.ok) {
        m_showWarning(this, QString::fromStdString(result.message));
        m_secondsField->setFocus();
        m_secondsField->selectAll();
        return;
    }
    m_seconds = result.seconds;
    QDialog::accept();
}
