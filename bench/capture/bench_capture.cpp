// Frames per second through the capture link, and the delay from the last
// byte written to the frame's notification, over pseudo-terminals.
//   bench_capture [samples]     (default 200 delay samples per rate)
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrix.h"
#include "support/pty_ports.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Measures the capture library from outside: frames go into the master side of a pseudo-terminal,
// the library reads the other side as a serial port, and its notifications come back through
// Window::Post into a queue of these records. Stream, Pairs and Delay each open their own window
// and ports, write, take notes off the queue with Next and print a line of results. They all rely
// on g_dir, which main must set, together with the environment variable, before any port is
// opened.
struct Note {
    uint32_t message;
    int32_t bytes;
    Clock::time_point at;
};

struct Window : KxWindow {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Note> notes;
    Window() { post = &Post; }
    // Takes the time first, so that waiting for the mutex doesn't count as delay. The frame block
    // belongs to the receiver: its byte count is read, then it is freed here, and the queue holds
    // plain values only.
    static void Post(KxWindow* w, uint32_t message, uintptr_t, intptr_t lParam) {
        const auto at = Clock::now();
        auto* self = static_cast<Window*>(w);
        auto* block = reinterpret_cast<FrameBlock*>(lParam);
        const int32_t n = block->byteCount;
        std::free(block);
        {
            std::lock_guard lock(self->m);
            self->notes.push_back({message, n, at});
        }
        self->cv.notify_one();
    }
    // Hands out the oldest note, at once if one is queued. False means that nothing came within
    // the timeout, and *out is then untouched.
    bool Next(Note* out, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, timeout, [&] { return !notes.empty(); })) return false;
        *out = notes.front();
        notes.pop_front();
        return true;
    }
};

struct Port {
    int master = -1;
    int32_t handle = -1;
};

std::string g_dir;

// Makes a pseudo-terminal, links it in g_dir as port n and has the library open it there. The
// bench keeps just the master end. The message code given here comes back in each note, which is
// how Pairs tells its two ports apart. A failure ends the program.
Port OpenPort(Window& w, int n, uint16_t mode, uint32_t baud, uint32_t message) {
    int master = -1, slave = -1;
    const std::string name = tsupport::OpenPty(&master, &slave);
    if (name.empty()) std::exit(1);
    close(slave);
    if (!tsupport::LinkAsCom(name, g_dir, n)) std::exit(1);
    SerialSettings s{};
    s.baudRate = baud;
    s.dataBits = 8;
    Port p{master, OpenConnection(&w, n, mode, static_cast<uint32_t>(n), &s)};
    if (p.handle == -1) {
        std::fprintf(stderr, "OpenConnection failed\n");
        std::exit(1);
    }
    EnableNotification(nullptr, p.handle, message);
    return p;
}

// The library lets go of its end first; closing the master earlier would hang up a line it still
// has open.
void ClosePort(Port& p) {
    CloseConnection(p.handle);
    close(p.master);
}

// Goes on after a short write from the first byte not taken, and tries again when nothing was
// taken, as happens on Stream's non-blocking master while the terminal is full.
void WriteAll(int fd, const Bytes& b) {
    size_t at = 0;
    while (at < b.size()) {
        const ssize_t n = write(fd, b.data() + at, b.size() - at);
        if (n > 0) at += static_cast<size_t>(n);
    }
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Percentiles(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        // With 200 samples, p50 is index 100 and p99 index 198 of the sorted values. The cap keeps
        // the index inside the list when q is close to 1.
        return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
    };
    std::printf("%-34s n=%4zu  p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms\n", what, v.size(), at(0.5),
                at(0.99), v.back());
}

// Last byte written -> notification, one frame at a time.
void Delay(const char* what, uint16_t mode, uint32_t baud, const Bytes& frame, int samples) {
    Window w;
    Port p = OpenPort(w, 1, mode, baud, WM_MASTER_FRAME);
    std::vector<double> delays;
    for (int i = 0; i < samples; ++i) {
        // The clock starts before the write, so the delay includes the write call itself and, for
        // RTU, the silence that ends the frame.
        const auto t0 = Clock::now();
        WriteAll(p.master, frame);
        Note n{};
        if (!w.Next(&n)) break;
        delays.push_back(Ms(n.at - t0));
    }
    ClosePort(p);
    Percentiles(what, delays);
}

// Poll on one port, response on the other, each pair in turn: the poll ends
// when the response starts, the response by its silence (RTU) or line feed.
void Pairs(const char* what, uint16_t mode, uint32_t baud, const Bytes& poll, const Bytes& resp,
           std::chrono::milliseconds span) {
    // Both ports post into this one window, so its queue shows the order in which the two frames
    // were notified.
    Window w;
    Port a = OpenPort(w, 1, mode, baud, WM_MASTER_FRAME);
    Port b = OpenPort(w, 2, mode, baud, WM_SLAVE_FRAME);
    long pairs = 0, misordered = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < span) {
        WriteAll(a.master, poll);
        // A slave turns round after a few character times; without such a
        // gap the pseudo-terminals may hand the response to its reader
        // first, and frames are ordered by when their bytes were seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        WriteAll(b.master, resp);
        Note n1{}, n2{};
        // Both notes are taken before the next poll is written, so pairs never overlap. A timeout
        // ends the run with the pairs counted so far.
        if (!w.Next(&n1) || !w.Next(&n2)) break;
        if (n1.message != WM_MASTER_FRAME || n2.message != WM_SLAVE_FRAME) ++misordered;
        ++pairs;
    }
    // Uses the time really spent, since the last pair may run past span. The 2 ms pause in each
    // pair is included, which limits the result to 1000 frames/s.
    const double secs = Ms(Clock::now() - start) / 1000.0;
    ClosePort(a);
    ClosePort(b);
    std::printf("%-34s %8.1f frames/s  (%ld pairs, %ld response first)\n", what,
                2.0 * static_cast<double>(pairs) / secs, pairs, misordered);
}

// ASCII frames written back to back as fast as the pseudo-terminal takes
// them. Frames that share a read share a notification (the line feed rule),
// so both notifications and frames are counted.
void Stream(std::chrono::milliseconds span) {
    Window w;
    Port p = OpenPort(w, 1, MODE_ASCII, 38400, WM_MASTER_FRAME);
    // The check byte is the LRC: 01+03+00+00+00+01 is 05, and its two's complement is FB.
    const std::string one = ":010300000001FB\r\n";
    std::atomic<bool> stop{false};
    std::atomic<long> written{0};
    std::thread writer([&] {
        Bytes burst;
        for (int i = 0; i < 16; ++i) burst.insert(burst.end(), one.begin(), one.end());
        // Without blocking, a full terminal returns control to the writer, which yields and looks
        // at stop again.
        fcntl(p.master, F_SETFL, fcntl(p.master, F_GETFL) | O_NONBLOCK);
        while (!stop.load(std::memory_order_relaxed)) {
            const ssize_t n = write(p.master, burst.data(), burst.size());
            // A burst taken only in part is completed before the next one, so the stream never
            // breaks off inside a frame.
            if (n == static_cast<ssize_t>(burst.size()))
                written += 16;
            else if (n > 0)
                WriteAll(p.master, Bytes(burst.begin() + n, burst.end())), written += 16;
            else
                std::this_thread::yield();
        }
    });
    long notes = 0, bytes = 0;
    const auto start = Clock::now();
    Note n{};
    while (Clock::now() - start < span && w.Next(&n)) {
        ++notes;
        bytes += n.bytes;
    }
    const double secs = Ms(Clock::now() - start) / 1000.0;
    stop = true;
    // Joined while the port is still open: the writer uses p.master and may be finishing a burst,
    // which needs the library to go on reading.
    writer.join();
    ClosePort(p);
    // Frames are worked out from bytes because a notification may hold several: one of 272 bytes
    // counts as 16 frames of 17.
    const double frames = static_cast<double>(bytes) / static_cast<double>(one.size());
    std::printf("%-34s %8.0f frames/s  %8.0f notifications/s  %6.2f MB/s\n",
                "ASCII back to back (17-byte frames)", frames / secs,
                static_cast<double>(notes) / secs, static_cast<double>(bytes) / secs / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    // Text that isn't a number gives 0 from atoi and is raised to 1, so at least one sample is
    // asked for.
    const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    g_dir = tsupport::MakeTempDir("kestrix-bench");
    if (g_dir.empty()) return 1;
    // Names the directory in which LinkAsCom puts the port links, so it has to be set before the
    // first OpenPort.
    setenv("KESTRIX_PORT_DIR", g_dir.c_str(), 1);

    const Bytes rtuPoll = {0x01, 0x03, 0x00, 0x64, 0x00, 0x0A, 0x84, 0x12};
    const Bytes rtuResp = {0x01, 0x03, 0x02, 0x00, 0x2A, 0x38, 0x5B};
    const std::string asciiPoll = ":010300640001FB\r\n", asciiResp = ":01030200002AD0\r\n";
    const Bytes ap(asciiPoll.begin(), asciiPoll.end()), ar(asciiResp.begin(), asciiResp.end());

    std::printf("Throughput\n");
    Stream(std::chrono::milliseconds(2000));
    Pairs("ASCII poll/response pairs", MODE_ASCII, 9600, ap, ar, std::chrono::milliseconds(2000));
    Pairs("RTU 19200 poll/response pairs", MODE_RTU, 19200, rtuPoll, rtuResp,
          std::chrono::milliseconds(3000));
    std::printf("Delay, last byte written -> notification\n");
    Delay("ASCII (line feed)", MODE_ASCII, 9600, ap, samples);
    Delay("RTU 19200 (silence 10 ms)", MODE_RTU, 19200, rtuPoll, samples);
    Delay("RTU 38400 (silence 5 ms)", MODE_RTU, 38400, rtuPoll, samples);
    std::filesystem::remove_all(g_dir);
    return 0;
}
