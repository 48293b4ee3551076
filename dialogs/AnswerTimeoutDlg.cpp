#include "AnswerTimeoutDlg.h"

#include <utility>

#include "dialog_text.h"

namespace {

const NumberFieldTexts kTexts = {
    "No Answer Time-out",
    "No answer after:",
    1018,
    "Milliseconds",
    {"A poll not answered within this time counts", "as no answer in the Devices view.",
     "0: only the next poll ends it."},
};

NumberFieldResult Parse(std::string_view text) {
    AnswerTimeoutResult result = ParseAnswerTimeout(text);
    return {result.ok, result.milliseconds, std::move(result.message)};
}

}  // namespace

CAnswerTimeoutDlg::CAnswerTimeoutDlg(QWidget* parent)
    : CNumberFieldDlg(kTexts, Parse, m_milliseconds, parent) {}
