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

}  // namespace
