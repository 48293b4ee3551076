// Capture files: a pcapng encoder for recording the line, and a reader of
// pcapng and classic pcap files for replay. Pure functions over bytes and
// plain values; the file and the thread live in capture_recorder.h.
//
// What a recording holds: one section, interface 0 for the master tap and 1
// for the slave tap (if_name "COM1 (master)", if_description with the line
// settings, if_tsresol 6: microseconds, the resolution every reader assumes
// by default and finer than the frames' millisecond clock). Each frame is one
// Enhanced Packet Block stamped with its first byte's time; epb_flags carries
// the side (outbound = master, inbound = slaves) and the CRC-error bit for a
// frame whose check failed. The link type is the exported-PDU one (252) so
// that Wireshark dissects the frames with no set-up:
//   - RTU: dissector "mbrtu", the frame's bytes as they were;
//   - ASCII with a good LRC: "mbrtu", the decoded address and PDU with a CRC
//     computed for them, the original characters in the packet's comment;
//   - ASCII whose check failed (or that does not decode): dissector "data",
//     the raw characters, and the same comment.
// A comment holds the characters with CR, LF, backslash and other control or
// non-ASCII bytes escaped (\r, \n, \\, \xHH), so that it stays one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix.h"

namespace capture {

constexpr uint16_t kLinkTypeUpperPdu = 252;  // LINKTYPE_WIRESHARK_UPPER_PDU
constexpr uint16_t kLinkTypeUser0 = 147;     // LINKTYPE_USER0 .. USER15 (162)
constexpr uint16_t kLinkTypeUser15 = 162;

// epb_flags bits (bit 0 the least significant).
constexpr uint32_t kFlagInbound = 0x1;
constexpr uint32_t kFlagOutbound = 0x2;
constexpr uint32_t kFlagDirectionMask = 0x3;
constexpr uint32_t kFlagCrcError = 1u << 24;

enum class Side : uint8_t { Unknown, Master, Slaves };

// One tap as the file names it.
struct Interface {
    std::string name;         // "COM1 (master)"
    std::string description;  // "Modbus RTU, 19200 baud, 8 data bits, even parity, 1 stop bit"
};

// "Modbus RTU, 19200 baud, 8 data bits, even parity, 1 stop bit".
std::string LineDescription(int mode, const SerialSettings& line);
// "COM<port> (master)" or "COM<port> (slaves)".
std::string TapName(int32_t port, Side side);

// The blocks, little-endian. Each result is a whole block, a multiple of 4 bytes.
std::vector<uint8_t> SectionHeaderBlock(std::string_view application);
std::vector<uint8_t> InterfaceBlock(uint16_t linkType, const Interface& tap);
// Section header and the two interfaces (0 master, 1 slaves): how every file begins.
std::vector<uint8_t> FileHeader(const Interface& master, const Interface& slaves);

struct Packet {
    uint32_t interfaceId = 0;
    int64_t timeUs = 0;  // microseconds since 1970
    uint32_t flags = 0;  // epb_flags; 0 writes no flags option
    std::span<const uint8_t> data;
    std::string_view comment;  // empty writes no comment
};
void AppendEnhancedPacket(std::vector<uint8_t>& out, const Packet& packet);

// One captured frame as the engine hands it over.
struct Frame {
    Side side = Side::Master;
    int64_t timeUs = 0;
    std::span<const uint8_t> bytes;
    bool checkOk = true;
};
// Appends the frame's Enhanced Packet Block, encoded as the header comment
// says for the transmission mode (MODE_RTU, any other value ASCII).
void AppendFrame(std::vector<uint8_t>& out, int mode, const Frame& frame);

// ASCII ":AAFF...LL\r\n" with every character between the colon and the
// line end a hex digit, an even count of them and a matching LRC: the
// address and PDU (without the LRC). False for anything else.
bool DecodeAscii(std::span<const uint8_t> chars, std::vector<uint8_t>& binary);
// An RTU frame: at least 3 bytes, the last two the CRC of the others.
bool ChecksAsRtu(std::span<const uint8_t> bytes);
// Raw bytes taken for ASCII characters: a colon first and a line feed last,
// unless they check as an RTU frame (unit 58 is ':', and a CRC can end in 0x0A).
bool LooksAscii(std::span<const uint8_t> bytes);
std::string EscapeComment(std::span<const uint8_t> bytes);
// The inverse of EscapeComment; an escape it does not know is kept as it stands.
std::vector<uint8_t> UnescapeComment(std::string_view text);

// ---- Reading ----

// A line's transmission mode as a file states it.
enum class LineMode : uint8_t { Unknown, Rtu, Ascii };

// "Modbus RTU, 19200 baud, ..." gives Rtu: the word RTU or ASCII, in any
// case; Unknown when the text has neither or both.
LineMode ModeFromDescription(std::string_view description);

// One frame read back for replay.
struct Record {
    Side side = Side::Unknown;
    int64_t timeUs = 0;
    // As the line carried them (ASCII characters for ASCII frames), at most
    // FRAME_BUFFER_SIZE of them: see CaptureReader::Cut().
    std::vector<uint8_t> bytes;
    bool checkFailed = false;  // the CRC-error flag
    bool ascii = false;        // the bytes are (or, raw, look like) an ASCII frame's characters
    // The mode the file states for the frame: its interface's description,
    // else the dissector ("mbrtu" without an ASCII comment is RTU).
    LineMode mode = LineMode::Unknown;
};

enum class ReadEnd {
    None,       // not at the end yet
    Clean,      // the last block was whole
    Truncated,  // the file stops inside a block: everything before it was read
    Damaged,    // a block makes no sense (or the file is no capture): reading stopped there
    Stopped,    // the caller's stop came while a stream was waited on
};

// Reads pcapng (either byte order, any number of sections) and classic pcap
// (microsecond and nanosecond, either byte order). Frames are taken from:
//   - link type 252 with the dissector "mbrtu" (RTU bytes; a comment that
//     holds an ASCII frame, as this program writes, gives the characters
//     instead) or "data" (the bytes as they stand: raw ASCII characters when
//     they begin with ':');
//   - LINKTYPE_USER0..15 (147-162): raw RTU bytes, as ad-hoc serial sniffers
//     write them.
// Other link types and packets are skipped and counted. The mode a frame's
// interface description states goes into Record::mode. The side comes from
// the direction flag, else from an interface name with "master" or "slave"
// in it, else it is guessed (see GuessSide).
class CaptureReader {
public:
    // Reads size bytes at most into the buffer; 0 at the end of the input.
    using Source = std::function<size_t(uint8_t* buffer, size_t size)>;

    // stopped, asked when the source gives no more bytes: whether it gave
    // up on the caller's stop rather than at the end of the input.
    explicit CaptureReader(Source source, std::function<bool()> stopped = {});
    // Over bytes the caller keeps alive.
    static CaptureReader FromBytes(std::span<const uint8_t> bytes);

    // The next frame; false at the end, which End() then describes.
    bool Next(Record& record);
    ReadEnd End() const { return m_end; }
    const std::string& Error() const { return m_error; }
    uint64_t Skipped() const { return m_skipped; }
    // Packets skipped for a time (with the interface's offset) beyond what
    // int64 microseconds since 1970 hold: about 292,000 years either way.
    uint64_t BadTimes() const { return m_badTimes; }
    // Frames longer than FRAME_BUFFER_SIZE, kept as the line's capture keeps
    // one: the first FRAME_BUFFER_SIZE - 1 bytes and the last.
    uint64_t Cut() const { return m_cut; }

    // Blocks larger than this are taken as damage, not read into memory.
    static constexpr uint32_t kMaxBlock = 16u << 20;

private:
    struct Tap {
        uint16_t linkType = 0;
        Side side = Side::Unknown;          // from the name
        LineMode mode = LineMode::Unknown;  // from the description
        int64_t unitsPerSecond = 1'000'000;
        int64_t offsetSeconds = 0;
    };
    enum class Format { Unknown, Pcapng, Pcap };

    bool Fill(size_t count);  // m_block holds count bytes, or the end is set
    bool Stop(ReadEnd end, std::string error);
    bool StartFile();
    bool ReadPcapRecord(Record& record);
    bool ReadPcapngBlock(Record& record, bool& produced);
    bool SectionHeader(std::span<const uint8_t> body);
    void InterfaceDescription(std::span<const uint8_t> body);
    bool EnhancedPacket(std::span<const uint8_t> body, Record& record);
    bool TakePayload(uint16_t linkType, std::span<const uint8_t> data, std::string_view comment,
                     Record& record);
    void Keep(std::span<const uint8_t> frame, Record& record);  // into record.bytes, cut
    uint16_t U16(const uint8_t* p) const;
    uint32_t U32(const uint8_t* p) const;

    Source m_source;
    std::function<bool()> m_stopped;
    std::vector<uint8_t> m_block;
    Format m_format = Format::Unknown;
    bool m_bigEndian = false;
    bool m_startOfFirstBlock = false;
    uint16_t m_pcapLinkType = 0;
    int64_t m_pcapUnits = 1'000'000;
    std::vector<Tap> m_taps;
    Side m_previous = Side::Unknown;  // for GuessSide
    std::vector<uint8_t> m_previousBytes;
    ReadEnd m_end = ReadEnd::None;
    std::string m_error;
    uint64_t m_skipped = 0;
    uint64_t m_badTimes = 0;
    uint64_t m_cut = 0;
};

// The side of an RTU frame that no flag or name tells: the answer to the
// previous frame when that was a master frame to the same unit with the
// same function (or its exception), else a master frame. Good enough for a
// line that answers most polls.
Side GuessSide(Side previous, std::span<const uint8_t> previousBytes,
               std::span<const uint8_t> bytes, bool ascii);

// A reader over the file at path, which it closes when it goes; null with
// the reason ("path: reason") when the file cannot be opened or is a
// directory (anything but a file, a FIFO, a socket or a device). A FIFO or
// a pipe is read as its writer writes, and opening one does not wait for a
// writer: while the reader waits for input it watches stopFd too (unless
// -1), and once that turns readable it ends, Stopped.
std::unique_ptr<CaptureReader> OpenCaptureReader(const std::string& path, std::string& error,
                                                 int stopFd = -1);

}  // namespace capture
