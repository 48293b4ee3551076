#include "event_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <utility>

EventQueue::EventQueue() : KxWindow{&EventQueue::PostThunk} {
    m_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

EventQueue::~EventQueue() {
    if (m_fd >= 0) close(m_fd);
}

void EventQueue::PostThunk(KxWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    static_cast<EventQueue*>(window)->Post(message, wParam, lParam);
}

// The eventfd is written and cleared under the mutex: it is readable exactly
// while messages wait, so a reader never wakes to an empty queue.
void EventQueue::Post(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    PostedMessage posted{message, wParam, lParam, nullptr};
    if (CarriesFrame(message)) {
        posted.frame = AdoptFrame(lParam);
        posted.lParam = 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(posted));
        if (m_fd >= 0) {
            const uint64_t one = 1;
            // A full counter (never in practice) still leaves the fd readable.
            while (write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {}
        }
        // Still under the mutex: once the reader has taken the message, the
        // poster touches nothing of the queue, which may then be destroyed.
        m_ready.notify_one();
    }
}

void EventQueue::ClearWake() {
    if (m_fd < 0) return;
    uint64_t count;
    while (read(m_fd, &count, sizeof count) < 0 && errno == EINTR) {}
}

std::vector<PostedMessage> EventQueue::TakeAll() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ClearWake();
    std::vector<PostedMessage> all(std::make_move_iterator(m_queue.begin()),
                                   std::make_move_iterator(m_queue.end()));
    m_queue.clear();
    return all;
}

bool EventQueue::WaitPop(PostedMessage& out, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_ready.wait_for(lock, timeout, [this] { return !m_queue.empty(); })) return false;
    out = std::move(m_queue.front());
    m_queue.pop_front();
    if (m_queue.empty()) ClearWake();
    return true;
}
