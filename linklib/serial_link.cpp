// Serial capture: two listening connections, read by one thread that
// gathers their frames and posts them to the owner window.
//
// One thread reads both ports: bytes that one wake finds on only one port
// came before whatever a later wake finds on the other, which is the order
// of the line (two threads could each be woken late and read out of turn).
// One capture mutex covers the framer, timers and notification settings of
// both entries, and every post happens under it in the framer's order.
// Posting happens under the mutex, which is why post must only queue and
// return.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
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

// Microseconds of the clock KxTickCount counts in milliseconds.
uint64_t NowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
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

}  // namespace

SerialTable::SerialTable(ClockSource clock, ReaderObserver* observer)
    : m_clock(clock != nullptr ? clock : &Clock::now),
      m_observer(Observer(observer)),
      m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SerialTable::~SerialTable() {
    CloseAll();
    if (m_wakeFd >= 0) close(m_wakeFd);
}

// The entry holding this handle; -1 names nothing (free entries hold it).
int SerialTable::Find(int32_t handle) const {
    if (handle == -1) return -1;
    for (int i = 0; i < 2; ++i)
        if (m_entries[i].handle == handle) return i;
    return -1;
}

// Capture lock held. Posts what the framer has ready, each frame from the
// entry of its side.
void SerialTable::PostReady() {
    for (const frame::LineFrame& f : m_framer.TakeReady()) {
        const Entry& heard = m_entries[f.port];
        const Entry& by = heard.partner >= 0 && heard.reads && f.side == frame::Side::Slave
                              ? m_entries[heard.partner]
                              : heard;
        PostBytes(by, f.bytes.data(), static_cast<int32_t>(f.bytes.size()),
                  static_cast<uint32_t>(f.timeUs / 1000));
    }
}

// Capture lock held. The timer is named by its window and identifier, so
// both entries that share them are delivered.
void SerialTable::Expire(KxWindow* owner, uint32_t timerId) {
    for (int i = 0; i < 2; ++i) {
        Entry& e = m_entries[i];
        if (!e.live || e.owner != owner || e.timerId != timerId) continue;
        e.deadline.reset();
        m_framer.SilenceEnded(i);
    }
    PostReady();
}

// Capture lock held, the bus silence just run out. Bytes that do not cut
// into whole frames may be a frame the line (or an adapter, or a busy
// machine on the way) paused in: they wait out the rest of the lone
// silence, for the remainder to join them. Returns true when it waits.
bool SerialTable::Stretch(int index) {
    Entry& e = m_entries[index];
    if (e.partner < 0 || !e.reads || e.ascii || e.stretched || !e.deadline) return false;
    if (e.busSilence >= e.loneSilence) return false;
    if (!m_framer.Gathering(index) || m_framer.Whole(index)) return false;
    e.stretched = true;
    e.deadline = *e.deadline - e.busSilence + e.loneSilence;
    return true;
}

// Capture lock held. The ports to wait on and the nearest silence's end.
std::optional<Clock::time_point> SerialTable::Watch(pollfd (&fds)[3]) const {
    fds[0] = {m_wakeFd, POLLIN, 0};
    std::optional<Clock::time_point> deadline;
    for (int i = 0; i < 2; ++i) {
        const Entry& e = m_entries[i];
        fds[1 + i] = {e.live && e.reads && !e.lost ? e.fd : -1, POLLIN, 0};
        if (e.live && e.deadline && (!deadline || *e.deadline < *deadline)) deadline = e.deadline;
    }
    return deadline;
}

// Capture lock held. Reads what each port holds, the woken one and the
// other alike: bytes that reached the other port by now are read in this
// wake, so that what one wake finds on both ports is ordered by its sense,
// not by which port woke the reader. A port that hung up or failed (an
// unplugged adapter) is no longer read, its timer still runs for the frame
// in hand, and it stays open.
void SerialTable::ReadPorts(const pollfd (&fds)[3], Buffers& buffers, size_t (&got)[2],
                            WakeEvents& events) {
    for (int i = 0; i < 2; ++i) {
        Entry& e = m_entries[i];
        got[i] = 0;
        const short revents = fds[1 + i].revents;
        if (fds[1 + i].fd < 0 || !e.live || e.fd != fds[1 + i].fd) continue;
        const ssize_t n = read(e.fd, buffers[i].data(), buffers[i].size());
        if (n > 0) {
            got[i] = static_cast<size_t>(n);
        } else if (revents == 0) {
            continue;  // nothing yet; a fault shows at its own wake
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR) ||
                   (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            e.lost = true;
            events.Add(e.fd, ReaderEvent::PortLost, 0);
        }
    }
}

// Capture lock held. A port that brought bytes starts its silence afresh
// (from now: the read may have taken bytes newer than the wake); one whose
// silence ran out without bytes ends its frame, or on a bus may wait on.
void SerialTable::RunTimers(const size_t (&got)[2], Clock::time_point now, WakeEvents& events) {
    for (int i = 0; i < 2; ++i) {
        Entry& e = m_entries[i];
        if (got[i] == 0) continue;
        e.stretched = false;
        if (e.ascii || !m_framer.Gathering(i))
            e.deadline.reset();
        else
            e.deadline = now + e.silence;
        events.Add(e.fd, ReaderEvent::Gathered, m_framer.Count(i));
    }
    for (int i = 0; i < 2; ++i) {
        Entry& e = m_entries[i];
        if (got[i] != 0 || !e.live || !e.deadline || now < *e.deadline) continue;
        if (Stretch(i))
            events.Add(e.fd, ReaderEvent::Stretched, m_framer.Count(i));
        else
            Expire(e.owner, e.timerId);
    }
}

void SerialTable::ReaderLoop() {
    Buffers buffers;
    while (m_running.load(std::memory_order_acquire)) {
        pollfd fds[3];
        std::optional<Clock::time_point> deadline;
        {
            std::lock_guard lock(m_capture);
            deadline = Watch(fds);
        }
        timespec wait{};
        if (deadline) wait = Remaining(*deadline - m_clock());
        // Sleeps until bytes arrive, a stop wakes it, or a silence runs out.
        if (ppoll(fds, 3, deadline ? &wait : nullptr, nullptr) < 0) {
            if (errno == EINTR) continue;
            return;  // nothing sensible left to wait on; close still works
        }
        if (fds[0].revents != 0) continue;  // stop: running is already false
        const uint64_t arrivalUs = NowUs();
        WakeEvents events;
        {
            std::lock_guard lock(m_capture);
            // A late wake may find bytes that arrived within the silence:
            // they are read first, and a frame ends only when none wait.
            const Clock::time_point now = m_clock();
            size_t got[2];
            ReadPorts(fds, buffers, got, events);
            m_framer.ReadTogether(std::span<const uint8_t>(buffers[0].data(), got[0]),
                                  std::span<const uint8_t>(buffers[1].data(), got[1]), arrivalUs);
            RunTimers(got, now, events);
            PostReady();
        }
        // Outside the lock, so that an observer may hold the reader back.
        for (int k = 0; k < events.count; ++k)
            m_observer.OnReaderEvent(events.list[k].handle, events.list[k].event,
                                     events.list[k].count);
    }
}

// Control lock held. Stops the reader, which then touches nothing.
void SerialTable::StopReader() {
    if (!m_reader.joinable()) return;
    m_running.store(false, std::memory_order_release);
    const uint64_t one = 1;
    (void)!write(m_wakeFd, &one, sizeof one);
    m_reader.join();
    uint64_t drained = 0;
    (void)!read(m_wakeFd, &drained, sizeof drained);
}

// Control lock held. Starts the reader when a port is to be read.
bool SerialTable::StartReader() {
    if (m_reader.joinable()) return true;
    bool any = false;
    {
        std::lock_guard lock(m_capture);
        for (const Entry& e : m_entries) any = any || (e.live && e.reads);
    }
    if (!any) return true;
    if (m_wakeFd < 0) return false;
    m_running.store(true, std::memory_order_release);
    try {
        m_reader = std::thread(&SerialTable::ReaderLoop, this);
    } catch (...) {
        m_running.store(false);
        return false;
    }
    return true;
}

// Control lock held, the reader stopped. What the entry holds goes out: a
// stop delivers the frame in hand.
void SerialTable::CloseEntry(int index) {
    Entry& e = m_entries[index];
    int partner = -1;
    {
        std::lock_guard lock(m_capture);
        partner = e.partner;
        if (e.reads) {
            m_framer.Close(index);
        } else if (partner >= 0) {
            // The bus loses its slave side: what it heard goes out first.
            m_framer.SilenceEnded(partner);
        }
        PostReady();
        if (partner >= 0) {
            Entry& p = m_entries[partner];
            p.partner = -1;
            p.silence = p.loneSilence;
            p.stretched = false;
            if (p.reads) m_framer.SetRole(partner, frame::PortRole::Own);
        }
        e.live = false;
        e.lost = false;
        e.fd = -1;
        e.owner = nullptr;
        e.deadline.reset();
        e.partner = -1;
        e.reads = false;
    }
    // The port stays held, purged and exclusive, while the bus partner's
    // descriptor of it is open: only the last one releases it.
    if (partner >= 0)
        close(e.handle);
    else
        ClosePort(e.handle);
    e.handle = -1;
    e.port = 0;
    // The partner read nothing of its own: now it reads the port alone.
    if (partner >= 0 && !m_entries[partner].reads) {
        Entry& p = m_entries[partner];
        std::lock_guard lock(m_capture);
        p.reads = true;
        p.deadline.reset();
        m_framer.Open(partner, frame::PortRole::Own, p.ascii, p.charTimeUs);
    }
}

// Control lock held, the reader stopped. The port is open in the other
// entry, which reads it: this entry takes a descriptor of its own for its
// handle and the responses, and the reader starts cutting frames apart.
int32_t SerialTable::OpenOnBus(int index, KxWindow* owner, uint32_t timerId) {
    Entry& e = m_entries[index];
    const int readerIndex = 1 - index;
    Entry& reader = m_entries[readerIndex];
    const int fd = AvoidReservedHandle(fcntl(reader.handle, F_DUPFD_CLOEXEC, 0));
    if (fd < 0) return -1;
    {
        std::lock_guard lock(m_capture);
        // What the port heard alone goes out before the bus starts.
        m_framer.SilenceEnded(readerIndex);
        PostReady();
        e.live = true;
        e.lost = false;
        e.fd = fd;
        e.owner = owner;
        e.timerId = timerId;
        e.ascii = reader.ascii;
        e.loneSilence = reader.loneSilence;
        e.busSilence = reader.busSilence;
        e.silence = e.loneSilence;
        e.charTimeUs = reader.charTimeUs;
        e.deadline.reset();
        e.partner = readerIndex;
        e.reads = false;
        reader.partner = index;
        reader.silence = reader.busSilence;
        reader.deadline.reset();
        m_framer.SetRole(readerIndex, frame::PortRole::Bus);
    }
    e.status[0] = e.status[1] = 0;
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
    if (other.handle != -1 && other.port == port && other.reads && SameDevice(port, other.handle)) {
        StopReader();
        const int32_t handle = OpenOnBus(index, owner, timerId);
        if (!StartReader()) {
            if (handle != -1) CloseEntry(index);
            return -1;
        }
        return handle;
    }

    const int fd = OpenPort(PortPath(port), *settings);
    if (fd < 0) return -1;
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
    StopReader();
    {
        std::lock_guard lock(m_capture);
        e.live = true;
        e.lost = false;
        e.fd = fd;
        e.owner = owner;
        e.timerId = timerId;
        e.loneSilence = lone;
        e.busSilence = bus;
        e.silence = lone;
        e.charTimeUs = charTimeUs;
        e.ascii = mode != MODE_RTU;
        e.deadline.reset();
        e.partner = -1;
        e.reads = true;
        m_framer.Open(index, frame::PortRole::Own, e.ascii, charTimeUs);
    }
    e.status[0] = e.status[1] = 0;
    e.handle = fd;
    e.port = port;
    if (!StartReader()) {
        {
            std::lock_guard lock(m_capture);
            m_framer.Close(index);
            (void)m_framer.TakeReady();
            e.live = false;
            e.reads = false;
            e.fd = -1;
            e.owner = nullptr;
        }
        ClosePort(fd);
        e.handle = -1;
        e.port = 0;
        return -1;
    }
    return fd;
}

bool SerialTable::Close(int32_t handle) {
    std::lock_guard control(m_control);
    const int index = Find(handle);
    if (index < 0) return false;
    StopReader();
    CloseEntry(index);
    (void)StartReader();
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
    StopReader();
    for (int i = 0; i < 2; ++i)
        if (m_entries[i].handle != -1) CloseEntry(i);
}

bool SerialTable::Gather(int32_t handle, const uint8_t* bytes, size_t n) {
    std::lock_guard control(m_control);
    const int index = Find(handle);
    if (index < 0) return false;
    std::lock_guard lock(m_capture);
    m_framer.Append(index, std::span<const uint8_t>(bytes, n), NowUs());
    PostReady();
    return true;
}

void SerialTable::ExpireTimer(KxWindow* owner, uint32_t timerId) {
    std::lock_guard lock(m_capture);
    Expire(owner, timerId);
}

}  // namespace kx::serial
