// Pieces that the dialogs share.
#pragma once

#include <QSize>
#include <QString>
#include <functional>

class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;
enum class WiringHighlight;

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

// A right-aligned Continue button (the default) that accepts the page.
void AddContinueRow(QVBoxLayout* layout, QDialog* page);
// Right-aligned OK (the default) and Cancel buttons that accept or reject the dialog.
void AddOkCancelRow(QVBoxLayout* layout, QDialog* dialog);
// A centred OK button (the default) that accepts the dialog.
void AddCentredOkRow(QVBoxLayout* layout, QDialog* dialog);
// The wizard page that picks the port hearing one side ("Master" or "Slave") of the
// line: explanation, wiring picture, the port list (control 1001, returned empty) and
// Continue.
QComboBox* BuildPortPage(QDialog* page, const QString& side, WiringHighlight highlight);
