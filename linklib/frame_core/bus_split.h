// One port on an RS-485 bus hears polls and responses alike: telling them
// apart and cutting apart what one silence gathered. Pure functions over the
// captured bytes and the poll left waiting, with no I/O or clock.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kestrix.h"

namespace kx::frame {

enum class Side : uint8_t { Master, Slave };

// The last poll heard, for as long as its response may still come.
struct PendingPoll {
    bool waiting = false;
    uint8_t device = 0;
    uint8_t function = 0;
    bool quantityKnown = false;  // false after a damaged poll
    uint16_t quantity = 0;       // functions 1 to 4: points asked for
};

// One frame cut out of the gathered bytes.
struct BusPart {
    int32_t offset = 0;
    int32_t length = 0;
    Side side = Side::Master;
    bool valid = false;  // its check holds
};

// Modbus's CRC-16 over bytes: 0 over a frame that ends in its own CRC.
uint16_t Crc16(std::span<const uint8_t> bytes);

// The side of one whole frame (device, function and data, without its
// check), given the poll waiting, which it updates: after a poll, the same
// device with the same function (or its exception form) and a response's
// length is the response; anything else is a poll, and a broadcast poll
// (device 0) leaves none waiting.
Side ClassifyBody(std::span<const uint8_t> body, PendingPoll& pending);

// RTU: cuts the bytes one silence gathered into frames where the lengths
// Modbus gives (a request's from its function and byte count, a response's
// from the waiting poll, its byte count or the exception form) and the CRC
// agree. Bytes with a good CRC as a whole are one frame. What cannot be cut
// (damaged) stays one part with valid false, on the side it most likely came
// from: the slave's while a poll is waiting, else the master's. The parts
// cover every byte in order; none for no bytes.
std::vector<BusPart> SplitRtu(std::span<const uint8_t> bytes, PendingPoll& pending);

// True when SplitRtu would cut the bytes into whole frames only, none of
// them damaged (nothing is changed: the poll is a copy).
bool SplitsWhole(std::span<const uint8_t> bytes, PendingPoll pending);

// The length of the whole frame with a good CRC that starts the bytes, by
// the lengths SplitRtu cuts at; 0 when none does.
int32_t WholeFrameAt(std::span<const uint8_t> bytes, const PendingPoll& pending);

// True when bytes that are no whole frame may still become one: too few
// to tell the length yet, or fewer than the length that Modbus gives them
// (as a request, as the answer to the waiting poll, or as an answer to any).
bool AwaitsMore(std::span<const uint8_t> bytes, const PendingPoll& pending);

// True when an RTU or ASCII frame's head (device and function) is the
// answer to a poll's head, exception forms included.
bool AnswersHead(std::span<const uint8_t> pollHead, std::span<const uint8_t> answerHead);

// ASCII: one frame from ':' to its line feed, never cut. Its side as
// ClassifyBody gives it when the hex and LRC hold; a damaged line goes to
// the likely side as in SplitRtu.
BusPart ClassifyAsciiLine(std::span<const uint8_t> line, PendingPoll& pending);

// Microseconds one character takes on the line: start bit, data bits,
// parity bit and stop bits (one and a half counted as such).
uint32_t CharTimeUs(const SerialSettings& settings);

// The silence that ends a frame on a bus whose driver hands bytes on as
// they come: Modbus's own 3.5 characters, never under 1.75 ms.
uint32_t BusSilenceUs(uint32_t charTimeUs);

// The first-byte time of a part: the frame's tick plus the bytes before it
// at the line's character time.
uint32_t PartTime(uint32_t frameTime, int32_t offset, uint32_t charTimeUs);

// One read of a frame's bytes: the count gathered after it, and its tick.
struct ReadMark {
    int32_t end = 0;
    uint32_t tick = 0;
};

// PartTime, or later where the reads show the part's first byte came later:
// the tick of the read that brought it, less the bytes that read brought
// behind it. A turnaround within the silence so still shows.
uint32_t PartTime(uint32_t frameTime, int32_t offset, uint32_t charTimeUs,
                  std::span<const ReadMark> reads);

}  // namespace kx::frame
