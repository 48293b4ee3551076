// Decoding of one captured Modbus frame into its fields, and the texts made
// of them. Pure: bytes and plain values in, a plain value out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class MonitorMessage;

enum class FrameSide : uint8_t { Master, Slave };

// How a frame's transaction ended, as far as it is known when the frame is seen.
enum class TransactionOutcome : uint8_t {
    None,        // not part of a transaction (a broadcast, a stray slave frame)
    Pending,     // a poll waiting for its answer
    Answered,    // a normal response to the pending poll
    Exception,   // an exception response to the pending poll
    NoAnswer,    // a response that came after the answer time-out
    CheckError,  // the frame failed its CRC or LRC
};

// The poll a slave frame may answer, as the engine holds it.
struct PendingPoll {
    bool active = false;
    uint8_t device = 0;
    uint8_t function = 0;
    uint16_t address = 0;   // Modbus address, 0-based
    uint16_t quantity = 0;  // of a read (1-4, 23) or of a write (15, 16)
    uint32_t tick = 0;      // capture tick of the poll, milliseconds
};

struct DecodedFrame {
    FrameSide side = FrameSide::Master;
    bool checkOk = false;
    bool wellFormed = false;  // the length fits the function (and its byte count)
    uint8_t device = 0;
    bool broadcast = false;  // device 0 on the master side
    uint8_t function = 0;    // without the exception bit
    bool knownFunction = false;
    std::string_view functionName;  // "" when unknown
    bool isException = false;
    uint8_t exceptionCode = 0;
    std::string_view exceptionName;  // "" when not an exception or an unknown code
    bool hasSubFunction = false;     // diagnostics (8) and MEI type (43)
    uint16_t subFunction = 0;
    // The first range: what a poll reads or writes, or what a response
    // answers (taken from its poll for a read).
    bool hasRange = false;
    uint16_t address = 0;  // 0-based; the point is address + 1
    uint16_t quantity = 0;
    // Function 23's write range beside its read range.
    bool hasWriteRange = false;
    uint16_t writeAddress = 0;
    uint16_t writeQuantity = 0;
    // Registers, or 0/1 per bit, of a read response or a write; for 22 the
    // AND and OR masks; for 7, 11 and 24 responses the words they carry.
    std::vector<uint16_t> values;
    // A frame cut short carries fewer values than its byte count (or poll)
    // announced: values holds only those carried, and this the number
    // announced; 0 when every announced value is there.
    size_t valuesAnnounced = 0;
    bool isResponse = false;       // slave side
    bool hasPoll = false;          // a response matched to the pending poll
    bool hasResponseTime = false;  // matched, and not stamped before its poll
    uint32_t responseTimeMs = 0;
    TransactionOutcome outcome = TransactionOutcome::None;
    uint32_t tick = 0;  // capture tick of the frame
};

// Function and exception names; "" when the code is not a standard one.
std::string_view FunctionName(uint8_t function);
std::string_view ExceptionName(uint8_t code);
std::string_view OutcomeName(TransactionOutcome outcome);

// Milliseconds from a poll's tick to its response's, across the tick
// counter's wrap. None when the response is stamped before its poll: a
// difference that runs backwards (read as signed 32 bits) is no time at all.
std::optional<uint32_t> ResponseTimeMs(uint32_t pollTick, uint32_t responseTick);
// The one no-answer rule: an answer after more than answerTimeoutMs (0: no
// limit) counts as no answer, and is not timed.
bool AnswerTooLate(uint32_t responseMs, uint32_t answerTimeoutMs);

// Decodes a frame of count bytes as received (RTU: with its CRC; ASCII: the
// characters from ':' to LF) under mode (MODE_RTU or MODE_ASCII). poll: the
// pending poll a slave frame is matched against (null or inactive: none);
// answerTimeoutMs: a matched response later than this is a NoAnswer
// (0: no limit); one stamped before its poll is matched but has no time.
// Never reads past count; a short or odd frame decodes as far as it goes,
// with wellFormed false.
DecodedFrame DecodeFrame(const uint8_t* bytes, size_t count, int mode, FrameSide side,
                         const PendingPoll* poll, uint32_t tick, uint32_t answerTimeoutMs = 0);

// The one-line decoded text, no newline: the window's decoded column and
// the headless --decode line.
std::string DecodedText(const DecodedFrame& frame);

// A failed check or an exception: shown with a marker.
bool DecodedIsFault(const DecodedFrame& frame);

// text as a JSON string, in quotes: quote, backslash and control characters escaped.
void AppendJsonString(std::string& out, std::string_view text);

// "2026-12-19T08:30:00.123Z", in quotes: UTC calendar time with milliseconds.
void AppendJsonTime(std::string& out, int64_t seconds, int milliseconds);

// One JSON object, no newline: the decoded fields, the raw bytes in hex and
// the times (UTC calendar time with milliseconds, and the capture tick).
std::string FrameJson(const DecodedFrame& frame, const MonitorMessage& message);
