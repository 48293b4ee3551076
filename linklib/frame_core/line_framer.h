// The frames of a tapped line, from the reads of its one or two ports: where
// each frame ends, which side sent it, when its first byte was on the line,
// and the order in which the frames go out. Pure: the caller reads the
// ports, keeps the silence timers and posts what this hands back.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "bus_split.h"
#include "frame_core.h"
#include "kestrix.h"

namespace kx::frame {

// How a port hears the line.
enum class PortRole : uint8_t {
    Own,  // one side of a two-port tap: all its frames are its own
    Bus,  // both sides on one port: each frame's side is told by its content
};

// A frame ready to post, in the line's order.
struct LineFrame {
    int port = 0;              // the port that heard it
    Side side = Side::Master;  // on a bus: who sent it; else unused
    std::vector<uint8_t> bytes;
    uint64_t timeUs = 0;  // its first byte on the line, never before the frame ahead of it
};

class LineFramer {
public:
    static constexpr int kPorts = 2;

    // Starts a port afresh (nothing gathered). charTimeUs times its
    // characters; ascii frames end at their line feed.
    void Open(int port, PortRole role, bool ascii, uint32_t charTimeUs);
    // Changes how an open port hears the line, keeping what it gathered.
    void SetRole(int port, PortRole role);
    // Ends what the port holds (a stop delivers what is in hand) and forgets it.
    void Close(int port);

    // One read of the port at arrivalUs. Reads of one wake share their
    // arrival time: bytes that continue a frame go first, then those that
    // start one, a poll ahead of the answer it makes sense of. A frame
    // starting here ends the other port's frame, unless Modbus's lengths say
    // that one is still short of its end: then it ends when complete or by
    // its own silence, and frames heard after its first byte wait for it.
    void Read(int port, std::span<const uint8_t> bytes, uint64_t arrivalUs);
    // The reads of both ports in one wake: which came first on the line is
    // not known, so what continues a frame goes first, then a poll ahead of
    // the answer it makes sense of (or an answer to the poll already heard).
    void ReadTogether(std::span<const uint8_t> bytes0, std::span<const uint8_t> bytes1,
                      uint64_t arrivalUs);
    // As Read, without the rule of the other port (for tests of the timers).
    void Append(int port, std::span<const uint8_t> bytes, uint64_t arrivalUs);
    // The port's silence ran out: what it gathered is cut into frames (where
    // Modbus's lengths and checks show several) and goes out.
    void SilenceEnded(int port);

    // True while the port gathers a frame (its silence timer should run).
    bool Gathering(int port) const { return m_ports[Index(port)].frame.Count() != 0; }
    // Bytes the port gathered.
    int32_t Count(int port) const { return m_ports[Index(port)].frame.Count(); }
    // True when the port's bytes so far cut into whole frames only.
    bool Whole(int port) const;

    // Takes the frames ready to go out, oldest first.
    std::vector<LineFrame> TakeReady();

private:
    // A read, or the piece of one that fitted the buffer.
    struct PortRead {
        int32_t end = 0;          // count gathered after it
        uint64_t arrivalUs = 0;   // when it was read: the order of frames
        uint64_t lastByteUs = 0;  // its last byte on the line: their times
    };
    struct Part {
        std::vector<uint8_t> bytes;
        Side side = Side::Master;
        uint64_t keyUs = 0;      // when its first byte was read
        uint64_t lastKeyUs = 0;  // when its last byte was read
        uint64_t seq = 0;        // ties: the order it was heard in
        uint64_t timeUs = 0;
        bool valid = false;
    };
    struct Port {
        bool open = false;
        PortRole role = PortRole::Own;
        bool ascii = false;
        uint32_t charTimeUs = 0;
        FrameBuffer frame;
        uint64_t startSeq = 0;
        std::array<PortRead, FRAME_BUFFER_SIZE> reads{};
        int32_t readCount = 0;
        bool heldOver = false;   // the other port started while this frame was short
        PendingPoll asPoll;      // its last frame taken as a poll (for the other's lengths)
        PendingPoll busPending;  // on a bus: the poll waiting for its answer
        std::vector<Part> done;  // cut, waiting for their turn
    };

    static int Index(int port) { return port == 1 ? 1 : 0; }
    Port& P(int port) { return m_ports[Index(port)]; }
    void Add(int port, std::span<const uint8_t> bytes, uint64_t arrivalUs, bool otherRule);
    // Cuts the gathered bytes into frames: all of them when `all`, else
    // those ahead of a tail that Modbus's lengths say is still short, which
    // goes on gathering. Returns true when nothing was kept.
    bool Cut(int port, bool all);
    void EndForOther(int port);
    // Frames the line already followed with more bytes need no silence to
    // end them: whole ones at the front go out, which keeps a stream of
    // frames within one silence from filling the buffer.
    void TakeLeading(int port);
    PendingPoll PendingFor(int port) const;
    // The read that brought the byte at offset (the last read past the end).
    static const PortRead* ReadAt(const Port& p, int32_t offset);
    static uint64_t TimeOf(const Port& p, int32_t offset);
    static uint64_t KeyOf(const Port& p, int32_t offset);
    // Takes the first n gathered bytes out as a frame of its own.
    void EmitFront(int port, int32_t n, Side side, bool valid);
    // Hands on the cut frames whose turn has come.
    void Release();
    // True when the port at the head of the order is to let the other go
    // first: its frame answers a poll the other port began to hear while
    // the answer still came in (the master's adapter lagging behind).
    bool AnswerWaitsForItsPoll(int port) const;

    std::array<Port, kPorts> m_ports{};
    std::vector<LineFrame> m_ready;
    uint64_t m_seq = 0;
    uint64_t m_lastUs = 0;  // the time of the last frame out
};

}  // namespace kx::frame
