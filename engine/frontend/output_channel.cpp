#include "output_channel.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

LineBuffer::LineBuffer(size_t capacity) : m_capacity(std::max<size_t>(capacity, 64)) {}

std::string LineBuffer::NoticeText(uint64_t lines) {
    return "! " + std::to_string(lines) + (lines == 1 ? " line" : " lines") +
           " not printed (output too slow)\n";
}

void LineBuffer::Drop(std::string_view text) {
    const uint64_t lines =
        std::max<uint64_t>(1, static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')));
    m_dropped += lines;
    if (!m_closed) m_unreported += lines;
}

bool LineBuffer::QueueNotice() {
    if (m_unreported == 0) return true;
    const std::string notice = NoticeText(m_unreported);
    if (!Fits(notice.size())) return false;
    m_data += notice;
    m_unreported = 0;
    return true;
}

bool LineBuffer::HasRoomFor(size_t bytes) const {
    // The notice goes first, so that it stands where the lines went missing;
    // text and notice go in together or not at all.
    const size_t notice = m_unreported == 0 ? 0 : NoticeText(m_unreported).size();
    return !m_closed && Fits(notice + bytes);
}

bool LineBuffer::Append(std::string_view text) {
    if (!HasRoomFor(text.size())) {
        Drop(text);
        return false;
    }
    QueueNotice();
    m_data.append(text);
    return true;
}

std::string_view LineBuffer::Pending() const { return std::string_view(m_data).substr(m_head); }

void LineBuffer::Consume(size_t n) {
    m_head += std::min(n, Size());
    if (m_head == m_data.size()) {
        m_data.clear();
        m_head = 0;
    } else if (m_head >= m_capacity / 2) {
        m_data.erase(0, m_head);
        m_head = 0;
    }
    // Output moved: say what was lost before anything newer.
    if (n > 0) QueueNotice();
}

void LineBuffer::Close() {
    m_closed = true;
    if (Size() > 0) Drop(Pending());
    m_data.clear();
    m_head = 0;
    m_unreported = 0;
}

OutputChannel::OutputChannel(int fd, size_t capacity, WriteFunction write)
    : m_state(std::make_shared<State>(capacity)) {
    if (!write) write = [](int f, const void* b, size_t c) { return ::write(f, b, c); };
    m_writer = std::thread(Run, m_state, fd, std::move(write));
}

OutputChannel::~OutputChannel() {
    bool idle;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->stop = true;
        idle = !m_state->busy && m_state->buffer.Size() == 0;
    }
    m_state->wake.notify_all();
    if (idle)
        m_writer.join();
    else
        m_writer.detach();  // it holds its own reference to the state
}

void OutputChannel::Write(std::string_view text) {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    LineBuffer& buffer = m_state->buffer;
    // A text larger than the whole buffer waits for it to empty, then is
    // dropped as it would be anyway.
    while (m_waitForRoom && !buffer.Closed() && !buffer.HasRoomFor(text.size()) &&
           buffer.Size() > 0) {
        lock.unlock();
        const bool givenUp = m_giveUp && m_giveUp();
        lock.lock();
        if (givenUp) break;
        PushLocked();  // full: everything goes out, whole chunks or not
        const uint64_t writes = m_state->writesEnded;
        m_state->drained.wait_for(lock, kGiveUpPoll,
                                  [&] { return m_state->writesEnded != writes; });
    }
    const bool below = buffer.Size() < m_state->wakeAt;
    if (!buffer.Append(text)) return;
    // Once per chunk, not per line: a writer that is busy looks again when
    // its write ends.
    if (below && buffer.Size() >= m_state->wakeAt) m_state->wake.notify_one();
}

void OutputChannel::PushLocked() {
    // Only what waits now: a writer that chased each new line would be woken
    // per line again.
    if (m_state->pushed >= m_state->buffer.Size()) return;
    m_state->pushed = m_state->buffer.Size();
    m_state->wake.notify_one();
}

void OutputChannel::Push() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    PushLocked();
}

void OutputChannel::WaitForRoom(bool on, std::function<bool()> giveUp) {
    m_waitForRoom = on;
    m_giveUp = on ? std::move(giveUp) : nullptr;
}

bool OutputChannel::Flush(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    const auto done = [this] { return !m_state->busy && m_state->buffer.Size() == 0; };
    while (!done()) {
        PushLocked();  // again after each write: a notice may have joined
        const uint64_t writes = m_state->writesEnded;
        if (!m_state->drained.wait_for(lock, limit,
                                       [&] { return done() || m_state->writesEnded != writes; }))
            return false;  // the reader took nothing for limit
    }
    return true;
}

uint64_t OutputChannel::DroppedLines() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->buffer.DroppedLines();
}

void OutputChannel::Run(std::shared_ptr<State> state, int fd, WriteFunction write) {
    std::unique_lock<std::mutex> lock(state->mutex);
    // A copy of the front, so that the engine may go on appending while the
    // writer waits in the kernel.
    std::string chunk;
    for (;;) {
        state->wake.wait(lock, [&] {
            return state->stop || state->pushed > 0 || state->buffer.Size() >= state->wakeAt;
        });
        if (state->buffer.Size() == 0) {
            state->pushed = 0;
            if (state->stop) break;  // stopped and drained
            continue;
        }
        const std::string_view pending = state->buffer.Pending();
        chunk.assign(pending.data(), std::min(pending.size(), kChunk));
        state->busy = true;
        lock.unlock();
        ssize_t n = write(fd, chunk.data(), chunk.size());
        const int error = n < 0 ? errno : 0;
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            // A descriptor somebody made non-blocking: wait here, not in a loop.
            pollfd p{fd, POLLOUT, 0};
            (void)poll(&p, 1, -1);
        }
        lock.lock();
        state->busy = false;
        ++state->writesEnded;
        if (n > 0) {
            state->buffer.Consume(static_cast<size_t>(n));
            state->pushed -= std::min(state->pushed, static_cast<size_t>(n));
        } else if (n == 0 || (error != EINTR && error != EAGAIN && error != EWOULDBLOCK)) {
            state->buffer.Close();  // the reader is gone (EPIPE) or the descriptor is unusable
        }
        state->pushed = std::min(state->pushed, state->buffer.Size());
        state->drained.notify_all();
    }
}
