// Shared by the window tests: frames as the library makes them, a scratch
// directory, and hooks that record messages instead of showing them.
#pragma once

#include <QDir>
#include <QWidget>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "kestrix.h"
#include "modal_seams.h"

// A FrameBlock allocated the library's way; the receiver frees it.
inline intptr_t MakeFrame(std::vector<uint8_t> bytes, uint32_t tick = 0) {
    const size_t size = bytes.size() + 8;
    auto* block = static_cast<FrameBlock*>(std::calloc(1, size < sizeof(FrameBlock) ? sizeof(FrameBlock) : size));
    block->byteCount = static_cast<int32_t>(bytes.size());
    block->tickTime = tick != 0 ? tick : KxTickCount();
    std::memcpy(block->bytes, bytes.data(), bytes.size());
    return reinterpret_cast<intptr_t>(block);
}

// Tests that run the event loop keep shown windows from painting: Qt's
// painting hands image work to pooled threads whose uninstrumented locking
// TSan reports as races.
inline void KeepFromPainting(QWidget* window) { window->setUpdatesEnabled(false); }

// Records every message box and answers dialogs through `answer`.
struct RecordingHooks {
    QStringList messages;
    std::function<int(QDialog&)> answer = [](QDialog&) { return 1; };  // Accepted

    RecordingHooks() {
        Hooks().message = [this](QWidget*, const QString& text, bool) { messages << text; };
        Hooks().runDialog = [this](QDialog& dialog) { return answer(dialog); };
        Hooks().openFileName = [](QWidget*) { return QString(); };
        Hooks().saveFileName = [](QWidget*) { return QString(); };
    }
    ~RecordingHooks() { ResetUiHooks(); }
    RecordingHooks(const RecordingHooks&) = delete;
    RecordingHooks& operator=(const RecordingHooks&) = delete;
};
