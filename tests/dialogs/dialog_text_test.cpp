#include <gtest/gtest.h>

#include <limits>

#include "dialog_text.h"
#include "point_block.h"

namespace {

TEST(WholeNumberTest, ShapesAndSaturation) {
    struct Case {
        const char* text;
        bool valid;
        bool overflow;
        int64_t value;
    };
    const Case cases[] = {
        {"0", true, false, 0},
        {" \t+42\t ", true, false, 42},
        {"-7", true, false, -7},
        {"9223372036854775807", true, false, std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", true, false, std::numeric_limits<int64_t>::min()},
        {"9223372036854775808", true, true, std::numeric_limits<int64_t>::max()},
        {"-99999999999999999999", true, true, std::numeric_limits<int64_t>::min()},
        {"", false, false, 0},
        {"  ", false, false, 0},
        {"-", false, false, 0},
        {"+-1", false, false, 0},
        {"1 2", false, false, 0},
        {"0x10", false, false, 0},
        {"\n5", false, false, 0},  // only blanks and tabs are skipped
    };
    for (const Case& c : cases) {
        const WholeNumber n = ParseWholeNumber(c.text);
        EXPECT_EQ(n.valid, c.valid) << '"' << c.text << '"';
        if (!c.valid) continue;
        EXPECT_EQ(n.overflow, c.overflow) << c.text;
        EXPECT_EQ(n.value, c.value) << c.text;
    }
}

// Ports 1 to 65535 as typed, held in 16 bits; 0 would let the server pick a port unasked.
TEST(ServicePortTextTest, AcceptsOneTo65535AsTyped) {
    const std::pair<const char*, uint16_t> accepted[] = {
        {" 502 ", 502},   {"\t502", 502},   {"1", 1},         {"32767", 32767},
        {"32768", 32768}, {"50200", 50200}, {"+65535", 65535}};
    for (const auto& [text, port] : accepted) {
        const std::optional<int16_t> parsed = ParseServicePort(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(static_cast<uint16_t>(*parsed), port) << text;
        EXPECT_EQ(ServicePortText(*parsed), std::to_string(port)) << "shown back as typed";
    }
    for (const char* refused :
         {"0", "-0", "-1", "-32768", "65536", "502x", "", "5 02", "99999999999999999999"})
        EXPECT_FALSE(ParseServicePort(refused).has_value()) << refused;
}

TEST(StaleSecondsTextTest, IntegerThenRange) {
    const std::string range = "Please enter an integer between 1 and 1000.";
    EXPECT_EQ(RangeMessage(1, 1000), range);
    struct Case {
        const char* text;
        bool ok;
        int32_t seconds;
        std::string message;
    };
    const Case cases[] = {
        {"1", true, 1, ""},
        {"1000", true, 1000, ""},
        {" 10 ", true, 10, ""},
        {"0", false, 0, range},
        {"1001", false, 0, range},
        {"-5", false, 0, range},
        {"12345678901234567890", false, 0, range},
        {"-12345678901234567890", false, 0, range},
        {"4294967297", false, 0, range},  // wraps to 1 if cut to 32 bits
        {"", false, 0, kIntegerMessage},
        {"10s", false, 0, kIntegerMessage},
        {"ten", false, 0, kIntegerMessage},
    };
    for (const Case& c : cases) {
        const StaleSecondsResult r = ParseStaleSeconds(c.text);
        EXPECT_EQ(r.ok, c.ok) << c.text;
        EXPECT_EQ(r.message, c.message) << c.text;
        if (c.ok) {
            EXPECT_EQ(r.seconds, c.seconds) << c.text;
        }
    }
}

std::vector<int32_t> Ports(const std::vector<PortEntry>& entries) {
    std::vector<int32_t> ports;
    for (const PortEntry& e : entries) ports.push_back(e.port);
    return ports;
}

TEST(PortListTest, SlaveListLeavesOutTheMasterPort) {
    const auto three = SlavePortEntries(3);
    EXPECT_EQ(Ports(three), (std::vector<int32_t>{1, 2, 4, 5, 6}));
    std::vector<std::string> texts;
    for (const PortEntry& e : three) texts.push_back(e.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"COMM 1", "COMM 2", "COMM 4", "COMM 5", "COMM 6"}));
    for (int32_t outside : {0, 7, -1, 100})
        EXPECT_EQ(Ports(SlavePortEntries(outside)), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(Ports(MasterPortEntries()), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
}

TEST(PortListTest, MasterPositionRoundTrip) {
    for (int32_t port = 1; port <= 6; ++port)
        EXPECT_EQ(MasterPortAt(MasterPortPosition(port)), port);
    EXPECT_EQ(MasterPortPosition(0), -1);
    EXPECT_EQ(MasterPortPosition(7), -1);
    EXPECT_EQ(MasterPortAt(-1), 0);
    EXPECT_EQ(MasterPortAt(6), 0);
}

TEST(SerialTablesTest, PositionsAndValues) {
    const uint32_t bauds[] = {115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200, 600, 300};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(ListPosition(kBaudRateEntries, bauds[i]), i);
        EXPECT_EQ(ListValue(kBaudRateEntries, i, 0), bauds[i]);
    }
    EXPECT_STREQ(kBaudRateEntries[0].text, "115.2K");
    EXPECT_STREQ(kBaudRateEntries[2].text, "38.4K");
    EXPECT_STREQ(kBaudRateEntries[3].text, "19.2K");
    EXPECT_EQ(ListPosition(kBaudRateEntries, 14400), -1);
    EXPECT_EQ(ListValue(kBaudRateEntries, -1, 14400), 14400u);
    EXPECT_EQ(ListPosition(kDataBitsEntries, 7), 1);
    // Stop bits and parity carry the line record's codes, not their captions.
    EXPECT_EQ(ListValue(kStopBitsEntries, 1, 9), 1u);  // "1.5"
    EXPECT_EQ(ListValue(kStopBitsEntries, 2, 9), 0u);  // "1"
    EXPECT_STREQ(kStopBitsEntries[ListPosition(kStopBitsEntries, 2)].text, "2");
    EXPECT_STREQ(kParityEntries[ListPosition(kParityEntries, 0)].text, "NONE");
    EXPECT_STREQ(kParityEntries[ListPosition(kParityEntries, 1)].text, "ODD");
    EXPECT_STREQ(kParityEntries[ListPosition(kParityEntries, 2)].text, "EVEN");
    EXPECT_EQ(ListPosition(kParityEntries, 3), -1);
}

TEST(PointTextTest, TypeTitleAndLabels) {
    EXPECT_EQ(PointTypeText(1), "COIL STATUS");
    EXPECT_EQ(PointTypeText(2), "INPUT STATUS");
    EXPECT_EQ(PointTypeText(3), "HOLDING REGISTER");
    EXPECT_EQ(PointTypeText(4), "INPUT REGISTER");
    EXPECT_EQ(PointTypeText(0), "");
    EXPECT_EQ(PointTypeText(5), "");
    EXPECT_EQ(PointIndexTitle(0), "Modbus Point Index 0");
    EXPECT_EQ(PointIndexTitle(12), "Modbus Point Index 12");
    EXPECT_EQ(PointLineLabel(5), "0005: ");
    EXPECT_EQ(PointLineLabel(123), "0123: ");
    EXPECT_EQ(PointLineLabel(9991), "9991: ");
    EXPECT_EQ(PointLineLabel(10000), "10000: ");
    EXPECT_EQ(PointLineLabel(65535), "65535: ");
}

std::unique_ptr<PointBlock> MakeBlock(uint8_t type, uint16_t first, std::vector<uint16_t> values) {
    auto block =
        std::make_unique<PointBlock>(uint8_t{1}, type, first, static_cast<int32_t>(values.size()));
    EXPECT_TRUE(block->AllocateValues());
    for (size_t i = 0; i < values.size(); ++i) block->m_values[i] = values[i];
    return block;
}

TEST(PointLinesTest, RegisterExampleOfTwelve) {
    auto block = MakeBlock(3, 100, {7, 1234, 65535, 0, 0, 0, 0, 0, 0, 0, 42, 9});
    EXPECT_EQ(PointLines(*block), (std::vector<std::string>{
                                      "0100: 0007 1234 65535 0000 0000 0000 0000 0000 0000 0000 ",
                                      "0110: 0042 0009 ",
                                  }));
}

TEST(PointLinesTest, TwentyFiveCoils) {
    std::vector<uint16_t> values(25, 0);
    values[0] = 1;
    values[9] = 0xFF00;  // any non-zero word is on
    values[24] = 2;
    auto block = MakeBlock(1, 1, values);
    EXPECT_EQ(PointLines(*block), (std::vector<std::string>{
                                      "0001: 1 0 0 0 0 0 0 0 0 1 ",
                                      "0011: 0 0 0 0 0 0 0 0 0 0 ",
                                      "0021: 0 0 0 0 1 ",
                                  }));
}

TEST(PointLinesTest, LineCountsAndFormatByType) {
    for (size_t count :
         {size_t{0}, size_t{1}, size_t{9}, size_t{10}, size_t{11}, size_t{20}, size_t{125}}) {
        auto block = MakeBlock(4, 1, std::vector<uint16_t>(count, 3));
        EXPECT_EQ(PointLines(*block).size(), (count + 9) / 10) << count;
    }
    auto ten = MakeBlock(4, 1, std::vector<uint16_t>(10, 3));
    EXPECT_EQ(PointLines(*ten).front(), "0001: 0003 0003 0003 0003 0003 0003 0003 0003 0003 0003 ");
    // Type 0 and 2 read as bits, 5 and up as registers.
    EXPECT_EQ(PointLines(*MakeBlock(0, 1, {5}))[0], "0001: 1 ");
    EXPECT_EQ(PointLines(*MakeBlock(2, 1, {0}))[0], "0001: 0 ");
    EXPECT_EQ(PointLines(*MakeBlock(9, 1, {5}))[0], "0001: 0005 ");
}

TEST(PointLinesTest, LabelsRunPastTheLast16BitPoint) {
    auto block = MakeBlock(3, 65530, std::vector<uint16_t>(12, 1));
    const auto lines = PointLines(*block);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].substr(0, 7), "65540: ");
}

TEST(PointLinesTest, NegativeCountGivesNoLines) {
    PointBlock block(1, 3, 1, -4);
    EXPECT_TRUE(PointLines(block).empty());
}

}  // namespace
