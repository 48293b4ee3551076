// Shared by the window tests: frames as the library makes them, a scratch
// directory, and hooks that record messages instead of showing them.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "kestrix.h"
#include "modal_seams.h"
#include "support/frame_block.h"
#include "tavrel_view.h"

// A FrameBlock allocated the library's way, stamped now unless a tick is
// given; the receiver frees it.
inline intptr_t MakeFrame(const std::vector<uint8_t>& bytes, uint32_t tick = 0) {
    return tsupport::FrameBlockOf(bytes, tick != 0 ? tick : KxTickCount());
}

// A message as the list keeps it.
struct ListedMessage {
    int32_t fromMaster = 0;
    std::string bytes;
    std::string line;  // the plain line
    DecodedFrame decoded;
};

// The list's messages, oldest first; the marker rows are left out.
inline std::vector<ListedMessage> MessagesOf(const CTavrelView& view) {
    const RowStore& rows = view.Rows();
    std::vector<ListedMessage> out;
    for (int64_t seq = rows.FirstSeq(); seq < rows.EndSeq(); ++seq) {
        const ListRow& row = rows.At(seq);
        if (row.IsMarker()) continue;
        out.push_back({row.Has(ListRow::FromMaster) ? 1 : 0, rows.BytesOf(row),
                       rows.FormatLine(row), rows.Decode(row)});
    }
    return out;
}

// The marker rows' texts, oldest first.
inline QStringList MarkersOf(const CTavrelView& view) {
    const RowStore& rows = view.Rows();
    QStringList out;
    for (int64_t seq = rows.FirstSeq(); seq < rows.EndSeq(); ++seq)
        if (rows.At(seq).IsMarker()) out << QString::fromStdString(rows.BytesOf(rows.At(seq)));
    return out;
}

// Tests that run the event loop keep shown windows from painting: Qt's
// painting hands image work to pooled threads whose uninstrumented locking
// TSan reports as races.
inline void KeepFromPainting(QWidget* window) { window->setUpdatesEnabled(false); }

// Runs the event loop until done() holds; false after 5 s without it.
template <typename F>
bool WaitUntil(F done) {
    QDeadlineTimer deadline(5000);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Records every message box and answers dialogs through `answer`.
struct RecordingHooks {
    QStringList messages;
    QStringList details;  // what each message gave under its text
    std::function<int(QDialog&)> answer = [](QDialog&) { return 1; };  // Accepted

    RecordingHooks() {
        Hooks().message = [this](QWidget*, const QString& text, bool, const QString& more) {
            messages << text;
            details << more;
        };
        Hooks().runDialog = [this](QDialog& dialog) { return answer(dialog); };
        Hooks().openFileName = [](QWidget*) { return QString(); };
        Hooks().saveFileName = [](QWidget*) { return QString(); };
        Hooks().recordFileName = [](QWidget*) { return QString(); };
        Hooks().openCaptureFileName = [](QWidget*) { return QString(); };
        Hooks().exportFileName = [](QWidget*) { return QString(); };
        Hooks().openProfileFileName = [](QWidget*) { return QString(); };
    }
    ~RecordingHooks() { ResetUiHooks(); }
    RecordingHooks(const RecordingHooks&) = delete;
    RecordingHooks& operator=(const RecordingHooks&) = delete;
};
