// One number field with its label, unit and a note below, OK and Cancel: the
// body of the stale-data timer and the no-answer time-out dialogs.
#pragma once

#include <QDialog>
#include <cstdint>
#include <string>
#include <string_view>

#include "dialog_common.h"

class QLineEdit;

// What a dialog of this body shows.
struct NumberFieldTexts {
    const char* title;
    const char* label;  // before the field
    int control;        // the field's control id
    const char* unit;   // after the field
    const char* note[3];
};

// The field's text checked: its value, or the refusal to show.
struct NumberFieldResult {
    bool ok = false;
    int32_t value = 0;
    std::string message;  // empty when ok
};

class CNumberFieldDlg : public QDialog {
    Q_OBJECT
public:
    WarningHook m_showWarning = ShowWarningBox;

    // A refused value shows its message and keeps the dialog open.
    void accept() override;

protected:
    using Parser = NumberFieldResult (*)(std::string_view text);
    // value: the derived dialog's member, shown when the dialog opens and set
    // by OK; it is only bound here, never read.
    CNumberFieldDlg(const NumberFieldTexts& texts, Parser parse, int32_t& value, QWidget* parent);

    void showEvent(QShowEvent* event) override;

private:
    Parser m_parse;
    int32_t& m_value;
    QLineEdit* m_field;
};
