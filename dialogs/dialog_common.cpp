#include "dialog_common.h"

#include <algorithm>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "WiringPicture.h"

void ShowWarningBox(QWidget* parent, const QString& text) {
    QMessageBox::warning(parent, QGuiApplication::applicationDisplayName(), text);
}

QString ControlName(int control) { return QString::number(control); }

QPushButton* MakeButton(const QString& caption, int control, bool isDefault, QWidget* parent) {
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(ControlName(control));
    button->setDefault(isDefault);
    return button;
}

QLineEdit* MakeDisplayField(int control, QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(ControlName(control));
    field->setEnabled(false);
    return field;
}

QLabel* MakeText(const QString& text, QWidget* parent) { return new QLabel(text, parent); }

QSize WizardPageSize() {
    // Room for the longest line and the explanation page's seven rows of text under the
    // picture, whatever the font; the three pages then keep one size.
    const QFontMetrics metrics(QApplication::font());
    const int width =
        std::max(480, metrics.horizontalAdvance(
                          "you must connect two PC COMM ports to the communications system") +
                          48);
    const int height = std::max(470, 240 + 7 * metrics.lineSpacing() + 110);
    return {width, height};
}

void AddContinueRow(QVBoxLayout* layout, QDialog* page) {
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* proceed = MakeButton("Continue", 1, true, page);
    buttons->addWidget(proceed);
    layout->addLayout(buttons);
    QObject::connect(proceed, &QPushButton::clicked, page, &QDialog::accept);
}

void AddOkCancelRow(QVBoxLayout* layout, QDialog* dialog) {
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* ok = MakeButton("OK", 1, true, dialog);
    auto* cancel = MakeButton("Cancel", 2, false, dialog);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
}

void AddCentredOkRow(QVBoxLayout* layout, QDialog* dialog) {
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* ok = MakeButton("OK", 1, true, dialog);
    buttons->addWidget(ok);
    buttons->addStretch();
    layout->addLayout(buttons);
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
}

QComboBox* BuildPortPage(QDialog* page, const QString& side, WiringHighlight highlight) {
    page->setWindowTitle("Connecting to the MODBUS network");
    page->setModal(true);

    auto* layout = new QVBoxLayout(page);
    layout->setSpacing(2);
    layout->addWidget(MakeText("Please specify the PC COMM port to use for monitoring the", page));
    layout->addWidget(MakeText(side + " side of the modbus communications protocol:", page));
    layout->addSpacing(8);
    layout->addWidget(new CWiringPicture(highlight, page), 1);
    layout->addSpacing(8);

    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(MakeText("Select " + side + " COMM Port:", page));
    auto* portList = new QComboBox(page);
    portList->setObjectName(ControlName(1001));
    row->addWidget(portList);
    row->addStretch();
    layout->addLayout(row);
    layout->addSpacing(8);

    AddContinueRow(layout, page);
    page->setFixedSize(WizardPageSize());
    return portList;
}
