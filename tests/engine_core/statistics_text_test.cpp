#include <gtest/gtest.h>

#include "statistics_text.h"

namespace {

TEST(StatisticsText, Formats) {
    struct Case {
        uint32_t count;
        const char* countText;
        float mean;
        const char* meanText;
    };
    const Case cases[] = {
        {0, "0", 0.0f, "0.00"},
        {42, "42", 12.5f, "12.50"},
        {2147483647u, "2147483647", 44.0f, "44.00"},
        {2147483648u, "-2147483648", 1234.567f, "1234.57"},
        {4294967295u, "-1", 99.999f, "100.00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatStatisticsCount(c.count), c.countText);
        EXPECT_EQ(FormatStatisticsMean(c.mean), c.meanText);
    }
}

TEST(StatisticsText, FieldsInDialogOrder) {
    MessageStatistics s;
    s.m_frameCount[0] = 10;
    s.m_crcErrorCount[0] = 1;
    s.m_frameCount[1] = 9;
    s.m_crcErrorCount[1] = 2;
    s.m_quickestResponse = 30;
    s.m_longestResponse = 60;
    s.m_averageResponse = 44.0f;
    EXPECT_EQ(StatisticsReport(s),
              "Total Number of Polls by Master: 10\n"
              "Master Transmit CRC Errors: 1\n"
              "Number of Slave Response Messages: 9\n"
              "Slave Transmit CRC Errors: 2\n"
              "Quickest: 30\n"
              "Longest: 60\n"
              "Average: 44.00\n");
    const auto fields = StatisticsFields(s);
    for (size_t i = 0; i < fields.size(); ++i)
        EXPECT_EQ(fields[i].control, 1009 + static_cast<int>(i));
}

// The status bar's traffic pane: a rate that survives a reset (the count goes back) and
// the counter's wrap, and counts a user reads at a glance.
TEST(StatisticsText, TrafficPane) {
    struct Case {
        uint32_t before, now;
        int64_t ms;
        double rate;
    };
    const Case rates[] = {
        {100, 417, 1000, 317.0}, {100, 100, 1000, 0.0}, {500, 20, 1000, 20.0},  // a reset
        {0, 10, 500, 20.0},      {7, 9, 0, 0.0},
    };
    for (const Case& c : rates)
        EXPECT_DOUBLE_EQ(FramesPerSecond(c.before, c.now, c.ms), c.rate)
            << c.before << " " << c.now;
    EXPECT_EQ(TrafficText(1234567, 317.4, 3), "1,234,567 frames  317/s  3 errors");
    EXPECT_EQ(TrafficText(1, 0.5, 1), "1 frame  0.5/s  1 error");
    EXPECT_EQ(TrafficText(0, 0, 0), "0 frames  0.0/s  0 errors");
}

TEST(StatisticsText, CountsOrigin) {
    using Kind = CountsOrigin::Kind;
    EXPECT_EQ(CountsOriginText({Kind::Start, 0, {}}, "06:00:01"),
              "Counting since the program started at 06:00:01");
    EXPECT_EQ(CountsOriginText({Kind::Connect, 0, {}}, "06:12:03"),
              "Counting since Connect at 06:12:03");
    EXPECT_EQ(CountsOriginText({Kind::Reset, 0, {}}, "07:00:00"),
              "Counting since Reset at 07:00:00");
    EXPECT_EQ(CountsOriginText({Kind::Capture, 0, "line.pcapng"}, "06:20:00"),
              "Counts of the capture line.pcapng (opened 06:20:00); the line's own come back at "
              "Connect");
}

}  // namespace
