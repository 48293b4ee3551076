#include "StaleTimerDlg.h"

#include <utility>

#include "dialog_text.h"

namespace {

const NumberFieldTexts kTexts = {
    "Stale Data Timer",
    "Discard data after:",
    1017,
    "Seconds",
    {"Data collected from a modbus device will be", "discarded after the specified time, unless ",
     "refreshed by a new Poll/Response Transaction"},
};

NumberFieldResult Parse(std::string_view text) {
    StaleSecondsResult result = ParseStaleSeconds(text);
    return {result.ok, result.seconds, std::move(result.message)};
}

}  // namespace

CStaleTimerDlg::CStaleTimerDlg(QWidget* parent)
    : CNumberFieldDlg(kTexts, Parse, m_seconds, parent) {}
