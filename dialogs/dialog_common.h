// Pieces that the dialogs share.
#pragma once

#include <QString>
#include <functional>

class QWidget;

// Shows a refusal (exclamation icon, OK). Tests replace it to read the text.
using WarningHook = std::function<void(QWidget* parent, const QString& text)>;
void ShowWarningBox(QWidget* parent, const QString& text);
