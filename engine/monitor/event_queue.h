// A KxWindow for a thread without a GUI: posts are queued under a mutex and
// wake the reader through an eventfd, so one poll() loop can wait on frames,
// timers and signals together.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "frame_ptr.h"
#include "kestrix.h"

// One posted message. A frame notification's block is owned by frame (its
// lParam is then 0); any other message keeps its lParam as posted.
struct PostedMessage {
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    FramePtr frame;
};

class EventQueue : public KxWindow {
public:
    EventQueue();
    // Frame blocks still queued go with their messages.
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    KxWindow* Window() { return this; }
    // Takes over the FrameBlock of a frame notification (see CarriesFrame).
    void Post(uint32_t message, uintptr_t wParam, intptr_t lParam);
    // Readable while messages wait; -1 if no eventfd could be made.
    int Fd() const { return m_fd; }
    // Everything queued so far, in posting order; clears the wake-up.
    std::vector<PostedMessage> TakeAll();
    // The oldest message, waiting at most timeout for one.
    bool WaitPop(PostedMessage& out, std::chrono::milliseconds timeout);

private:
    static void PostThunk(KxWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam);
    void ClearWake();  // mutex held

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<PostedMessage> m_queue;
    int m_fd = -1;
};
