/*
 * Writes Modbus frames as pcapng and reads them back from pcapng or classic pcap. For writing,
 * FileHeader comes first and AppendFrame then adds one packet per frame, both as plain bytes in a
 * vector. For reading, CaptureReader draws bytes from a source function into m_block; Next tells
 * the format on its first call, then takes packet after packet until TakePayload yields a frame.
 * Once an end is set, Next keeps returning false. The writer's names, descriptions and escaped
 * comments are parsed again by the reader, so both sides must change together.
 */
#include "pcapng.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "monitor_message.h"

namespace capture {

namespace {

// Reads the same in both byte orders, so a section can be recognized before its byte order is
// known.
constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 1;
constexpr uint32_t kEnhancedPacket = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;

constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptComment = 1;
constexpr uint16_t kShbUserAppl = 4;
constexpr uint16_t kIfName = 2;
constexpr uint16_t kIfDescription = 3;
constexpr uint16_t kIfTsresol = 9;
constexpr uint16_t kIfTsoffset = 14;
constexpr uint16_t kEpbFlags = 2;

// Exported-PDU tags: big-endian type and length, then the value.
constexpr uint16_t kExpTagEnd = 0;
constexpr uint16_t kExpTagDissectorName = 12;

// The 252 header for each dissector: the name NUL-padded to a multiple of
// four, the padding counted in the tag's length (readers that skip exactly
// the length then land on the next tag).
constexpr uint8_t kMbrtuHeader[] = {0, 12, 0, 8, 'm', 'b', 'r', 't', 'u', 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kDataHeader[] = {0, 12, 0, 4, 'd', 'a', 't', 'a', 0, 0, 0, 0};

// ASCII spends two characters on each byte, so half a frame buffer holds whatever a full one
// decodes to.
constexpr size_t kMaxAsciiBinary = FRAME_BUFFER_SIZE / 2;

// 5 becomes 8; 0 and 8 stay as they are.
size_t Pad4(size_t n) { return (n + 3) & ~size_t{3}; }

// Low byte first whatever the host, matching the byte-order magic that SectionHeaderBlock writes
// through Put32.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Accepts a null pointer with n 0, as the end option passes, and then adds nothing.
void PutPadded(std::vector<uint8_t>& out, const uint8_t* bytes, size_t n) {
    out.insert(out.end(), bytes, bytes + n);
    out.resize(out.size() + (Pad4(n) - n), 0);
}

// The length field holds n without the padding; a reader rounds it up itself to find the next
// option.
void PutOption(std::vector<uint8_t>& out, uint16_t code, const void* value, size_t n) {
    Put16(out, code);
    Put16(out, static_cast<uint16_t>(n));
    PutPadded(out, static_cast<const uint8_t*>(value), n);
}

// 0xFFFC is the largest multiple of four that 16 bits hold, so a text cut there needs no padding.
void PutStringOption(std::vector<uint8_t>& out, uint16_t code, std::string_view text) {
    // An option's length is 16 bits: longer texts are cut.
    PutOption(out, code, text.data(), text.size() < 0xFFFC ? text.size() : 0xFFFC);
}

// Begins a block; EndBlock fills in both lengths.
size_t BeginBlock(std::vector<uint8_t>& out, uint32_t type) {
    // An offset and not a pointer, because out may move in memory while the block grows.
    const size_t start = out.size();
    Put32(out, type);
    Put32(out, 0);
    return start;
}

// The body must already be padded to four bytes. The length covers the whole block, including the
// trailing copy written here (the + 4): an empty body gives 12.
void EndBlock(std::vector<uint8_t>& out, size_t start) {
    const uint32_t length = static_cast<uint32_t>(out.size() - start + 4);
    Put32(out, length);
    for (int i = 0; i < 4; ++i) out[start + 4 + i] = static_cast<uint8_t>(length >> (8 * i));
}

int HexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// DecodeAscii into a fixed buffer; the count of address and PDU bytes, 0 when it does not decode.
size_t DecodeAsciiInto(std::span<const uint8_t> chars, uint8_t* out, size_t capacity) {
    const size_t n = chars.size();
    // The shortest frame is the colon, two digits each for address, function and LRC, then CR LF:
    // 9 characters. A success therefore yields at least 2 bytes, and 0 is free to mean failure.
    if (n < 9 || chars[0] != ':' || chars[n - 2] != '\r' || chars[n - 1] != '\n') return 0;
    const size_t digits = n - 3;
    // One byte beyond capacity is allowed because the LRC is checked but not stored: 17 characters
    // are 14 digits, 7 bytes, 6 of them kept.
    if (digits % 2 != 0 || digits / 2 > capacity + 1) return 0;
    uint8_t sum = 0;
    size_t count = 0;
    // i stands on the high digit of each pair. With 9 characters it takes 1, 3 and 5, and at 5 the
    // test i + 3 < n - 1 fails, which marks the LRC.
    for (size_t i = 1; i + 1 < n - 1; i += 2) {
        const int high = HexValue(chars[i]), low = HexValue(chars[i + 1]);
        if (high < 0 || low < 0) return 0;
        // The LRC is the two's complement of the byte sum: 01 and 03 add up to 04, so FC must
        // follow. A mismatch returns 0 but leaves the bytes already decoded in out, so callers go
        // by the count.
        const uint8_t byte = static_cast<uint8_t>(high << 4 | low);
        if (i + 3 < n - 1) {  // not the LRC
            out[count++] = byte;
            sum = static_cast<uint8_t>(sum + byte);
        } else if (static_cast<uint8_t>(-sum) != byte) {
            return 0;
        }
    }
    return count;
}

const char* ParityText(uint8_t parity) {
    switch (parity) {
        case 0: return "no parity";
        case 1: return "odd parity";
        case 2: return "even parity";
        case 3: return "mark parity";
        case 4: return "space parity";
        default: return "unknown parity";
    }
}

// The code is not the number of stop bits: 1 means one and a half.
const char* StopText(uint8_t stopBits) {
    switch (stopBits) {
        case 0: return "1 stop bit";
        case 1: return "1.5 stop bits";
        case 2: return "2 stop bits";
        default: return "unknown stop bits";
    }
}

// Changes A to Z alone, independent of the locale.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Finds word only where it stands alone, so the "rtu" inside "virtual" does not count while
// "modbus rtu," does. The text must be in lower case already. After a rejected hit the search goes
// on one character later.
bool HasWord(const std::string& lower, std::string_view word) {
    const auto letter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    };
    for (size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
        const size_t end = at + word.size();
        if ((at == 0 || !letter(lower[at - 1])) && (end == lower.size() || !letter(lower[end])))
            return true;
    }
    return false;
}

// Matches parts of words, so "(slaves)" as TapName writes it is found by "slave". A name holding
// both words counts as the master's.
Side SideFromName(std::string_view name) {
    const std::string lower = Lower(name);
    if (lower.find("master") != std::string::npos) return Side::Master;
    if (lower.find("slave") != std::string::npos) return Side::Slaves;
    return Side::Unknown;
}

// In ASCII the address and function are the hex digits at positions 1 to 4; position 0 is taken to
// be the colon without a check. On false, unit and function keep what the caller put there.
bool UnitAndFunction(std::span<const uint8_t> bytes, bool ascii, uint8_t& unit, uint8_t& function) {
    if (ascii) {
        if (bytes.size() < 5) return false;
        const int u1 = HexValue(bytes[1]), u2 = HexValue(bytes[2]);
        const int f1 = HexValue(bytes[3]), f2 = HexValue(bytes[4]);
        if (u1 < 0 || u2 < 0 || f1 < 0 || f2 < 0) return false;
        unit = static_cast<uint8_t>(u1 << 4 | u2);
        function = static_cast<uint8_t>(f1 << 4 | f2);
        return true;
    }
    if (bytes.size() < 2) return false;
    unit = bytes[0];
    function = bytes[1];
    return true;
}

// units ticks at unitsPerSecond after offsetSeconds, as microseconds since
// 1970; false when that lies beyond what int64 microseconds hold.
bool ToMicroseconds(uint64_t units, int64_t unitsPerSecond, int64_t offsetSeconds, int64_t& us) {
    // Whole seconds are split off first, so that only the rest below one second is multiplied and
    // large counts do not overflow. unitsPerSecond must be positive.
    const uint64_t per = static_cast<uint64_t>(unitsPerSecond);
    const uint64_t seconds = units / per, rest = units % per;
    uint64_t restUs;
    // Units of a microsecond or finer by a whole factor just divide: for nanoseconds, rest / 1000.
    // Other rates multiply first, in integers up to 2^44 per second and in long double above that.
    if (per % 1'000'000u == 0)
        restUs = rest / (per / 1'000'000u);
    else if (per <= (uint64_t{1} << 44))  // rest * 10^6 stays below 2^64
        restUs = rest * 1'000'000u / per;
    else
        restUs = static_cast<uint64_t>(static_cast<long double>(rest) * 1e6L /
                                       static_cast<long double>(per));
    int64_t whole = 0;
    // Checked before the cast, since a count of seconds above INT64_MAX would turn negative.
    if (seconds > static_cast<uint64_t>(INT64_MAX) ||
        __builtin_add_overflow(static_cast<int64_t>(seconds), offsetSeconds, &whole))
        return false;
    auto part = static_cast<int64_t>(restUs);
    // Before 1970 the second is taken one up and the part counted back from
    // it, so that the earliest representable microseconds still fit.
    if (whole < 0 && part > 0) {
        // For example -3 s and 700000 us become -2 s and -300000 us, both -2300000 us in total.
        ++whole;
        part -= 1'000'000;
    }
    return !__builtin_mul_overflow(whole, int64_t{1'000'000}, &us) &&
           !__builtin_add_overflow(us, part, &us);
}

}  // namespace

LineMode ModeFromDescription(std::string_view description) {
    const std::string lower = Lower(description);
    const bool rtu = HasWord(lower, "rtu"), ascii = HasWord(lower, "ascii");
    // Both words or neither says nothing certain, so the mode stays open.
    if (rtu == ascii) return LineMode::Unknown;
    return rtu ? LineMode::Rtu : LineMode::Ascii;
}

// ModeFromDescription finds "RTU" or "ASCII" in this text when the file is read back, so each must
// remain a separate word.
std::string LineDescription(int mode, const SerialSettings& line) {
    char text[160];
    std::snprintf(text, sizeof text, "Modbus %s, %u baud, %u data bits, %s, %s",
                  mode == MODE_RTU ? "RTU" : "ASCII", line.baudRate, unsigned{line.dataBits},
                  ParityText(line.parity), StopText(line.stopBits));
    return text;
}

// The words in parentheses are what SideFromName looks for on reading.
std::string TapName(int32_t port, Side side) {
    return "COM" + std::to_string(port) + (side == Side::Master ? " (master)" : " (slaves)");
}

// Without an application name the block is 28 bytes, the least that ReadPcapngBlock accepts for a
// section.
std::vector<uint8_t> SectionHeaderBlock(std::string_view application) {
    std::vector<uint8_t> out;
    const size_t start = BeginBlock(out, kSectionHeader);
    Put32(out, kByteOrderMagic);
    Put16(out, 1);  // version 1.0
    Put16(out, 0);
    Put32(out, 0xFFFFFFFF);  // section length not given
    Put32(out, 0xFFFFFFFF);
    // The end option closes a list of options and is left out where there is none.
    if (!application.empty()) {
        PutStringOption(out, kShbUserAppl, application);
        PutOption(out, kOptEnd, nullptr, 0);
    }
    EndBlock(out, start);
    return out;
}

std::vector<uint8_t> InterfaceBlock(uint16_t linkType, const Interface& tap) {
    std::vector<uint8_t> out;
    const size_t start = BeginBlock(out, kInterfaceDescription);
    Put16(out, linkType);
    Put16(out, 0);
    Put32(out, 0);  // no snapshot limit
    PutStringOption(out, kIfName, tap.name);
    if (!tap.description.empty()) PutStringOption(out, kIfDescription, tap.description);
    // A power of ten: 10^-6 s per unit. AppendEnhancedPacket writes timeUs unscaled and relies on
    // this.
    const uint8_t microseconds = 6;
    PutOption(out, kIfTsresol, &microseconds, 1);
    PutOption(out, kOptEnd, nullptr, 0);
    EndBlock(out, start);
    return out;
}

// The order gives the interfaces their numbers: master 0, slaves 1, as AppendFrame uses them.
std::vector<uint8_t> FileHeader(const Interface& master, const Interface& slaves) {
    std::vector<uint8_t> out = SectionHeaderBlock("tavrel");
    for (const Interface* tap : {&master, &slaves}) {
        const std::vector<uint8_t> block = InterfaceBlock(kLinkTypeUpperPdu, *tap);
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

void AppendEnhancedPacket(std::vector<uint8_t>& out, const Packet& packet) {
    const size_t start = BeginBlock(out, kEnhancedPacket);
    // The field is unsigned, so a time before 1970 is written as 0.
    const uint64_t units = packet.timeUs > 0 ? static_cast<uint64_t>(packet.timeUs) : 0;
    Put32(out, packet.interfaceId);
    // The upper half of the time goes first, although each half is itself stored low byte first.
    Put32(out, static_cast<uint32_t>(units >> 32));
    Put32(out, static_cast<uint32_t>(units));
    // Captured and original length are equal, as this layer cuts nothing; the padding counts in
    // neither.
    Put32(out, static_cast<uint32_t>(packet.data.size()));
    Put32(out, static_cast<uint32_t>(packet.data.size()));
    PutPadded(out, packet.data.data(), packet.data.size());
    if (!packet.comment.empty() || packet.flags != 0) {
        if (!packet.comment.empty()) PutStringOption(out, kOptComment, packet.comment);
        if (packet.flags != 0) {
            // Laid out low byte first, like the numbers written by Put32.
            const uint8_t flags[4] = {
                static_cast<uint8_t>(packet.flags), static_cast<uint8_t>(packet.flags >> 8),
                static_cast<uint8_t>(packet.flags >> 16), static_cast<uint8_t>(packet.flags >> 24)};
            PutOption(out, kEpbFlags, flags, 4);
        }
        PutOption(out, kOptEnd, nullptr, 0);
    }
    EndBlock(out, start);
}

// An RTU frame is stored as it came. An ASCII frame that checks is stored as its RTU equivalent
// under the same dissector name, and one that does not as raw characters under "data"; both carry
// the characters in the comment, from which TakePayload restores them when the payload is named
// "mbrtu".
void AppendFrame(std::vector<uint8_t>& out, int mode, const Frame& frame) {
    // Header and frame together: the larger of a decoded ASCII frame with
    // its CRC and the raw characters.
    uint8_t payload[sizeof kMbrtuHeader + FRAME_BUFFER_SIZE + 2];
    size_t size = 0;
    std::string comment;
    // Bytes beyond FRAME_BUFFER_SIZE are dropped, since payload has a fixed size.
    const size_t count =
        frame.bytes.size() < FRAME_BUFFER_SIZE ? frame.bytes.size() : FRAME_BUFFER_SIZE;
    if (mode == MODE_RTU) {
        std::memcpy(payload, kMbrtuHeader, sizeof kMbrtuHeader);
        if (count != 0) std::memcpy(payload + sizeof kMbrtuHeader, frame.bytes.data(), count);
        size = sizeof kMbrtuHeader + count;
    } else {
        comment = EscapeComment(frame.bytes.first(count));
        // Decoded straight into its final place behind the longer header. If decoding fails, the
        // shorter data header and the raw characters overwrite it.
        uint8_t* binary = payload + sizeof kMbrtuHeader;
        // A frame whose check failed is not converted: the CRC computed below would make it look
        // intact.
        const size_t decoded =
            frame.checkOk ? DecodeAsciiInto(frame.bytes.first(count), binary, kMaxAsciiBinary) : 0;
        if (decoded != 0) {
            std::memcpy(payload, kMbrtuHeader, sizeof kMbrtuHeader);
            // The CRC replaces the LRC, low byte first as RTU sends it. ":0103FC" with CR LF
            // becomes 01 03 and two CRC bytes, 20 bytes with the header.
            const uint16_t crc = Crc16(binary, decoded);
            binary[decoded] = static_cast<uint8_t>(crc & 0xFF);
            binary[decoded + 1] = static_cast<uint8_t>(crc >> 8);
            size = sizeof kMbrtuHeader + decoded + 2;
        } else {
            std::memcpy(payload, kDataHeader, sizeof kDataHeader);
            if (count != 0) std::memcpy(payload + sizeof kDataHeader, frame.bytes.data(), count);
            size = sizeof kDataHeader + count;
        }
    }
    Packet packet;
    packet.interfaceId = frame.side == Side::Slaves ? 1 : 0;
    packet.timeUs = frame.timeUs;
    // Directions are seen from the master: polls go out, answers come in. EnhancedPacket turns
    // them back into sides.
    packet.flags = (frame.side == Side::Slaves ? kFlagInbound : kFlagOutbound) |
                   (frame.checkOk ? 0 : kFlagCrcError);
    // Points into the local array, which is copied into out before this function returns.
    packet.data = std::span<const uint8_t>(payload, size);
    packet.comment = comment;
    AppendEnhancedPacket(out, packet);
}

// Needs at least one byte in front of the two CRC bytes, which come low byte first.
bool ChecksAsRtu(std::span<const uint8_t> bytes) {
    const size_t n = bytes.size();
    if (n < 3) return false;
    const uint16_t crc = Crc16(bytes.data(), n - 2);
    return bytes[n - 2] == (crc & 0xFFu) && bytes[n - 1] == (crc >> 8);
}

// The first and last byte alone do not decide: an RTU frame for unit 58 starts with the colon's
// value, and its CRC may end in a line feed. A matching CRC therefore wins.
bool LooksAscii(std::span<const uint8_t> bytes) {
    return !bytes.empty() && bytes[0] == ':' && bytes.back() == '\n' && !ChecksAsRtu(bytes);
}

// Half the characters plus one is room enough for any frame; the vector then shrinks to the real
// count and is empty on failure.
bool DecodeAscii(std::span<const uint8_t> chars, std::vector<uint8_t>& binary) {
    binary.resize(chars.size() / 2 + 1);
    const size_t count = DecodeAsciiInto(chars, binary.data(), binary.size());
    binary.resize(count);
    return count != 0;
}

// The result is printable ASCII. The backslash itself is doubled, so that UnescapeComment can tell
// an escape from a literal one; byte 0x80 becomes a backslash followed by x80.
std::string EscapeComment(std::span<const uint8_t> bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() + 8);
    for (uint8_t c : bytes) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// Undoes EscapeComment. A backslash that starts no complete known escape stays as it is, so an
// ordinary comment passes through without an error.
std::vector<uint8_t> UnescapeComment(std::string_view text) {
    std::vector<uint8_t> out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<uint8_t>(text[i]);
        // A backslash at the very end has nothing to escape and is kept.
        if (c != '\\' || i + 1 == text.size()) {
            out.push_back(c);
            continue;
        }
        const char next = text[i + 1];
        if (next == '\\' || next == 'r' || next == 'n') {
            out.push_back(next == 'r' ? '\r' : next == 'n' ? '\n' : '\\');
            ++i;
        } else if (next == 'x' && i + 3 < text.size() &&
                   HexValue(static_cast<uint8_t>(text[i + 2])) >= 0 &&
                   HexValue(static_cast<uint8_t>(text[i + 3])) >= 0) {
            out.push_back(static_cast<uint8_t>(HexValue(static_cast<uint8_t>(text[i + 2])) << 4 |
                                               HexValue(static_cast<uint8_t>(text[i + 3]))));
            // With the loop's own step this passes all four characters of the escape.
            i += 3;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Used when the file does not name the side. A frame is taken as an answer when it directly
// follows one from the master with the same unit and function; all else counts as a poll.
Side GuessSide(Side previous, std::span<const uint8_t> previousBytes,
               std::span<const uint8_t> bytes, bool ascii) {
    uint8_t unit = 0, function = 0, lastUnit = 0, lastFunction = 0;
    if (previous != Side::Master || !UnitAndFunction(bytes, ascii, unit, function) ||
        !UnitAndFunction(previousBytes, ascii, lastUnit, lastFunction))
        return Side::Master;
    // The high bit of the function marks an exception answer and is ignored: 0x83 answers 0x03.
    if (unit != lastUnit || (function & 0x7F) != (lastFunction & 0x7F)) return Side::Master;
    // A register read poll is 8 bytes; its answer never is (an even byte count plus 5).
    if (!ascii && (function == 3 || function == 4) && bytes.size() == 8) return Side::Master;
    return Side::Slaves;
}

// ---- CaptureReader ----

CaptureReader::CaptureReader(Source source, std::function<bool()> stopped)
    : m_source(std::move(source)), m_stopped(std::move(stopped)) {}

// The reader keeps a view of bytes, not a copy, so the memory must outlive it. The source returns
// 0 once all is handed out, which Fill takes as the end.
CaptureReader CaptureReader::FromBytes(std::span<const uint8_t> bytes) {
    size_t offset = 0;
    return CaptureReader([bytes, offset](uint8_t* buffer, size_t size) mutable {
        const size_t n = std::min(size, bytes.size() - offset);
        // An empty span may have a null pointer, which memcpy must not get even for no bytes.
        if (n != 0) std::memcpy(buffer, bytes.data() + offset, n);
        offset += n;
        return n;
    });
}

// Regular files are read through stdio; FIFOs, character devices and sockets through poll and
// read, so that stopFd can interrupt a wait. Other kinds, such as directories, are refused. stopFd
// stays the caller's to close.
std::unique_ptr<CaptureReader> OpenCaptureReader(const std::string& path, std::string& error,
                                                 int stopFd) {
    // Not blocking: opening a FIFO would otherwise wait for a writer, out of
    // reach of any stop.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        // The text is made before close, which may change errno.
        error = path + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    if (S_ISREG(st.st_mode)) {
        // On success the FILE owns the descriptor and fclose closes it; on failure it must still
        // be closed by hand.
        std::FILE* raw = ::fdopen(fd, "rb");
        if (raw == nullptr) {
            error = path + ": " + std::strerror(errno);
            ::close(fd);
            return nullptr;
        }
        // Shared, because std::function needs a lambda that can be copied; the file closes with
        // the last copy.
        std::shared_ptr<std::FILE> file(raw, std::fclose);
        return std::make_unique<CaptureReader>([file](uint8_t* buffer, size_t size) {
            return std::fread(buffer, 1, size, file.get());
        });
    }
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISSOCK(st.st_mode)) {
        ::close(fd);
        error = path + ": not a regular file";
        return nullptr;
    }
    // A stream: each read waits for its writer, or for the stop.
    const std::shared_ptr<int> stream(new int(fd), [](const int* p) {
        ::close(*p);
        delete p;
    });
    // Shared by the source, which sets it, and the reader's stopped callback, which asks it. A
    // return of 0 alone could not tell a stop from the end of the stream.
    const auto stopped = std::make_shared<bool>(false);
    auto source = [stream, stopFd, stopped](uint8_t* buffer, size_t size) -> size_t {
        for (;;) {
            // Before the read: a FIFO that no writer has opened yet reads as
            // its end, but does not poll readable until one writes or leaves.
            pollfd fds[2] = {{*stream, POLLIN, 0}, {stopFd, POLLIN, 0}};
            if (::poll(fds, stopFd >= 0 ? 2 : 1, -1) < 0) {
                if (errno == EINTR) continue;
                return 0;
            }
            // Looked at before the data, so that a busy writer cannot hold off the stop.
            if (stopFd >= 0 && (fds[1].revents & POLLIN) != 0) {
                *stopped = true;
                return 0;
            }
            const ssize_t n = ::read(*stream, buffer, size);
            // A short read is enough: Fill asks again for the rest.
            if (n > 0) return static_cast<size_t>(n);
            // The descriptor does not block, so a read may find nothing even after poll; the loop
            // then waits again.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            return 0;
        }
    };
    return std::make_unique<CaptureReader>(std::move(source), [stopped] { return *stopped; });
}

// The byte order is the one found last, by StartFile for pcap or by the latest section header for
// pcapng. Joining single bytes also spares any concern for alignment.
uint16_t CaptureReader::U16(const uint8_t* p) const {
    return m_bigEndian ? static_cast<uint16_t>(p[0] << 8 | p[1])
                       : static_cast<uint16_t>(p[1] << 8 | p[0]);
}

uint32_t CaptureReader::U32(const uint8_t* p) const {
    return m_bigEndian ? uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]
                       : uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

// Returns false in every case, so that a caller can end and return in one statement.
bool CaptureReader::Stop(ReadEnd end, std::string error) {
    m_end = end;
    m_error = std::move(error);
    return false;
}

// Appends count bytes to m_block. At a clean boundary (nothing of the next
// piece there) the end is Clean, inside one it is Truncated.
bool CaptureReader::Fill(size_t count) {
    // m_block may move while it grows: pointers into it taken before a Fill must not be used after
    // it.
    const size_t have = m_block.size();
    // Grown as bytes come, so that a length a damaged file claims costs no
    // memory the file does not back.
    size_t got = 0;
    while (got < count) {
        const size_t chunk = std::min<size_t>(count - got, 64 * 1024);
        m_block.resize(have + got + chunk);
        const size_t n = m_source(m_block.data() + have + got, chunk);
        // Trimmed to what really came, so m_block holds no bytes that were not read.
        m_block.resize(have + got + n);
        if (n == 0) break;
        got += n;
    }
    if (got == count) return true;
    // Asked first, since a stop also shows as a source that returns 0. Plain files and byte spans
    // have no such callback.
    if (m_stopped && m_stopped()) return Stop(ReadEnd::Stopped, {});
    if (have == 0 && got == 0) return Stop(ReadEnd::Clean, {});
    return Stop(ReadEnd::Truncated, "the file ends inside a block");
}

bool CaptureReader::StartFile() {
    m_block.clear();
    if (!Fill(4)) {
        // Fill calls an end before the first byte clean, but a file with nothing in it is no
        // complete capture.
        if (m_end == ReadEnd::Clean) return Stop(ReadEnd::Truncated, "empty file");
        return false;
    }
    const uint8_t* p = m_block.data();
    // Read low byte first before the order is known; for the section header both orders give the
    // same value.
    const uint32_t le = uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
    if (le == kSectionHeader) {
        m_format = Format::Pcapng;
        m_startOfFirstBlock = true;
        return true;  // the 4 bytes stay as the start of the first block
    }
    const uint32_t be = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    // A pcap file's magic number tells its byte order by which reading matches, and its time unit
    // by which of the two values it is: microseconds or nanoseconds.
    for (const uint32_t value : {le, be}) {
        if (value == 0xA1B2C3D4 || value == 0xA1B23C4D) {
            m_bigEndian = value == be && be != le;
            m_pcapUnits = value == 0xA1B2C3D4 ? 1'000'000 : 1'000'000'000;
            // The rest of the 24-byte file header; the link type stands in its last four bytes, at
            // offset 20.
            if (!Fill(20)) return false;
            m_pcapLinkType = static_cast<uint16_t>(U32(m_block.data() + 20) & 0xFFFF);
            m_format = Format::Pcap;
            m_block.clear();
            return true;
        }
    }
    return Stop(ReadEnd::Damaged, "not a pcap or pcapng file");
}

bool CaptureReader::Next(Record& record) {
    if (m_end != ReadEnd::None) return false;
    if (m_format == Format::Unknown && !StartFile()) return false;
    for (;;) {
        bool produced = false;
        // The two readers report differently. For pcap, false with no end set means a skipped
        // packet, and the loop goes on; for pcapng the return value means going on, and produced
        // tells about the frame.
        const bool going = m_format == Format::Pcap
                               ? (produced = ReadPcapRecord(record)) || m_end == ReadEnd::None
                               : ReadPcapngBlock(record, produced);
        if (!going) return false;
        if (!produced) continue;
        // A side given by the packet or its interface stands; the guess just fills the gap.
        if (record.side == Side::Unknown)
            record.side = GuessSide(m_previous, m_previousBytes, record.bytes, record.ascii);
        // Kept for stated sides as well, so that a later guess can build on them.
        m_previous = record.side;
        m_previousBytes.assign(record.bytes.begin(), record.bytes.end());
        return true;
    }
}

// True with a frame in record, false at the end or for a packet skipped
// (the end then stays None).
bool CaptureReader::ReadPcapRecord(Record& record) {
    // Starting from an empty block lets Fill call an end between two packets clean.
    m_block.clear();
    if (!Fill(16)) return false;
    const uint32_t seconds = U32(m_block.data()), fraction = U32(m_block.data() + 4);
    const uint32_t included = U32(m_block.data() + 8);
    // Checked before anything is read, so that a damaged length does not swallow the rest of the
    // file as one packet.
    if (included > kMaxBlock) return Stop(ReadEnd::Damaged, "a packet larger than any frame");
    m_block.clear();
    if (included != 0 && !Fill(included)) {
        // The block was cleared after the packet header, so Fill sees a clean boundary where the
        // packet's data is in fact missing.
        if (m_end == ReadEnd::Clean) m_end = ReadEnd::Truncated;
        return false;
    }
    record = Record{};
    // 32-bit seconds and fraction: always within range.
    ToMicroseconds(fraction, m_pcapUnits, int64_t{seconds}, record.timeUs);
    // Classic pcap has no packet comments, hence the empty one. A packet without data ends here
    // too and counts as skipped.
    if (!TakePayload(m_pcapLinkType, m_block, {}, record)) {
        ++m_skipped;
        return false;
    }
    return true;
}

// False at the end; otherwise produced tells whether record holds a frame.
bool CaptureReader::ReadPcapngBlock(Record& record, bool& produced) {
    produced = false;
    // StartFile leaves the first 4 bytes of the first block.
    if (!m_startOfFirstBlock) m_block.clear();
    m_startOfFirstBlock = false;
    // Type and length are 8 bytes; for the first block of a file 4 of them are there already.
    if (!Fill(8 - m_block.size())) return false;
    // Compared byte by byte, because a new section may switch the byte order and m_bigEndian still
    // holds the old one.
    const bool section =
        m_block[0] == 0x0A && m_block[1] == 0x0D && m_block[2] == 0x0D && m_block[3] == 0x0A;
    if (section) {
        // The order must be known before the length can be read, so the magic that follows the
        // length is fetched first.
        if (!Fill(4)) {
            if (m_end == ReadEnd::Clean) m_end = ReadEnd::Truncated;
            return false;
        }
        const uint8_t* bom = m_block.data() + 8;
        if (bom[0] == 0x4D && bom[1] == 0x3C && bom[2] == 0x2B && bom[3] == 0x1A)
            m_bigEndian = false;
        else if (bom[0] == 0x1A && bom[1] == 0x2B && bom[2] == 0x3C && bom[3] == 0x4D)
            m_bigEndian = true;
        else
            return Stop(ReadEnd::Damaged, "a section header with no byte-order mark");
    }
    const uint32_t type = U32(m_block.data());
    const uint32_t length = U32(m_block.data() + 4);
    // 12 bytes are the type and the two lengths alone; a section adds 16 for magic, version and
    // section length. The lower limit also keeps the subtractions below from wrapping.
    if (length < 12 || length % 4 != 0 || length > kMaxBlock || (section && length < 28))
        return Stop(ReadEnd::Damaged, "a block of impossible length");
    // Takes off what is already there, 8 bytes or 12 for a section.
    if (!Fill(length - m_block.size())) {
        if (m_end == ReadEnd::Clean) m_end = ReadEnd::Truncated;
        return false;
    }
    // Both copies must agree; otherwise the start of the next block could not be relied on.
    if (U32(m_block.data() + length - 4) != length)
        return Stop(ReadEnd::Damaged, "a block whose trailing length differs");
    const std::span<const uint8_t> body(m_block.data() + 8, length - 12);
    if (section) {
        if (!SectionHeader(body)) return false;
    } else if (type == kInterfaceDescription) {
        InterfaceDescription(body);
    } else if (type == kEnhancedPacket) {
        // A packet that is skipped leaves produced false while this function still returns true,
        // so one odd packet does not end the file.
        produced = EnhancedPacket(body, record);
    }
    return true;  // other blocks carry nothing a replay needs
}

bool CaptureReader::SectionHeader(std::span<const uint8_t> body) {
    // The major version follows the 4-byte magic; the minor one is not looked at. The length check
    // has made sure that the body holds both.
    if (U16(body.data() + 4) != 1)
        return Stop(ReadEnd::Damaged, "a pcapng version this reader does not know");
    m_taps.clear();  // interfaces are numbered per section
    return true;
}

void CaptureReader::InterfaceDescription(std::span<const uint8_t> body) {
    Tap tap;
    if (body.size() < 8) {
        // Even a block too short to use takes its place in the list, or the numbers of all later
        // interfaces would shift.
        m_taps.push_back(tap);
        return;
    }
    tap.linkType = U16(body.data());
    size_t at = 8;
    while (at + 4 <= body.size()) {
        const uint16_t code = U16(body.data() + at), length = U16(body.data() + at + 2);
        // A length that runs past the block ends the walk; what was read before it is kept.
        if (code == kOptEnd || length > body.size() - at - 4) break;
        const uint8_t* value = body.data() + at + 4;
        const std::string_view text(reinterpret_cast<const char*>(value), length);
        if (code == kIfName) {
            tap.side = SideFromName(text);
        } else if (code == kIfDescription) {
            tap.mode = ModeFromDescription(text);
        } else if (code == kIfTsresol && length >= 1) {
            // The high bit selects the base: 6 means 10^6 units per second, 0x8A means 2^10 =
            // 1024. The limits 62 and 18 keep the result within int64; a larger exponent leaves
            // the preset unit.
            const uint8_t exponent = value[0] & 0x7F;
            if ((value[0] & 0x80) != 0 && exponent <= 62) {
                tap.unitsPerSecond = int64_t{1} << exponent;
            } else if ((value[0] & 0x80) == 0 && exponent <= 18) {
                tap.unitsPerSecond = 1;
                for (int i = 0; i < exponent; ++i) tap.unitsPerSecond *= 10;
            }
        } else if (code == kIfTsoffset && length >= 8) {
            // This 64-bit number is in the section's own byte order, so the position of its halves
            // depends on it. The time in a packet differs: its upper half comes first in either
            // order.
            const uint64_t high = U32(value + (m_bigEndian ? 0 : 4)),
                           low = U32(value + (m_bigEndian ? 4 : 0));
            tap.offsetSeconds = static_cast<int64_t>(high << 32 | low);
        }
        at += 4 + Pad4(length);
    }
    m_taps.push_back(tap);
}

bool CaptureReader::EnhancedPacket(std::span<const uint8_t> body, Record& record) {
    if (body.size() < 20) return false;
    const uint32_t id = U32(body.data());
    const uint64_t units = uint64_t{U32(body.data() + 4)} << 32 | U32(body.data() + 8);
    const uint32_t captured = U32(body.data() + 12);
    // An undeclared interface or a length beyond the block makes this packet unusable; it is
    // counted and reading goes on.
    if (id >= m_taps.size() || captured > body.size() - 20) {
        ++m_skipped;
        return false;
    }
    const Tap& tap = m_taps[id];
    const std::span<const uint8_t> data = body.subspan(20, captured);
    std::string_view comment;
    uint32_t flags = 0;
    // Options start after the padded data: 5 captured bytes put them at offset 28.
    size_t at = 20 + Pad4(captured);
    while (at + 4 <= body.size()) {
        const uint16_t code = U16(body.data() + at), length = U16(body.data() + at + 2);
        if (code == kOptEnd || length > body.size() - at - 4) break;
        const uint8_t* value = body.data() + at + 4;
        // The first comment with text wins. It points into m_block and is good until the next
        // block is read.
        if (code == kOptComment && comment.empty())
            comment = std::string_view(reinterpret_cast<const char*>(value), length);
        else if (code == kEpbFlags && length == 4)
            flags = U32(value);
        at += 4 + Pad4(length);
    }
    // Cleared first, so that nothing of the previous frame remains in fields that this packet does
    // not set.
    record = Record{};
    if (!ToMicroseconds(units, tap.unitsPerSecond, tap.offsetSeconds, record.timeUs)) {
        ++m_badTimes;
        return false;
    }
    record.checkFailed = (flags & kFlagCrcError) != 0;
    const uint32_t direction = flags & kFlagDirectionMask;
    // The packet's own direction comes before the side in the interface's name; if neither tells,
    // Next guesses.
    record.side = direction == kFlagOutbound  ? Side::Master
                  : direction == kFlagInbound ? Side::Slaves
                                              : tap.side;
    if (!TakePayload(tap.linkType, data, comment, record)) {
        ++m_skipped;
        return false;
    }
    // After TakePayload on purpose: a mode stated for the interface replaces the one told from the
    // single packet.
    if (tap.mode != LineMode::Unknown) record.mode = tap.mode;
    return true;
}

// Finds the frame within a packet: behind the tag list for exported PDUs, or the whole data for
// the user link types. False means no Modbus frame, which both callers count as skipped.
bool CaptureReader::TakePayload(uint16_t linkType, std::span<const uint8_t> data,
                                std::string_view comment, Record& record) {
    std::span<const uint8_t> frame;
    if (linkType == kLinkTypeUpperPdu) {
        std::string_view dissector;
        size_t at = 0;
        for (;;) {
            if (at + 4 > data.size()) return false;
            // These tags are big-endian in any file, so m_bigEndian plays no part here.
            const uint16_t tag = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
            const uint16_t length = static_cast<uint16_t>(data[at + 2] << 8 | data[at + 3]);
            if (length > data.size() - at - 4) return false;
            if (tag == kExpTagEnd) {
                // The end tag may have a length of its own, which must be passed to reach the
                // frame.
                at += 4 + length;
                break;
            }
            if (tag == kExpTagDissectorName) {
                dissector =
                    std::string_view(reinterpret_cast<const char*>(data.data() + at + 4), length);
                // Drops the padding, so "mbrtu" with three NULs compares equal to the plain name;
                // a name without a NUL stays whole.
                dissector = dissector.substr(0, dissector.find('\0'));
            }
            at += 4 + length;
        }
        frame = data.subspan(at);
        if (dissector == "mbrtu") {
            // A comment that unescapes to a text starting with a colon holds the characters of an
            // ASCII frame. They are taken in place of the payload, which is just the RTU form made
            // for display. Other comments are ignored.
            if (!comment.empty()) {
                std::vector<uint8_t> chars = UnescapeComment(comment);
                if (!chars.empty() && chars[0] == ':') {
                    Keep(chars, record);
                    record.ascii = true;
                    record.mode = LineMode::Ascii;
                    return true;
                }
            }
            // RTU bytes, whatever they look like: a unit 58 (':') frame
            // whose CRC ends in a line feed is no ASCII frame.
            if (frame.empty()) return false;
            Keep(frame, record);
            record.mode = LineMode::Rtu;
            return true;
        } else if (dissector != "data") {
            return false;
        }
    } else if (linkType >= kLinkTypeUser0 && linkType <= kLinkTypeUser15) {
        frame = data;
    } else {
        return false;
    }
    if (frame.empty()) return false;
    Keep(frame, record);
    // Neither "data" nor a user link type states a mode, so the look is noted and record.mode
    // stays open for the interface or ModeTally to settle.
    record.ascii = LooksAscii(record.bytes);
    return true;
}

// Limits a frame to exactly FRAME_BUFFER_SIZE bytes. The last byte is kept in place of the one at
// the limit, so a long ASCII frame still ends in its line feed and LooksAscii can recognize it.
void CaptureReader::Keep(std::span<const uint8_t> frame, Record& record) {
    if (frame.size() <= FRAME_BUFFER_SIZE) {
        record.bytes.assign(frame.begin(), frame.end());
        return;
    }
    record.bytes.assign(frame.begin(), frame.begin() + (FRAME_BUFFER_SIZE - 1));
    record.bytes.push_back(frame.back());
    ++m_cut;
}

}  // namespace capture
