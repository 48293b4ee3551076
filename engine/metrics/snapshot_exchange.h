// Hands snapshots from the thread that owns the counts to the metrics
// server's threads. A scrape asks and waits a bounded time; the owner sees
// the ask on Fd() in its own poll loop and serves when it comes to it, so
// it never waits for a scrape, and the counts are read only on its thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "metrics_snapshot.h"

namespace metrics {

class SnapshotExchange {
public:
    SnapshotExchange();
    ~SnapshotExchange();
    SnapshotExchange(const SnapshotExchange&) = delete;
    SnapshotExchange& operator=(const SnapshotExchange&) = delete;

    // Readable while a scrape waits for a snapshot; -1 when none could be made.
    int Fd() const { return m_fd; }

    // A scrape's thread: a snapshot taken after this call, or, when the owner
    // serves none within wait, the last one served (null: none yet).
    std::shared_ptr<const Snapshot> Request(std::chrono::milliseconds wait);

    // The owner's thread, when Fd() is readable: true when a scrape waits,
    // which then gets the snapshot given to Serve.
    bool TakeRequests();
    void Serve(Snapshot snapshot);
    // No more serving: waiting and later requests get the last snapshot at once.
    void Close();

private:
    int m_fd = -1;
    std::mutex m_lock;
    std::condition_variable m_served;
    uint64_t m_asked = 0;     // requests made
    uint64_t m_taken = 0;     // of m_asked, those TakeRequests saw
    uint64_t m_answered = 0;  // of m_asked, those the last Serve answers
    bool m_closed = false;
    std::shared_ptr<const Snapshot> m_last;
};

}  // namespace metrics
