// Pieces that the dialogs share.
#pragma once

#include <QSize>
#include <QString>
#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

// Shows a refusal (exclamation icon, OK). Tests replace it to read the text.
using WarningHook = std::function<void(QWidget* parent, const QString& text)>;
void ShowWarningBox(QWidget* parent, const QString& text);

// A push button named by its control number; the default one is what Enter presses.
QPushButton* MakeButton(const QString& caption, int control, bool isDefault, QWidget* parent);
// A single-line field that only the program writes.
QLineEdit* MakeDisplayField(int control, QWidget* parent);
QLabel* MakeText(const QString& text, QWidget* parent);
QString ControlName(int control);

// The three first wizard pages share one size.
QSize WizardPageSize();
