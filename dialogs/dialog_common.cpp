#include "dialog_common.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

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

QSize WizardPageSize() { return {480, 470}; }
