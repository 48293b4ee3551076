#include "snapshot_exchange.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>

namespace metrics {

SnapshotExchange::SnapshotExchange() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SnapshotExchange::~SnapshotExchange() {
    if (m_fd >= 0) close(m_fd);
}

std::shared_ptr<const Snapshot> SnapshotExchange::Request(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(m_lock);
    const uint64_t mine = ++m_asked;
    const uint64_t one = 1;
    // Fails only when asks pile up unread, and the fd is readable then anyway.
    [[maybe_unused]] const ssize_t wrote = m_fd >= 0 ? write(m_fd, &one, sizeof one) : 0;
    m_served.wait_for(lock, wait, [&] { return m_closed || m_answered >= mine; });
    return m_last;
}

bool SnapshotExchange::TakeRequests() {
    uint64_t count;
    // Empty when a Serve came first: the asks it answered are counted below.
    [[maybe_unused]] const ssize_t got = m_fd >= 0 ? read(m_fd, &count, sizeof count) : 0;
    std::lock_guard<std::mutex> lock(m_lock);
    m_taken = m_asked;
    return m_taken > m_answered;
}

void SnapshotExchange::Serve(Snapshot snapshot) {
    std::shared_ptr<const Snapshot> served = std::make_shared<const Snapshot>(std::move(snapshot));
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The one before goes after the lock, unless a scrape still holds it.
        m_last.swap(served);
        m_answered = m_taken;
    }
    m_served.notify_all();
}

void SnapshotExchange::Close() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_closed = true;
    }
    m_served.notify_all();
}

}  // namespace metrics
