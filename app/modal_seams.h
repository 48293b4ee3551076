// Seams between the window and what blocks on the user: message boxes,
// modal dialogs and file choosers. The defaults show the real thing; tests
// replace them to record and answer without blocking.
#pragma once

#include <QString>
#include <functional>

class QDialog;
class QWidget;

struct UiHooks {
    // A message the user must see. okCancel: the buttons OK and Cancel (the
    // answer is ignored); otherwise OK alone. details: what failed and why,
    // shown under the text; empty for none.
    std::function<void(QWidget* parent, const QString& text, bool okCancel, const QString& details)>
        message;
    // Runs a modal dialog; returns QDialog::Accepted or Rejected.
    std::function<int(QDialog& dialog)> runDialog;
    // File choosers; an empty result means the user cancelled.
    std::function<QString(QWidget* parent)> openFileName;
    std::function<QString(QWidget* parent)> saveFileName;
    // The capture file choosers: where File > Record writes, and what
    // File > Open Capture plays.
    std::function<QString(QWidget* parent)> recordFileName;
    std::function<QString(QWidget* parent)> openCaptureFileName;
    // Where File > Export List writes its CSV file.
    std::function<QString(QWidget* parent)> exportFileName;
    // File > Open Profile: the YAML file that names the line's points.
    std::function<QString(QWidget* parent)> openProfileFileName;
};

// Widens a message box so that each line of its text and details (a device's
// path, say) shows unbroken, up to most of the screen's width.
class QMessageBox;
void WidenForLines(QMessageBox& box);

// The hooks in force; reset to the defaults with ResetUiHooks().
UiHooks& Hooks();
void ResetUiHooks();

inline void ShowMessage(QWidget* parent, const QString& text, bool okCancel = true,
                        const QString& details = {}) {
    Hooks().message(parent, text, okCancel, details);
}
inline int RunModal(QDialog& dialog) { return Hooks().runDialog(dialog); }
