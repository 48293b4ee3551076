// Serial capture: two listening connections, each with a reader thread that
// gathers frames and posts them to the owner window.
//
// One capture mutex covers the frames, timers and notification settings of
// both entries. A reader that delivers the other entry's frame therefore
// cannot deadlock with it, and every post for an owner happens in one order:
// a frame is always posted before a frame that started after it. Posting
// happens under the mutex, which is why post must only queue and return.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "serial_link.h"
#include "serial_port.h"

namespace kx::serial {

namespace {

using Entry = TableEntry;

class NoObserver final : public ReaderObserver {};

ReaderObserver& Observer(ReaderObserver* observer) {
    static NoObserver none;
    return observer != nullptr ? *observer : none;
}

// Capture lock held. Posts n bytes as a frame of e that began at tick.
void PostBytes(const Entry& e, const uint8_t* bytes, int32_t n, uint32_t tick) {
    if (n <= 0) return;
    // A frame nobody asked to be told of has no receiver to free it.
    if (e.message == 0 || e.owner == nullptr || e.owner->post == nullptr) return;
    FrameBlock* block = frame::MakeFrameBlock(bytes, n, tick);
    if (block == nullptr) return;
    e.owner->post(e.owner, e.message, 0, reinterpret_cast<intptr_t>(block));
}

// Capture lock held. Posts the frame's first n bytes: on a bus (partner not
// null) each part it holds, as a frame of the side it came from, timed by
// the characters before it.
void Post(Entry& e, Entry* partner, int32_t n) {
    const uint8_t* bytes = e.frame.Bytes();
    const uint32_t tick = e.frame.FrameTime();
    if (partner == nullptr) return PostBytes(e, bytes, n, tick);
    if (n <= 0) return;
    const std::span<const uint8_t> all(bytes, static_cast<size_t>(n));
    if (e.ascii) {
        const frame::BusPart part = frame::ClassifyAsciiLine(all, e.pending);
        return PostBytes(part.side == frame::Side::Master ? e : *partner, bytes, n, tick);
    }
    const std::span<const frame::ReadMark> reads(e.readMarks.data(),
                                                 static_cast<size_t>(e.readMarkCount));
    for (const frame::BusPart& part : frame::SplitRtu(all, e.pending))
        PostBytes(part.side == frame::Side::Master ? e : *partner, bytes + part.offset, part.length,
                  frame::PartTime(tick, part.offset, e.charTimeUs, reads));
}

// Capture lock held.
void Deliver(Entry& e, Entry* partner) {
    e.deadline.reset();
    const int32_t n = e.frame.Take();
    Post(e, partner, n);
    e.readMarkCount = 0;
}

// Capture lock held. ASCII: every frame up to its line feed goes out; what
// follows the last line feed is the start of the next frame, begun at tick.
void DeliverLines(Entry& e, Entry* partner, uint32_t tick) {
    for (int32_t n = e.frame.LineLength(); n > 0; n = e.frame.LineLength()) {
        Post(e, partner, n);
        e.frame.Drop(n, tick);
    }
}

// Capture lock held. Reads into the frame what the port's driver already
// holds, without waiting for more. Returns the bytes read.
size_t Drain(Entry& e) {
    int waiting = 0;
    if (e.fd < 0 || ioctl(e.fd, FIONREAD, &waiting) != 0) return 0;
    size_t total = 0;
    while (total < static_cast<size_t>(waiting)) {
        const std::span<uint8_t> room = e.frame.Room();
        const size_t want = std::min(room.size(), static_cast<size_t>(waiting) - total);
        const ssize_t got = read(e.fd, room.data(), want);
        if (got <= 0) break;  // a fault its own reader meets
        e.frame.Commit(static_cast<size_t>(got));
        total += static_cast<size_t>(got);
    }
    return total;
}

// Capture lock held. A frame starting on the other port ends this one, which
// keeps a poll ahead of its response; the bytes of it that already wait in
// the driver belong to it, not to a frame of their own.
void EndForOtherPort(Entry& e, uint32_t tick) {
    if (!e.live) return;
    const bool hadFrame = e.frame.Count() != 0;
    if (Drain(e) == 0 && !hadFrame) return;
    if (e.frame.Count() == 0) return;
    if (!hadFrame) e.frame.SetFrameTime(tick);
    if (e.ascii) DeliverLines(e, nullptr, tick);
    Deliver(e, nullptr);
}

timespec Remaining(Clock::duration left) {
    left = std::max(Clock::duration::zero(), left);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// True when the port's name still leads to the device open as fd.
bool SameDevice(int32_t port, int fd) {
    struct stat named {
    }, open{};
    return stat(PortPath(port).c_str(), &named) == 0 && fstat(fd, &open) == 0 &&
           named.st_rdev == open.st_rdev && named.st_ino == open.st_ino;
}

// Capture lock held, the bus silence just run out. Bytes that do not cut
// into whole frames may be a frame the line (or an adapter, or a busy
// machine on the way) paused in: they wait out the rest of the lone
// silence, for the remainder to join them. Returns true when it waits.
bool Stretch(Entry& e) {
    if (e.partner < 0 || !e.reads || e.ascii || e.stretched || !e.deadline) return false;
    if (e.busSilence >= e.loneSilence) return false;
    const std::span<const uint8_t> bytes(e.frame.Bytes(), static_cast<size_t>(e.frame.Count()));
    if (bytes.empty() || frame::SplitsWhole(bytes, e.pending)) return false;
    e.stretched = true;
    e.deadline = *e.deadline - e.busSilence + e.loneSilence;
    return true;
}

// The entry a reading entry posts responses to; null when not on a bus.
Entry* BusPartner(Entry& e, Entry (&entries)[2]) {
    return e.reads && e.partner >= 0 ? &entries[e.partner] : nullptr;
}

}  // namespace

SerialTable::SerialTable(ClockSource clock, ReaderObserver* observer)
    : m_clock(clock != nullptr ? clock : &Clock::now), m_observer(Observer(observer)) {}

SerialTable::~SerialTable() { CloseAll(); }

// The entry holding this handle; -1 names nothing (free entries hold it).
int SerialTable::Find(int32_t handle) const {
    if (handle == -1) return -1;
    for (int i = 0; i < 2; ++i)
        if (m_entries[i].handle == handle) return i;
    return -1;
}

// Capture lock held. The timer is named by its window and identifier, so
// both entries that share them are delivered.
void SerialTable::Expire(KxWindow* owner, uint32_t timerId) {
    for (Entry& e : m_entries)
        if (e.live && e.owner == owner && e.timerId == timerId)
            Deliver(e, BusPartner(e, m_entries));
}

void SerialTable::ReaderLoop(int index, int fd, int wakeFd) {
    Entry& self = m_entries[index];
    Entry& other = m_entries[1 - index];
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fd, POLLIN, 0}};

    while (self.running.load(std::memory_order_acquire)) {
        std::optional<Clock::time_point> deadline;
        {
            std::lock_guard lock(m_capture);
            deadline = self.deadline;
        }
        timespec wait{};
        if (deadline) wait = Remaining(*deadline - m_clock());
        // Sleeps until bytes arrive, close wakes it, or the silence runs out.
        if (ppoll(fds, 2, deadline ? &wait : nullptr, nullptr) < 0) {
            if (errno == EINTR) continue;
            return;  // nothing sensible left to wait on; close still works
        }
        if (fds[0].revents != 0) continue;  // close: running is already false
        const uint32_t tick = KxTickCount();

        std::optional<ReaderEvent> event;
        int32_t count = 0;
        {
            std::lock_guard lock(m_capture);
            // A late wake may find bytes that arrived within the silence:
            // they are read first, and the frame ends only when none wait.
            const bool expired = self.deadline && m_clock() >= *self.deadline;
            const short revents = fds[1].revents;
            ssize_t got = -1;
            if (fds[1].fd >= 0 && revents != 0) {
                const bool starts = self.frame.Count() == 0;
                const std::span<uint8_t> room = self.frame.Room();
                got = read(fd, room.data(), room.size());
                if (got > 0) {
                    self.deadline.reset();
                    self.stretched = false;
                    Entry* partner = BusPartner(self, m_entries);
                    if (starts) {
                        self.frame.SetFrameTime(tick);
                        // On a bus the other entry reads nothing of its own.
                        if (partner == nullptr) EndForOtherPort(other, tick);
                    }
                    self.frame.Commit(static_cast<size_t>(got));
                    if (starts) self.readMarkCount = 0;
                    if (self.readMarkCount < FRAME_BUFFER_SIZE)
                        self.readMarks[static_cast<size_t>(self.readMarkCount++)] = {
                            self.frame.Count(), tick};
                    if (self.ascii)
                        DeliverLines(self, partner, tick);
                    else  // from now: this read may have taken bytes newer than the wake
                        self.deadline = m_clock() + self.silence;
                    event = ReaderEvent::Gathered;
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR) ||
                           (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                    // Hung up or gone (an unplugged adapter): stop reading it,
                    // keep the timer running for the frame in hand, and stay open.
                    fds[1].fd = -1;
                    event = ReaderEvent::PortLost;
                }
            }
            if (expired && got <= 0) {
                if (!Stretch(self))
                    Expire(self.owner, self.timerId);
                else if (!event)
                    event = ReaderEvent::Stretched;
            }
            count = self.frame.Count();
        }
        // Outside the lock, so that an observer may hold this reader back.
        if (event) m_observer.OnReaderEvent(fd, *event, count);
    }
}

// Control lock held. Starts the thread that reads the entry's port.
bool SerialTable::StartReader(int index, int fd, int wakeFd) {
    Entry& e = m_entries[index];
    e.running.store(true, std::memory_order_release);
    try {
        e.reader = std::thread(&SerialTable::ReaderLoop, this, index, fd, wakeFd);
    } catch (...) {
        e.running.store(false);
        return false;
    }
    std::lock_guard lock(m_capture);
    e.reads = true;
    return true;
}

// Control lock held.
void SerialTable::CloseEntry(int index) {
    Entry& e = m_entries[index];
    e.running.store(false, std::memory_order_release);
    const uint64_t one = 1;
    (void)!write(e.wakeFd, &one, sizeof one);
    if (e.reader.joinable()) e.reader.join();
    int partner = -1;
    {
        std::lock_guard lock(m_capture);
        partner = e.partner;
        if (partner >= 0) {
            Entry& p = m_entries[partner];
            p.partner = -1;
            p.silence = p.loneSilence;
            p.pending = {};
        }
        e.live = false;
        e.fd = -1;
        e.owner = nullptr;
        e.frame.Clear();
        e.deadline.reset();
        e.partner = -1;
        e.reads = false;
        e.pending = {};
    }
    close(e.wakeFd);
    // The port stays held, purged and exclusive, while the bus partner's
    // descriptor of it is open: only the last one releases it.
    if (partner >= 0)
        close(e.handle);
    else
        ClosePort(e.handle);
    e.wakeFd = -1;
    e.handle = -1;
    e.port = 0;
    // The partner read nothing of its own: now it reads the port alone.
    if (partner >= 0 && !m_entries[partner].reads)
        (void)StartReader(partner, m_entries[partner].handle, m_entries[partner].wakeFd);
}

// Control lock held. The port is open in the other entry, which reads it:
// this entry takes a descriptor of its own for its handle and the
// responses, and the reader starts cutting frames apart.
int32_t SerialTable::OpenOnBus(int index, KxWindow* owner, uint16_t /*mode*/, uint32_t timerId) {
    Entry& e = m_entries[index];
    Entry& reader = m_entries[1 - index];
    const int fd = AvoidReservedHandle(fcntl(reader.handle, F_DUPFD_CLOEXEC, 0));
    if (fd < 0) return -1;
    const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        close(fd);
        return -1;
    }
    {
        std::lock_guard lock(m_capture);
        e.live = true;
        e.fd = fd;
        e.owner = owner;
        e.timerId = timerId;
        e.ascii = reader.ascii;
        e.loneSilence = reader.loneSilence;
        e.busSilence = reader.busSilence;
        e.silence = e.loneSilence;
        e.charTimeUs = reader.charTimeUs;
        e.frame.Clear();
        e.deadline.reset();
        e.partner = 1 - index;
        e.reads = false;
        reader.partner = index;
        reader.silence = reader.busSilence;
        reader.pending = {};
    }
    e.status[0] = e.status[1] = 0;
    e.wakeFd = wakeFd;
    e.handle = fd;
    e.port = reader.port;
    return fd;
}

int32_t SerialTable::Open(KxWindow* owner, int32_t port, uint16_t mode, uint32_t timerId,
                          const SerialSettings* settings) {
    std::lock_guard control(m_control);
    const int index = m_entries[0].handle == -1 ? 0 : m_entries[1].handle == -1 ? 1 : -1;
    if (index < 0 || settings == nullptr) return -1;
    Entry& e = m_entries[index];
    const Entry& other = m_entries[1 - index];
    if (other.handle != -1 && other.port == port && other.reads && SameDevice(port, other.handle))
        return OpenOnBus(index, owner, mode, timerId);

    const int fd = OpenPort(PortPath(port), *settings);
    if (fd < 0) return -1;
    const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        ClosePort(fd);
        return -1;
    }
    // On a bus a poll and its response come within a few characters of
    // each other. Where the driver hands bytes on as they come, frames end
    // at Modbus's own 3.5 characters, so that most of them arrive apart with
    // times of their own; bytes that don't cut into whole frames by then wait
    // out the table's silence (Stretch), as a busy machine or adapter can
    // pause a frame for longer than 3.5 characters. An adapter that holds
    // bytes back (no low-latency mode) keeps the table's silence throughout.
    // Frames run together are cut apart again by their lengths and CRCs.
    const uint32_t charTimeUs = frame::CharTimeUs(*settings);
    const Clock::duration lone =
        std::chrono::milliseconds(frame::SilenceIntervalMs(settings->baudRate));
    const Clock::duration bus =
        DeliversPromptly(fd)
            ? Clock::duration(std::chrono::microseconds(frame::BusSilenceUs(charTimeUs)))
            : lone;
    {
        std::lock_guard lock(m_capture);
        e.live = true;
        e.fd = fd;
        e.owner = owner;
        e.timerId = timerId;
        e.loneSilence = lone;
        e.busSilence = bus;
        e.silence = lone;
        e.charTimeUs = charTimeUs;
        e.ascii = mode != MODE_RTU;
        e.frame.Clear();
        e.deadline.reset();
        e.partner = -1;
        e.pending = {};
    }
    e.status[0] = e.status[1] = 0;
    if (!StartReader(index, fd, wakeFd)) {
        {
            std::lock_guard lock(m_capture);
            e.live = false;
            e.fd = -1;
            e.owner = nullptr;
        }
        close(wakeFd);
        ClosePort(fd);
        return -1;
    }
    e.wakeFd = wakeFd;
    e.handle = fd;
    e.port = port;
    return fd;
}

bool SerialTable::Close(int32_t handle) {
    std::lock_guard control(m_control);
    const int index = Find(handle);
    if (index < 0) return false;
    CloseEntry(index);
    return true;
}

bool SerialTable::SetNotification(int32_t handle, uint32_t message) {
    std::lock_guard control(m_control);
    const int index = Find(handle);
    if (index < 0) return false;
    std::lock_guard lock(m_capture);
    m_entries[index].message = message;
    return true;
}

bool SerialTable::Status(int32_t handle, int32_t* first, int32_t* second, bool reset) {
    std::lock_guard control(m_control);
    const int index = Find(handle);
    if (index < 0) return false;
    Entry& e = m_entries[index];
    if (first != nullptr) *first = e.status[0];
    if (second != nullptr) *second = e.status[1];
    if (reset) e.status[0] = e.status[1] = 0;
    return true;
}

void SerialTable::CloseAll() {
    std::lock_guard control(m_control);
    for (int i = 0; i < 2; ++i)
        if (m_entries[i].handle != -1) CloseEntry(i);
}

bool SerialTable::Gather(int32_t handle, const uint8_t* bytes, size_t n) {
    std::lock_guard control(m_control);
    const int index = Find(handle);
    if (index < 0) return false;
    std::lock_guard lock(m_capture);
    frame::FrameBuffer& f = m_entries[index].frame;
    if (f.Count() == 0) f.SetFrameTime(KxTickCount());
    while (n > 0) {
        const std::span<uint8_t> room = f.Room();
        const size_t take = std::min(n, room.size());
        std::memcpy(room.data(), bytes, take);
        f.Commit(take);
        bytes += take;
        n -= take;
    }
    return true;
}

void SerialTable::ExpireTimer(KxWindow* owner, uint32_t timerId) {
    std::lock_guard lock(m_capture);
    Expire(owner, timerId);
}

}  // namespace kx::serial
