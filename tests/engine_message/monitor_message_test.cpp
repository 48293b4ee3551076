#include "monitor_message.h"
#include "app_state.h"
#include "frame_ptr.h"
#include "support/frame_block.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

FramePtr MakeBlock(const Bytes& frame, uint32_t tick = 0) {
    return AdoptFrame(tsupport::FrameBlockOf(frame, tick));
}

std::unique_ptr<MonitorMessage> Make(const Bytes& frame, TimeBase base = {}, uint32_t tick = 0) {
    auto m = std::make_unique<MonitorMessage>();
    EXPECT_EQ(m->Attach(0, MakeBlock(frame, tick), base), 1);
    return m;
}

// RTU frames with their CRC as computed by pymodbus 3.0
// (pymodbus.utilities.computeCRC, appended high byte of its result first,
// which puts the CRC's low byte first on the wire).
const std::vector<Bytes> kPymodbusRtu = {
    {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD},
    {0x11, 0x01, 0x00, 0x13, 0x00, 0x25, 0x0E, 0x84},
    {0x01, 0x03, 0x06, 0x00, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0xBC, 0xC5},
    {0xF7, 0x04, 0xFF, 0xFF, 0x00, 0x01, 0x25, 0x78},
    {0x01, 0x01, 0x02, 0x05, 0x80, 0xBB, 0x0C},
    {0x01, 0x02, 0x81, 0xE1},
};

// ASCII frames with their LRC from pymodbus 3.0 (pymodbus.utilities.computeLRC).
const std::vector<std::string> kPymodbusAscii = {
    ":010300000001FB\r\n", ":1103006B00037E\r\n", ":0103061234ABCD000137\r\n",
    ":010102058077\r\n",   ":F703FFFF000206\r\n",
};

TEST(Checksums, Crc16MatchesPymodbus) {
    for (const Bytes& f : kPymodbusRtu) {
        const uint16_t crc = Crc16(f.data(), f.size() - 2);
        EXPECT_EQ(crc & 0xFF, f[f.size() - 2]);
        EXPECT_EQ(crc >> 8, f[f.size() - 1]);
    }
    EXPECT_EQ(Crc16(nullptr, 0), 0xFFFF);
}

TEST(Checksums, LrcMatchesPymodbus) {
    struct Case {
        Bytes bytes;
        uint8_t lrc;
    };
    const Case cases[] = {
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, 0xFB},
        {{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, 0x7E},
        {{0x01, 0x01, 0x01, 0x05}, 0xF8},
        {{}, 0x00},
    };
    for (const Case& c : cases) EXPECT_EQ(Lrc(c.bytes.data(), c.bytes.size()), c.lrc);
}

TEST(Checksums, HexDecoding) {
    struct Case {
        const char* chars;
        uint8_t value;
    };
    const Case cases[] = {{"00", 0x00}, {"0A", 0x0A}, {"a0", 0xA0}, {"fF", 0xFF},
                          {"9f", 0x9F}, {"G1", 0x01}, {"1:", 0x10}, {"  ", 0x00}};
    for (const Case& c : cases)
        EXPECT_EQ(HexToByte(reinterpret_cast<const uint8_t*>(c.chars)), c.value) << c.chars;
    EXPECT_EQ(HexToWord(reinterpret_cast<const uint8_t*>("ABcd")), 0xABCD);
    EXPECT_EQ(HexToWord(reinterpret_cast<const uint8_t*>("00x1")), 0x0001);
}

TEST(FrameCheck, Rtu) {
    for (const Bytes& f : kPymodbusRtu) EXPECT_EQ(Make(f)->IsValid(MODE_RTU), 1);

    struct Case {
        const char* name;
        Bytes frame;
    };
    const Case failing[] = {
        {"empty", {}},
        {"three bytes", {0x01, 0x02, 0x81}},
        {"three bytes that would pass as CRC of one", {0x01, 0x7E, 0x80}},
        {"data byte changed", {0x01, 0x03, 0x00, 0x01, 0x00, 0x0A, 0xC5, 0xCD}},
        {"CRC high byte first", {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xCD, 0xC5}},
    };
    for (const Case& c : failing) EXPECT_EQ(Make(c.frame)->IsValid(MODE_RTU), 0) << c.name;

    // The check leaves the bytes as they came.
    const Bytes bad = failing[3].frame;
    auto m = Make(bad);
    m->IsValid(MODE_RTU);
    EXPECT_EQ(Bytes(m->m_bytes, m->m_bytes + m->m_byteCount), bad);
}

TEST(FrameCheck, Ascii) {
    for (const std::string& f : kPymodbusAscii) {
        EXPECT_EQ(Make(Text(f))->IsValid(MODE_ASCII), 1) << f;
        EXPECT_EQ(Make(Text(f))->IsValid(7), 1) << "any mode but 1 is ASCII: " << f;
        EXPECT_EQ(Make(Text(f))->IsValid(MODE_RTU), 0) << f;
    }
    struct Case {
        std::string frame;
        int valid;
    };
    const Case cases[] = {
        {":010300000001fb\r\n", 0},  // lower-case LRC is refused
        {":010300000001FB\r\r", 1},  // the line end is not looked at
        {":010300000001FB", 0},      // no line end: "01" is taken as the LRC
        {":01030000000", 0},         // no LRC at all
        {":ABC8D\r\n", 0},           // 8 characters, though the LRC would check
        {":0101FE\r\n", 1},          // 9 characters that check
        {":0101FF\r\n", 0},          // 9 characters, wrong LRC
        {"!010300000001FB\r\n", 0},  // no colon
        {":01030a0b0001E6\r\n", 1},  // lower-case data, upper-case LRC
        {":0123493\r\n", 1},         // odd count: last pair takes the first LRC character
        {":01234DC\r\n", 0},         // ...so the LRC of the even part alone fails
        {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Make(Text(c.frame))->IsValid(MODE_ASCII), c.valid) << c.frame;
}

TEST(Fields, ReadPollFields) {
    struct Case {
        int mode;
        Bytes frame;
        uint8_t device, function;
        uint16_t firstPoint, quantity;
    };
    const Case cases[] = {
        {MODE_RTU, kPymodbusRtu[0], 1, 3, 1, 10},
        {MODE_RTU, kPymodbusRtu[1], 0x11, 1, 0x14, 0x25},
        {MODE_RTU, kPymodbusRtu[3], 0xF7, 4, 0, 1},  // address 65535 wraps to point 0
        {MODE_ASCII, Text(kPymodbusAscii[0]), 1, 3, 1, 1},
        {MODE_ASCII, Text(kPymodbusAscii[1]), 0x11, 3, 0x6C, 3},
        {MODE_ASCII, Text(kPymodbusAscii[4]), 0xF7, 3, 0, 2},
        {MODE_ASCII, Text(":f7030010000aXX\r\n"), 0xF7, 3, 0x11, 10},
    };
    for (const Case& c : cases) {
        auto m = Make(c.frame);
        EXPECT_EQ(m->GetDevice(c.mode), c.device);
        EXPECT_EQ(m->GetFunction(c.mode), c.function);
        EXPECT_EQ(m->GetFirstPoint(c.mode), c.firstPoint);
        EXPECT_EQ(m->GetQuantity(c.mode), c.quantity);
    }
}

TEST(Fields, ShortFramesReadZeroPastTheEnd) {
    // Every prefix of a full poll, in both modes: bytes that are not there
    // read as 0 (ASan catches any read beyond the block).
    const Bytes rtu = {0x01, 0x03, 0xAB, 0xCD, 0x12, 0x34};
    for (size_t n = 0; n <= rtu.size(); ++n) {
        auto m = Make(Bytes(rtu.begin(), rtu.begin() + static_cast<long>(n)));
        auto at = [&](size_t i) { return i < n ? rtu[i] : 0; };
        EXPECT_EQ(m->GetDevice(MODE_RTU), at(0));
        EXPECT_EQ(m->GetFunction(MODE_RTU), at(1));
        EXPECT_EQ(m->GetFirstPoint(MODE_RTU), static_cast<uint16_t>((at(2) << 8 | at(3)) + 1));
        EXPECT_EQ(m->GetQuantity(MODE_RTU), at(4) << 8 | at(5));
    }
    const std::string ascii = ":0103ABCD1234";
    for (size_t n = 0; n <= ascii.size(); ++n) {
        const std::string cut = ascii.substr(0, n);
        const std::string padded = cut + std::string(ascii.size() - n, '\0');
        auto m = Make(Text(cut));
        const auto* p = reinterpret_cast<const uint8_t*>(padded.data());
        EXPECT_EQ(m->GetDevice(MODE_ASCII), HexToByte(p + 1)) << cut;
        EXPECT_EQ(m->GetFunction(MODE_ASCII), HexToByte(p + 3)) << cut;
        EXPECT_EQ(m->GetFirstPoint(MODE_ASCII), static_cast<uint16_t>(HexToWord(p + 5) + 1)) << cut;
        EXPECT_EQ(m->GetQuantity(MODE_ASCII), HexToWord(p + 9)) << cut;
    }
    // A half pair at the end keeps its high digit.
    EXPECT_EQ(Make(Text(":0103ABC"))->GetFirstPoint(MODE_ASCII), 0xABC1);
}

TEST(Response, LengthNeeded) {
    struct Case {
        int mode;
        uint8_t function;
        uint16_t quantity;
        int32_t needed;
    };
    const Case cases[] = {
        {MODE_RTU, 1, 10, 7},
        {MODE_ASCII, 1, 10, 15},
        {MODE_RTU, 2, 8, 6},
        {MODE_RTU, 2, 9, 7},
        {MODE_RTU, 3, 3, 11},
        {MODE_ASCII, 3, 3, 23},
        {MODE_RTU, 4, 1, 7},
        {MODE_ASCII, 4, 1, 15},
        {MODE_RTU, 3, 0, 5},
        {MODE_ASCII, 0, 1, 13},
        {MODE_RTU, 3, 65535, 5 + 2 * 65535},
        {MODE_ASCII, 1, 65535, 11 + 2 * 8192},
    };
    for (const Case& c : cases) {
        const auto at = [&](int32_t n) {
            return Make(Bytes(static_cast<size_t>(n), 0))
                ->HasResponseData(c.mode, c.function, c.quantity);
        };
        EXPECT_EQ(at(c.needed), 1) << int(c.function) << "/" << c.quantity;
        EXPECT_EQ(at(c.needed - 1), 0) << int(c.function) << "/" << c.quantity;
    }
    EXPECT_EQ(MonitorMessage().HasResponseData(MODE_RTU, 3, 0), 0);
}

TEST(Response, Values) {
    struct Case {
        const char* name;
        int mode;
        Bytes frame;
        uint8_t function;
        std::vector<uint16_t> values;
    };
    const Case cases[] = {
        {"RTU bits", MODE_RTU, {0x01, 0x01, 0x01, 0x05, 0x91, 0x8B}, 1, {1, 0, 1}},
        {"RTU bits across bytes", MODE_RTU, kPymodbusRtu[4], 2, {1, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"RTU bit 15",
         MODE_RTU,
         kPymodbusRtu[4],
         1,
         {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"RTU registers", MODE_RTU, kPymodbusRtu[2], 3, {0x0001, 0x0002, 0xFFFF}},
        {"ASCII bits", MODE_ASCII, Text(":01010105F8\r\n"), 1, {1, 0, 1}},
        {"ASCII bits across bytes",
         MODE_ASCII,
         Text(":010102058077\r\n"),
         2,
         {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"ASCII registers", MODE_ASCII, Text(kPymodbusAscii[2]), 4, {0x1234, 0xABCD, 0x0001}},
        {"ASCII lower case", MODE_ASCII, Text(":0104041a2bc3d4XX\r\n"), 4, {0x1A2B, 0xC3D4}},
    };
    for (const Case& c : cases) {
        auto m = Make(c.frame);
        const auto quantity = static_cast<uint16_t>(c.values.size());
        ASSERT_EQ(m->HasResponseData(c.mode, c.function, quantity), 1) << c.name;
        std::vector<uint16_t> got(c.values.size() + 1, 0x5A5A);
        m->GetValues(c.mode, c.function, quantity, got.data());
        EXPECT_EQ(got.back(), 0x5A5A) << c.name << ": wrote past the quantity";
        got.pop_back();
        EXPECT_EQ(got, c.values) << c.name;
    }
}

TEST(Response, ValuesOfShortFrameStayInside) {
    // Called without HasResponseData: missing data reads as 0, never past the block.
    std::vector<uint16_t> words(40, 0x5A5A);
    Make({0x01, 0x03, 0x04, 0x12, 0x34, 0x56})->GetValues(MODE_RTU, 3, 4, words.data());
    EXPECT_EQ((std::vector<uint16_t>(words.begin(), words.begin() + 5)),
              (std::vector<uint16_t>{0x1234, 0x5600, 0, 0, 0x5A5A}));

    Make(Text(":0103041234"))->GetValues(MODE_ASCII, 3, 2, words.data());
    EXPECT_EQ(words[0], 0x1234);
    EXPECT_EQ(words[1], 0);
    Make({0x01, 0x01, 0x01})->GetValues(MODE_RTU, 1, 32, words.data());
    Make(Text(":0101"))->GetValues(MODE_ASCII, 1, 32, words.data());
    for (int k = 0; k < 32; ++k) EXPECT_EQ(words[k], 0);

    MonitorMessage empty;
    empty.GetValues(MODE_RTU, 3, 3, words.data());
    EXPECT_EQ(words[2], 0);
}

TEST(Line, Format) {
    const TimeBase base{1704204207, 5000};  // 2024-01-02 14:03:27 UTC
    struct Case {
        const char* name;
        Bytes frame;
        uint32_t tick;
        std::string line;
    };
    const Case cases[] = {
        {"example poll", kPymodbusRtu[0], 5045, "14:03:27:045 [01][03][00][00][00][0a][c5][cd]"},
        {"whole second", {0x0A, 0xFF}, 5000 + 3000, "14:03:30:000 [0a][ff]"},
        {"three digits", {0x00}, 5000 + 999, "14:03:27:999 [00]"},
        {"past midnight", {0x10}, 5000 + 36'000'000u, "00:03:27:000 [10]"},
        {"ascii", Text(":01\r\n"), 5007, "14:03:27:007 [3a][30][31][0d][0a]"},
        {"empty frame", {}, 5120, "14:03:27:120 "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Make(c.frame, base, c.tick)->FormatLine(), c.line) << c.name;
}

TEST(Attach, TimeAndOwnership) {
    struct Case {
        uint32_t startTick, tick;
        int32_t startMilliseconds;
        int64_t seconds;
        int32_t milliseconds;
    };
    const Case cases[] = {
        {1000, 1000, 0, 0, 0},
        {1000, 62'345, 0, 61, 345},
        {0xFFFFFF00u, 0x00000100u, 0, 0, 512},           // the tick counter wrapped
        {0xFFFFF000u, 0x00001000u + 5123u, 0, 13, 315},  // 4096 + 5123 ms after wrap
        {0, 0xFFFFFFFFu, 0, 4294967, 295},
        // Started 750 ms into a second: times count from that instant, not from the second.
        {1000, 1000, 750, 0, 750},
        {1000, 1249, 750, 0, 999},
        {1000, 1250, 750, 1, 0},
        {1000, 62'345, 750, 62, 95},
        {0xFFFFFF00u, 0x00000100u, 600, 1, 112},
        {0, 0xFFFFFFFFu, 999, 4294968, 294},
    };
    for (const Case& c : cases) {
        auto m = Make({0x01}, TimeBase{1'000'000, c.startTick, c.startMilliseconds}, c.tick);
        EXPECT_EQ(m->m_tickTime, c.tick);
        EXPECT_EQ(m->m_time, 1'000'000 + c.seconds) << c.tick << " +" << c.startMilliseconds;
        EXPECT_EQ(m->m_milliseconds, c.milliseconds) << c.tick << " +" << c.startMilliseconds;
    }

    MonitorMessage none;
    EXPECT_EQ(none.Attach(7, nullptr, TimeBase{}), 0);
    EXPECT_EQ(none.m_frame, nullptr);
    EXPECT_EQ(none.IsValid(MODE_RTU), 0);
    EXPECT_EQ(none.IsValid(MODE_ASCII), 0);
    EXPECT_EQ(none.GetQuantity(MODE_RTU), 0);

    // A second Attach releases the first block (LeakSanitizer checks).
    MonitorMessage twice;
    EXPECT_EQ(twice.Attach(0, MakeBlock({0x01, 0x02}), TimeBase{}), 1);
    EXPECT_EQ(twice.Attach(0, MakeBlock({0x03}), TimeBase{}), 1);
    EXPECT_EQ(twice.m_byteCount, 1);
    EXPECT_EQ(twice.GetDevice(MODE_RTU), 3);
}

TEST(TimeBase, FromClockReadings) {
    struct Case {
        const char* name;
        timespec realtime, monotonic;
        int64_t startTime;
        int32_t startMilliseconds;
        uint32_t startTick;
    };
    const Case cases[] = {
        {"on a tick", {100, 250'000'000}, {5, 0}, 100, 250, 5000},
        {"tick's fraction taken off", {100, 250'700'000}, {5, 300'400'000}, 100, 250, 5300},
        {"back into the second before", {100, 200'000}, {7, 1'600'000}, 99, 999, 7001},
        {"tick counter wraps", {100, 999'999'999}, {4'294'968, 0}, 100, 999, 704},
    };
    for (const Case& c : cases) {
        const TimeBase base = TimeBaseFrom(c.realtime, c.monotonic);
        EXPECT_EQ(base.m_startTime, c.startTime) << c.name;
        EXPECT_EQ(base.m_startMilliseconds, c.startMilliseconds) << c.name;
        EXPECT_EQ(base.m_startTick, c.startTick) << c.name;
    }
}

// The printed time of a frame stamped now is the calendar clock's now, to
// the millisecond (whole seconds at start-up left it up to a second behind).
TEST(TimeBase, StartMatchesTheCalendarClock) {
    const AppState app = AppState::Start();
    const uint32_t tick = KxTickCount();
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    auto m = Make({0x01}, app.m_timeBase, tick);
    const int64_t printed = m->m_time * 1000 + m->m_milliseconds;
    const int64_t actual = static_cast<int64_t>(real.tv_sec) * 1000 + real.tv_nsec / 1'000'000;
    // The tick drops its fraction of a millisecond, and real was read just after it.
    EXPECT_GE(actual - printed, 0);
    EXPECT_LE(actual - printed, 2);
}

// Sets TZ for one scope, as the process would have found it at start.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneScope() {
        if (m_old.has_value())
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

private:
    std::optional<std::string> m_old;
};

TEST(Line, LocalTimeOutsideUtc) {
    // POSIX zone rules, so that no time zone database is needed.
    struct Case {
        const char* zone;
        int64_t startTime;
        std::string line;
    };
    const int64_t january = 1704204207;  // 2024-01-02 14:03:27 UTC
    const int64_t july = 1719929007;     // 2024-07-02 14:03:27 UTC
    const Case cases[] = {
        {"IST-5:30", january, "19:33:28:100 [01]"},                // Asia/Kolkata
        {"EST5EDT,M3.2.0,M11.1.0", january, "09:03:28:100 [01]"},  // America/New_York
        {"EST5EDT,M3.2.0,M11.1.0", july, "10:03:28:100 [01]"},     // ... in summer time
        {"<-0930>9:30", january, "04:33:28:100 [01]"},             // Pacific/Marquesas
    };
    for (const Case& c : cases) {
        const ZoneScope zone(c.zone);
        // 600 ms into the start second, the frame 500 ms later.
        EXPECT_EQ(Make({0x01}, TimeBase{c.startTime, 2000, 600}, 2500)->FormatLine(), c.line)
            << c.zone;
    }
}

TEST(Attach, NonPositiveByteCountIsEmpty) {
    for (int32_t count : {0, -1, -2147483647 - 1}) {
        FramePtr block(static_cast<FrameBlock*>(std::calloc(1, offsetof(FrameBlock, bytes))));
        block->byteCount = count;
        MonitorMessage m;
        ASSERT_EQ(m.Attach(0, std::move(block), TimeBase{}), 1);
        EXPECT_EQ(m.m_byteCount, 0);
        EXPECT_EQ(m.IsValid(MODE_RTU), 0);
        EXPECT_EQ(m.IsValid(MODE_ASCII), 0);
        EXPECT_EQ(m.GetFirstPoint(MODE_ASCII), 1);
        EXPECT_EQ(m.HasResponseData(MODE_RTU, 3, 0), 0);
        EXPECT_EQ(m.FormatLine(), "00:00:00:000 ");
    }
}

}  // namespace
