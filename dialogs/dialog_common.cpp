#include "dialog_common.h"

#include <algorithm>

#include <QApplication>
#include <QFontMetrics>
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

QSize WizardPageSize() {
    // Room for the longest line and the explanation page's seven rows of text under the
    // picture, whatever the font; the three pages then keep one size.
    const QFontMetrics metrics(QApplication::font());
    const int width = std::max(
        480, metrics.horizontalAdvance(
                 "you must connect two PC COMM ports to the communications system") + 48);
    const int height = std::max(470, 240 + 7 * metrics.lineSpacing() + 110);
    return {width, height};
}
