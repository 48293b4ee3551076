#include "ListLengthDlg.h"

#include <utility>

#include "dialog_text.h"

namespace {

const NumberFieldTexts kTexts = {
    "List Length",
    "Keep the last:",
    1019,
    "Messages",
    {"500 to 1000000. The oldest messages leave", "the list first; a longer list needs about",
     "60 MB for a million messages."},
};

NumberFieldResult Parse(std::string_view text) {
    ListLengthResult result = ParseListLength(text);
    return {result.ok, result.messages, std::move(result.message)};
}

}  // namespace

CListLengthDlg::CListLengthDlg(QWidget* parent)
    : CNumberFieldDlg(kTexts, Parse, m_messages, parent) {}
