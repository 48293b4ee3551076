/*
 * Turns the raw bytes of one Modbus frame, RTU or ASCII, into a DecodedFrame, and that into a line
 * of text or a JSON object. DecodeFrame tests the check on the raw bytes, strips the framing,
 * matches a response to the pending poll its caller passes in, fills the fields of the function
 * and sets the outcome last. The match must come before the fields, since a read response carries
 * no address or quantity of its own. A failed check or a short frame doesn't stop the decoding:
 * checkOk, wellFormed and valuesAnnounced tell how far the fields can be relied on. No state is
 * kept between calls.
 */
#include "frame_decode.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <initializer_list>

#include "kestrix.h"
#include "monitor_message.h"

namespace {

// The message proper of a frame, as bytes: device, function, data (no check).
// The longest RTU frame is 256 bytes; longer input decodes as far as this holds.
constexpr size_t kMaxProper = 256;
struct Proper {
    // Left uninitialized: only the first count bytes hold data, so reads go through Reader, which
    // tests against count.
    std::array<uint8_t, kMaxProper> bytes;
    size_t count = 0;
    // Set when the frame held more than kMaxProper bytes; DecodeFrame then refuses wellFormed, as
    // the length tests saw only the part that fitted.
    bool truncated = false;
};

constexpr uint8_t kExceptionBit = 0x80;
constexpr size_t kCrcBytes = 2;
// Device, function and the two CRC bytes.
constexpr size_t kRtuShortest = 4;
// ':' and two characters each for device, function and LRC, then CR and LF: 1 + 6 + 2.
constexpr size_t kAsciiShortest = 9;
constexpr size_t kAsciiLrcFromEnd = 4;  // the LRC pair, CR and LF
constexpr size_t kAsciiFraming = 5;     // ':' and those four
// Offsets into the message proper.
constexpr size_t kFunctionAt = 1;
constexpr size_t kDataAt = 2;

// The functions read and written by range, and the coil-on word.
constexpr uint8_t kReadCoils = 1, kReadDiscreteInputs = 2, kReadHolding = 3, kReadInput = 4;
constexpr uint8_t kWriteCoil = 5, kWriteRegister = 6, kReadExceptionStatus = 7;
constexpr uint8_t kDiagnostics = 8, kCommEventCounter = 11, kCommEventLog = 12;
constexpr uint8_t kWriteCoils = 15, kWriteRegisters = 16, kReportServerId = 17;
constexpr uint8_t kReadFileRecord = 20, kWriteFileRecord = 21, kMaskWrite = 22;
constexpr uint8_t kReadWriteRegisters = 23, kReadFifo = 24, kEncapsulated = 43;
constexpr uint16_t kCoilOn = 0xFF00;
constexpr uint8_t kMeiDeviceIdentification = 14;

// Clears ok at a character that is no hex digit and leaves it alone otherwise, so one flag can
// gather the verdict over a whole frame.
uint8_t HexDigitValue(uint8_t c, bool& ok) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    ok = false;
    return 0;
}

// RTU: the bytes before the CRC. ASCII: the pairs between ':' and the LRC.
// Returns whether the framing itself was sound (the check aside).
bool ProperOf(const uint8_t* bytes, size_t count, int mode, Proper& proper) {
    if (mode == MODE_RTU) {
        // The test comes before the subtraction because count is unsigned: a frame of one byte
        // would otherwise give a huge n.
        const size_t n = count >= kCrcBytes ? count - kCrcBytes : 0;
        proper.count = n < kMaxProper ? n : kMaxProper;
        proper.truncated = n > kMaxProper;
        for (size_t i = 0; i < proper.count; ++i) proper.bytes[i] = bytes[i];
        return count >= kRtuShortest;
    }
    // Leaves proper.count at 0, so every later read through Reader gives 0.
    if (count < kAsciiShortest || bytes[0] != ':') return false;
    const size_t chars = count - kAsciiFraming;
    // An odd number of characters or a wrong line end is noted but decoding goes on, so that a
    // damaged frame still shows what it carries. With an odd count the division below drops the
    // last character.
    bool ok = chars % 2 == 0 && bytes[count - 2] == '\r' && bytes[count - 1] == '\n';
    const size_t n = chars / 2;
    proper.count = n < kMaxProper ? n : kMaxProper;
    proper.truncated = n > kMaxProper;
    for (size_t i = 0; i < proper.count; ++i) {
        const uint8_t hi = HexDigitValue(bytes[1 + 2 * i], ok);
        const uint8_t lo = HexDigitValue(bytes[2 + 2 * i], ok);
        proper.bytes[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return ok;
}

// The same verdict as MonitorMessage::IsValid.
bool CheckHolds(const uint8_t* bytes, size_t count, int mode) {
    // The CRC travels low byte first, unlike the words of the data.
    if (mode == MODE_RTU) {
        if (count < kRtuShortest) return false;
        const uint16_t crc = Crc16(bytes, count - kCrcBytes);
        return bytes[count - 2] == (crc & 0xFFu) && bytes[count - 1] == (crc >> 8);
    }
    if (count < kAsciiShortest || bytes[0] != ':') return false;
    const size_t proper = count - kAsciiFraming;
    uint8_t sum = 0;
    for (size_t i = 0; i < proper; i += 2)
        sum = static_cast<uint8_t>(sum + HexToByte(bytes + 1 + i));
    // The LRC is the two's complement of the byte sum. The request 01 03 00 00 00 01 sums to 5, so
    // the LRC is 0xFB and the frame must carry 'F' and 'B'.
    const unsigned lrc = static_cast<uint8_t>(-sum);
    static const char kUpper[] = "0123456789ABCDEF";
    const uint8_t* sent = bytes + (count - kAsciiLrcFromEnd);
    // Only upper-case digits match here, while HexDigitValue takes both cases for the data. CR and
    // LF aren't looked at: ProperOf judges those, so a frame can hold its check and still be
    // malformed.
    return sent[0] == kUpper[lrc >> 4] && sent[1] == kUpper[lrc & 0xFu];
}

// Reads past the end give 0 instead of failing, so the decoders can fetch fixed fields first and
// judge the length afterwards. A 0 from here may therefore mean "not there"; code that lists
// values must compare with Size() first.
class Reader {
public:
    explicit Reader(const Proper& proper) : m_p(proper) {}
    size_t Size() const { return m_p.count; }
    uint8_t Byte(size_t at) const { return at < m_p.count ? m_p.bytes[at] : 0; }
    // High byte first: 01 02 reads as 258. If only the high byte is there, the low one reads as 0.
    uint16_t Word(size_t at) const { return static_cast<uint16_t>((Byte(at) << 8) | Byte(at + 1)); }

private:
    // A reference, so the Proper must outlive the Reader.
    const Proper& m_p;
};

// Bytes of the message proper from from on; 0 when it ends before.
size_t CarriedFrom(const Reader& r, size_t from) { return r.Size() > from ? r.Size() - from : 0; }

// Values past the end of the frame are not read as zeros: only those carried
// go in, and a shortfall is noted.
void Bits(const Reader& r, size_t from, size_t byteCount, size_t bits, DecodedFrame& f) {
    // The values wanted are limited twice: by the byte count the frame states, then by the bytes
    // it really carries. For 10 coils in 2 stated bytes with only 1 present, n is 10, taken is 8
    // and valuesAnnounced becomes 10. A stated byte count too small for the quantity isn't noted
    // as a shortfall here; the callers' wellFormed tests catch it.
    const size_t available = byteCount * 8;
    const size_t n = bits < available ? bits : available;
    const size_t carried = CarriedFrom(r, from) * 8;
    const size_t taken = n < carried ? n : carried;
    if (taken < n) f.valuesAnnounced = n;
    f.values.reserve(taken);
    for (size_t k = 0; k < taken; ++k)
        f.values.push_back(static_cast<uint16_t>((r.Byte(from + k / 8) >> (k % 8)) & 1u));
}

void Words(const Reader& r, size_t from, size_t count, DecodedFrame& f) {
    // Whole words only: a lone last byte is dropped, since Word would fill its missing half with 0
    // and make up a value.
    const size_t carried = CarriedFrom(r, from) / 2;
    const size_t taken = count < carried ? count : carried;
    if (taken < count) f.valuesAnnounced = count;
    f.values.reserve(taken);
    for (size_t k = 0; k < taken; ++k) f.values.push_back(r.Word(from + 2 * k));
}

// Fixed words at the given offsets, as far as the frame carries them.
void WordsAt(const Reader& r, std::initializer_list<size_t> offsets, DecodedFrame& f) {
    for (const size_t at : offsets) {
        // Stops at the first word that isn't complete, so values keeps the leading words in order
        // and valuesAnnounced gives how many there should have been.
        if (at + 2 > r.Size()) {
            f.valuesAnnounced = offsets.size();
            return;
        }
        f.values.push_back(r.Word(at));
    }
}

void Range(DecodedFrame& f, uint16_t address, uint16_t quantity) {
    f.hasRange = true;
    f.address = address;
    f.quantity = quantity;
}

// A byte count at at, then that many bytes to the end.
bool CountedToEnd(const Reader& r, size_t at) { return r.Size() == at + 1 + r.Byte(at); }

void DecodeRequest(const Reader& r, DecodedFrame& f) {
    const size_t n = r.Size();
    // Read before the switch for all functions; in a frame too short for them they are 0, and the
    // length tests below then deny wellFormed. Lengths in those tests count device and function: 6
    // is these two bytes and two words.
    const uint16_t a = r.Word(kDataAt), q = r.Word(kDataAt + 2);
    switch (f.function) {
        case kReadCoils:
        case kReadDiscreteInputs:
        case kReadHolding:
        case kReadInput:
            Range(f, a, q);
            f.wellFormed = n == 6;
            break;
        case kWriteCoil:
            Range(f, a, 1);
            WordsAt(r, {kDataAt + 2}, f);
            // Replaces the raw word by the coil's state. Any word but kCoilOn shows as 0, and the
            // test below calls the frame malformed unless that word is really 0. The values are
            // empty when the word was cut off.
            if (!f.values.empty()) f.values[0] = q == kCoilOn ? 1 : 0;
            f.wellFormed = n == 6 && (q == kCoilOn || q == 0);
            break;
        case kWriteRegister:
            Range(f, a, 1);
            WordsAt(r, {kDataAt + 2}, f);
            f.wellFormed = n == 6;
            break;
        case kReadExceptionStatus:
        case kCommEventCounter:
        case kCommEventLog:
        case kReportServerId: f.wellFormed = n == 2; break;
        case kDiagnostics:
            f.hasSubFunction = true;
            // The first data word is the sub-function here, not an address, so no range is set.
            f.subFunction = a;
            // The guard keeps n - 4 from wrapping round below 0 in a short frame.
            if (n > 4) Words(r, 4, (n - 4) / 2, f);
            f.wellFormed = n >= 4 && n % 2 == 0;
            break;
        case kWriteCoils: {
            Range(f, a, q);
            const uint8_t bc = r.Byte(6);
            Bits(r, 7, bc, q, f);
            // The stated byte count must reach exactly to the end and fit the quantity, rounded up
            // to whole bytes: 10 coils need (10 + 7) / 8 = 2, so the message is 9 bytes long.
            f.wellFormed = CountedToEnd(r, 6) && bc == (q + 7u) / 8u;
            break;
        }
        case kWriteRegisters: {
            Range(f, a, q);
            const uint8_t bc = r.Byte(6);
            // The smaller of the stated byte count and the quantity decides how many registers are
            // taken, so bytes beyond either aren't shown as values.
            Words(r, 7, bc / 2u < q ? bc / 2u : q, f);
            f.wellFormed = CountedToEnd(r, 6) && bc == 2u * q;
            break;
        }
        case kReadFileRecord:
        case kWriteFileRecord: f.wellFormed = CountedToEnd(r, 2); break;
        case kMaskWrite:
            Range(f, a, 1);
            WordsAt(r, {kDataAt + 2, kDataAt + 4}, f);
            f.wellFormed = n == 8;
            break;
        case kReadWriteRegisters: {
            // address and quantity hold the range to read; the range to write has its own fields,
            // and the values belong to the latter.
            Range(f, a, q);
            f.hasWriteRange = true;
            f.writeAddress = r.Word(6);
            f.writeQuantity = r.Word(8);
            const uint8_t bc = r.Byte(10);
            Words(r, 11, bc / 2u < f.writeQuantity ? bc / 2u : f.writeQuantity, f);
            f.wellFormed = CountedToEnd(r, 10) && bc == 2u * f.writeQuantity;
            break;
        }
        case kReadFifo:
            // The request names just a pointer address. The quantity of 0 stands for none, and
            // DecodedText leaves it out.
            Range(f, a, 0);
            f.wellFormed = n == 4;
            break;
        case kEncapsulated:
            f.hasSubFunction = true;
            f.subFunction = r.Byte(kDataAt);
            f.wellFormed = n >= 3;
            break;
        default: break;
    }
}

void DecodeResponse(const Reader& r, DecodedFrame& f, const PendingPoll* poll) {
    const size_t n = r.Size();
    const uint8_t bc = r.Byte(kDataAt);
    // A read answers the range its poll asked for.
    const bool fromPoll = f.hasPoll && poll != nullptr;
    switch (f.function) {
        case kReadCoils:
        case kReadDiscreteInputs:
            if (fromPoll) Range(f, poll->address, poll->quantity);
            // The poll's quantity tells how many bits count. For 10 coils in 2 bytes, 10 values
            // are taken and the 6 padding bits dropped; without a poll all 16 are listed, as the
            // response alone can't tell padding from data.
            Bits(r, 3, bc, fromPoll ? poll->quantity : bc * 8u, f);
            f.wellFormed = CountedToEnd(r, 2) && (!fromPoll || bc == (poll->quantity + 7u) / 8u);
            break;
        case kReadHolding:
        case kReadInput:
        case kReadWriteRegisters:
            if (fromPoll) Range(f, poll->address, poll->quantity);
            // Takes the registers the response states, not those the poll asked for; a difference
            // between the two shows as malformed.
            Words(r, 3, bc / 2u, f);
            f.wellFormed =
                CountedToEnd(r, 2) && bc % 2 == 0 && (!fromPoll || bc == 2u * poll->quantity);
            break;
        case kWriteCoil:
        case kWriteRegister:
        case kMaskWrite:
        // These responses have the layout of their requests, the single writes and the mask write
        // being plain echoes, so the request decoder serves for both.
        case kDiagnostics: DecodeRequest(r, f); break;
        case kReadExceptionStatus:
            // The eight status bits stay together as one value of 0 to 255.
            if (n > kDataAt)
                f.values.push_back(r.Byte(kDataAt));
            else
                f.valuesAnnounced = 1;
            f.wellFormed = n == 3;
            break;
        case kCommEventCounter:
            WordsAt(r, {kDataAt, kDataAt + 2}, f);
            f.wellFormed = n == 6;
            break;
        case kCommEventLog:
            // Status, event count and message count follow the byte count and take 6 bytes, hence
            // the least bc of 6. The event bytes after them aren't put into values.
            WordsAt(r, {3, 5, 7}, f);
            f.wellFormed = CountedToEnd(r, 2) && bc >= 6;
            break;
        case kWriteCoils:
        case kWriteRegisters:
            // The response confirms only the address and quantity; the values written aren't sent
            // back.
            Range(f, r.Word(kDataAt), r.Word(kDataAt + 2));
            f.wellFormed = n == 6;
            break;
        case kReportServerId:
        case kReadFileRecord:
        case kWriteFileRecord: f.wellFormed = CountedToEnd(r, 2); break;
        case kReadFifo: {
            const uint16_t byteCount = r.Word(kDataAt), fifoCount = r.Word(kDataAt + 2);
            if (fromPoll) Range(f, poll->address, 0);
            Words(r, 6, fifoCount, f);
            // Byte count and FIFO count are both words, and the byte count takes in the FIFO
            // count's 2 bytes. For 2 registers it is 2 + 4 = 6, and the message 4 + 6 = 10 bytes
            // long.
            f.wellFormed = n == 4u + byteCount && byteCount == 2u + 2u * fifoCount;
            break;
        }
        case kEncapsulated:
            f.hasSubFunction = true;
            f.subFunction = r.Byte(kDataAt);
            f.wellFormed = n >= 3;
            break;
        default: break;
    }
}

void AppendNumber(std::string& out, uint64_t value) {
    // The largest 64-bit value has 20 digits. to_chars writes no terminating zero, so the length
    // comes from the end pointer it returns.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<size_t>(end - digits));
}

void AppendRange(std::string& out, const char* label, uint16_t address, uint16_t quantity,
                 bool withQuantity) {
    out += label;
    AppendNumber(out, address);
    out += " (point ";
    // The point is the address counted from 1. The sum is made in unsigned, so address 65535 gives
    // point 65536 and doesn't wrap to 0.
    AppendNumber(out, address + 1u);
    out += ')';
    if (withQuantity) {
        out += ", quantity ";
        AppendNumber(out, quantity);
    }
}

// The decoded text shows this many values; the JSON has them all.
constexpr size_t kTextValues = 32;

// ,"<prefix>address":A,"<prefix>point":A+1,"<prefix>quantity":Q
void AppendRange(std::string& out, std::string_view prefix, uint16_t address, uint16_t quantity) {
    // The prefix keeps the keys of two ranges in one object apart: "" gives address, "write_"
    // gives write_address.
    out += ",\"";
    out += prefix;
    out += "address\":";
    AppendNumber(out, address);
    out += ",\"";
    out += prefix;
    out += "point\":";
    AppendNumber(out, address + 1u);
    out += ",\"";
    out += prefix;
    out += "quantity\":";
    AppendNumber(out, quantity);
}

}  // namespace

// Adds text as a quoted JSON string. Bytes from 0x80 up go through unchanged, so the result is
// valid JSON only if text is UTF-8.
void AppendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

// Adds a quoted UTC time such as "2000-01-02T03:04:05.007Z". The opening quote comes from the
// first format and the closing one from the second. milliseconds must be 0 to 999 for the fraction
// to have three digits.
void AppendJsonTime(std::string& out, int64_t seconds, int milliseconds) {
    const auto whole = static_cast<time_t>(seconds);
    struct tm utc {};
    gmtime_r(&whole, &utc);
    char stamp[48];
    std::strftime(stamp, sizeof stamp, "\"%Y-%m-%dT%H:%M:%S", &utc);
    out += stamp;
    std::snprintf(stamp, sizeof stamp, ".%03dZ\"", milliseconds);
    out += stamp;
}

// Empty for a function not listed, which DecodeFrame takes as unknown and so not well formed. A
// function added here needs its cases in DecodeRequest and DecodeResponse too, or its frames
// aren't judged there.
std::string_view FunctionName(uint8_t function) {
    switch (function) {
        case kReadCoils: return "Read Coils";
        case kReadDiscreteInputs: return "Read Discrete Inputs";
        case kReadHolding: return "Read Holding Registers";
        case kReadInput: return "Read Input Registers";
        case kWriteCoil: return "Write Single Coil";
        case kWriteRegister: return "Write Single Register";
        case kReadExceptionStatus: return "Read Exception Status";
        case kDiagnostics: return "Diagnostics";
        case kCommEventCounter: return "Get Comm Event Counter";
        case kCommEventLog: return "Get Comm Event Log";
        case kWriteCoils: return "Write Multiple Coils";
        case kWriteRegisters: return "Write Multiple Registers";
        case kReportServerId: return "Report Server ID";
        case kReadFileRecord: return "Read File Record";
        case kWriteFileRecord: return "Write File Record";
        case kMaskWrite: return "Mask Write Register";
        case kReadWriteRegisters: return "Read/Write Multiple Registers";
        case kReadFifo: return "Read FIFO Queue";
        case kEncapsulated: return "Encapsulated Interface Transport";
        default: return "";
    }
}

// Empty for a code not listed: DecodedText then writes "(unknown code)" and FrameJson null.
std::string_view ExceptionName(uint8_t code) {
    switch (code) {
        case 1: return "Illegal Function";
        case 2: return "Illegal Data Address";
        case 3: return "Illegal Data Value";
        case 4: return "Server Device Failure";
        case 5: return "Acknowledge";
        case 6: return "Server Device Busy";
        case 8: return "Memory Parity Error";
        case 10: return "Gateway Path Unavailable";
        case 11: return "Gateway Target Device Failed to Respond";
        default: return "";
    }
}

// These words are the values of "outcome" in FrameJson's output, so changing one changes what
// readers of the JSON must match. Without a default case, a compiler can warn when an outcome is
// added and not named here.
std::string_view OutcomeName(TransactionOutcome outcome) {
    switch (outcome) {
        case TransactionOutcome::None: return "none";
        case TransactionOutcome::Pending: return "pending";
        case TransactionOutcome::Answered: return "answered";
        case TransactionOutcome::Exception: return "exception";
        case TransactionOutcome::NoAnswer: return "no answer";
        case TransactionOutcome::CheckError: return "check error";
    }
    return "";
}

std::optional<uint32_t> ResponseTimeMs(uint32_t pollTick, uint32_t responseTick) {
    // Unsigned subtraction stays right when the tick counter wraps: a poll at 0xFFFFFFF0 and a
    // response at 0x10 give 32 ms. A response stamped 1 ms before its poll gives 0xFFFFFFFF, which
    // the test below turns away.
    const uint32_t ms = responseTick - pollTick;
    // No answer takes 2^31 ms (24 days); past that the stamps ran backwards.
    if (ms > static_cast<uint32_t>(INT32_MAX)) return std::nullopt;
    return ms;
}

bool AnswerTooLate(uint32_t responseMs, uint32_t answerTimeoutMs) {
    // A time-out of 0 switches the test off. With 1000, an answer at 1000 ms is still in time and
    // one at 1001 ms is late.
    return answerTimeoutMs != 0 && responseMs > answerTimeoutMs;
}

DecodedFrame DecodeFrame(const uint8_t* bytes, size_t count, int mode, FrameSide side,
                         const PendingPoll* poll, uint32_t tick, uint32_t answerTimeoutMs) {
    DecodedFrame f;
    f.side = side;
    f.tick = tick;
    f.isResponse = side == FrameSide::Slave;
    // A null pointer is treated as an empty frame, which fails its check and reads as zeros.
    if (bytes == nullptr) count = 0;
    f.checkOk = count > 0 && CheckHolds(bytes, count, mode);
    Proper proper;
    const bool framed = count > 0 && ProperOf(bytes, count, mode, proper);
    const Reader r(proper);
    f.device = r.Byte(0);
    const uint8_t raw = r.Byte(kFunctionAt);
    // An exception response sets the top bit of the function: 0x83 is an exception to function 3.
    // Without the bit it can be named, and matched to its poll, like a normal response.
    f.function = static_cast<uint8_t>(raw & ~kExceptionBit);
    f.functionName = FunctionName(f.function);
    f.knownFunction = !f.functionName.empty();
    // The size test keeps an empty frame, whose device also reads as 0, from passing as a
    // broadcast.
    f.broadcast = side == FrameSide::Master && f.device == 0 && r.Size() > 0;

    // Only a response whose check holds may match, since a damaged one could name the wrong device
    // or function. This must precede DecodeResponse, which reads hasPoll to decide whether to use
    // the poll's range.
    if (f.isResponse && f.checkOk && poll != nullptr && poll->active && poll->device == f.device &&
        poll->function == f.function) {
        f.hasPoll = true;
        // When the ticks give no sound time the match still stands; the response then can't be
        // found late and counts as answered or as an exception.
        if (const std::optional<uint32_t> ms = ResponseTimeMs(poll->tick, tick)) {
            f.hasResponseTime = true;
            f.responseTimeMs = *ms;
        }
    }
    if (f.isResponse && (raw & kExceptionBit) != 0) {
        f.isException = true;
        f.exceptionCode = r.Byte(kDataAt);
        f.exceptionName = ExceptionName(f.exceptionCode);
        // Device, function and exception code.
        f.wellFormed = r.Size() == 3;
    } else if (f.isResponse) {
        DecodeResponse(r, f, poll);
    } else {
        DecodeRequest(r, f);
    }
    // The decoders judged only the length and the counts. Framing, truncation and an unknown
    // function are added here; the check isn't, so a frame can be well formed and still fail it.
    f.wellFormed = f.wellFormed && framed && !proper.truncated && f.knownFunction;

    // The check comes first, as the other outcomes rest on bytes that must be right. A response
    // without a matching poll passes through all the branches and keeps the outcome it was
    // initialized with.
    if (!f.checkOk) {
        f.outcome = TransactionOutcome::CheckError;
    } else if (!f.isResponse) {
        f.outcome = f.broadcast ? TransactionOutcome::None : TransactionOutcome::Pending;
    } else if (f.hasPoll) {
        // A late response, exception or not, counts as no answer, but keeps hasPoll and its time,
        // so the text can show both.
        if (f.hasResponseTime && AnswerTooLate(f.responseTimeMs, answerTimeoutMs))
            f.outcome = TransactionOutcome::NoAnswer;
        else
            f.outcome =
                f.isException ? TransactionOutcome::Exception : TransactionOutcome::Answered;
    }
    return f;
}

// Late, unmatched and malformed frames aren't faults in this sense.
bool DecodedIsFault(const DecodedFrame& frame) { return !frame.checkOk || frame.isException; }

// Builds one line, such as "dev 1 Read Holding Registers (3): address 0 (point 1), quantity 2". A
// failed check is put in front, because everything after it may then be wrong.
std::string DecodedText(const DecodedFrame& f) {
    std::string out;
    out.reserve(96);
    if (!f.checkOk) out += "check failed: ";
    if (f.broadcast) {
        out += "broadcast ";
    } else {
        out += "dev ";
        AppendNumber(out, f.device);
        out += ' ';
    }
    if (f.knownFunction) {
        out += f.functionName;
        out += " (";
        AppendNumber(out, f.function);
        out += ')';
    } else {
        char name[24];
        std::snprintf(name, sizeof name, "function 0x%02X", f.function);
        out += name;
    }
    if (f.isResponse) out += f.isException ? " exception" : " response";
    if (f.isException) {
        out += ": ";
        AppendNumber(out, f.exceptionCode);
        out += ' ';
        out += f.exceptionName.empty() ? std::string_view("(unknown code)") : f.exceptionName;
    } else {
        // The first part that is present follows the colon and later ones a comma; each part that
        // writes itself moves sep on.
        const char* sep = ": ";
        if (f.hasSubFunction) {
            out += sep;
            out += f.function == kEncapsulated ? "MEI type " : "sub-function ";
            AppendNumber(out, f.subFunction);
            if (f.function == kEncapsulated && f.subFunction == kMeiDeviceIdentification)
                out += " Read Device Identification";
            sep = ", ";
        }
        if (f.hasRange) {
            out += sep;
            // A quantity of 1 is left out for writes, where it adds nothing, but the reads,
            // functions 1 to 4, show it always.
            const bool quantity = f.function != kReadFifo && f.quantity != 1;
            AppendRange(out, "address ", f.address, f.quantity, quantity || f.function <= 4);
            sep = ", ";
        }
        // A write range is set only along with a range, so sep is already a comma here and needs
        // no change after.
        if (f.hasWriteRange) {
            out += sep;
            AppendRange(out, "write address ", f.writeAddress, f.writeQuantity, true);
        }
        // Entered with no values too, when some were announced: the text then reads "values (cut
        // short: 0 of 2)".
        if (!f.values.empty() || f.valuesAnnounced != 0) {
            out += sep;
            out += f.function == kMaskWrite ? "AND/OR" : "values";
            const size_t shown = f.values.size() < kTextValues ? f.values.size() : kTextValues;
            for (size_t i = 0; i < shown; ++i) {
                out += ' ';
                AppendNumber(out, f.values[i]);
            }
            // For 125 registers the first 32 are listed, then " ... (125 in all)".
            if (shown < f.values.size()) {
                out += " ... (";
                AppendNumber(out, f.values.size());
                out += " in all)";
            }
            if (f.valuesAnnounced != 0) {
                out += " (cut short: ";
                AppendNumber(out, f.values.size());
                out += " of ";
                AppendNumber(out, f.valuesAnnounced);
                out += ')';
            }
        }
    }
    if (f.hasResponseTime) {
        out += ", ";
        AppendNumber(out, f.responseTimeMs);
        out += " ms";
    }
    if (f.outcome == TransactionOutcome::NoAnswer) out += ", after the answer time-out";
    // Both remarks need a check that held, since a failed one already explains them. An unknown
    // function isn't called malformed, as its layout wasn't judged.
    if (f.checkOk && f.isResponse && !f.hasPoll) out += ", no matching poll";
    if (f.checkOk && !f.wellFormed && f.knownFunction) out += ", malformed";
    return out;
}

// Writes one JSON object without a line end. Time, tick and raw bytes come from message and the
// rest from f, so f must be the decoding of that same message. Fields that don't apply are left
// out, except name and exception_name, which become null when unknown.
std::string FrameJson(const DecodedFrame& f, const MonitorMessage& message) {
    std::string out;
    // An estimate to save reallocations: two hex digits for each raw byte, and up to five digits
    // and a comma for each value.
    out.reserve(256 + 2 * static_cast<size_t>(message.m_byteCount) + 6 * f.values.size());
    out += "{\"time\":";
    AppendJsonTime(out, message.m_time, message.m_milliseconds);
    out += ",\"tick\":";
    AppendNumber(out, message.m_tickTime);
    out += ",\"side\":";
    out += f.side == FrameSide::Master ? "\"master\"" : "\"slave\"";
    out += ",\"check\":";
    out += f.checkOk ? "true" : "false";
    out += ",\"well_formed\":";
    out += f.wellFormed ? "true" : "false";
    out += ",\"device\":";
    AppendNumber(out, f.device);
    out += ",\"broadcast\":";
    out += f.broadcast ? "true" : "false";
    out += ",\"function\":";
    AppendNumber(out, f.function);
    out += ",\"name\":";
    if (f.knownFunction)
        AppendJsonString(out, f.functionName);
    else
        out += "null";
    out += ",\"response\":";
    out += f.isResponse ? "true" : "false";
    if (f.isException) {
        out += ",\"exception\":";
        AppendNumber(out, f.exceptionCode);
        out += ",\"exception_name\":";
        if (f.exceptionName.empty())
            out += "null";
        else
            AppendJsonString(out, f.exceptionName);
    }
    if (f.hasSubFunction) {
        out += ",\"sub_function\":";
        AppendNumber(out, f.subFunction);
    }
    // Unlike the text, this writes the quantity in every case, so a FIFO read shows 0.
    if (f.hasRange) AppendRange(out, "", f.address, f.quantity);
    if (f.hasWriteRange) AppendRange(out, "write_", f.writeAddress, f.writeQuantity);
    // No empty array is written: values_announced without values means that none of them arrived.
    if (!f.values.empty()) {
        out += ",\"values\":[";
        for (size_t i = 0; i < f.values.size(); ++i) {
            if (i != 0) out += ',';
            AppendNumber(out, f.values[i]);
        }
        out += ']';
    }
    if (f.valuesAnnounced != 0) {
        out += ",\"values_announced\":";  // the values array holds fewer: cut short
        AppendNumber(out, f.valuesAnnounced);
    }
    if (f.hasResponseTime) {
        out += ",\"response_ms\":";
        AppendNumber(out, f.responseTimeMs);
    }
    out += ",\"outcome\":";
    AppendJsonString(out, OutcomeName(f.outcome));
    out += ",\"raw\":\"";
    static const char kHex[] = "0123456789abcdef";
    // Takes the whole message, framing and check included, beyond kMaxProper too. In ASCII mode
    // these are the characters as sent, so ':' appears as 3a.
    for (int32_t i = 0; i < message.m_byteCount; ++i) {
        out += kHex[message.m_bytes[i] >> 4];
        out += kHex[message.m_bytes[i] & 0xFu];
    }
    out += "\"}";
    return out;
}
