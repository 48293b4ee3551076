// The scrape's text: the families of a hand-filled snapshot, the histogram
// from the device statistics, and the text as Debian's own clients read it
// (promtool, prometheus_client's parser).
#include <sys/wait.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_stats.h"
#include "metrics_text.h"
#include "support/temp_dir.h"

namespace {

using metrics::Snapshot;

// Two devices, one with a name, availability and exceptions; named points;
// the optional counts all given.
Snapshot FullSnapshot() {
    Snapshot s;
    // The quotes in the line's name make each sample test the escaping of label values.
    s.line = "boiler \"house\"";
    s.frames = {120, 110};
    s.checkErrors = {1, 2};
    metrics::DeviceMetrics pump;
    pump.device = 1;
    pump.name = "pump";
    pump.up = true;
    // The counts agree with each other: 55 answers, 3 polls without an answer and 2 exceptions
    // make 60 polls. The 57 timed responses are the answers and the exceptions together.
    pump.polls = 60;
    pump.answers = 55;
    pump.noAnswer = 3;
    pump.exceptionsByCode = {{2, 1}, {11, 1}};
    // Cumulative counts, one for each of the 13 bounds from 1 ms to 10 s, so they may never fall
    // from left to right. The fifth, 40, belongs to 20 ms and is the sample with le="0.02". The
    // last equals timed, so no response took longer than 10 s.
    pump.atMost = {0, 0, 1, 4, 40, 57, 57, 57, 57, 57, 57, 57, 57};
    pump.timed = 57;
    pump.sumSeconds = 0.75;
    metrics::DeviceMetrics meter;
    meter.device = 7;
    // The meter has no name, exceptions or timed responses, so it covers a missing name label and
    // a histogram of zeros. An availability of false is still a judgement and gives a 0, unlike
    // one left unset.
    meter.up = false;
    meter.polls = 60;
    meter.noAnswer = 60;
    s.devices = {pump, meter};
    s.points = {{1, "pump", "flow", "m3/h", 12.5}, {1, "pump", "state", "", 3}};
    s.serverClients = 2;
    s.mqttPublished = 40;
    s.mqttDropped = 5;
    s.captureWritten = 230;
    return s;
}

// Compares whole lines, so 5 doesn't match 55. The text's first line has no newline before it and
// can't be found this way.
bool Has(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsText, EveryFamilyOfAFullSnapshot) {
    const std::string text = metrics::Text(FullSnapshot());
    // In the text each quote of the name carries a backslash; the doubled backslashes here are the
    // C++ spelling of that.
    const std::string l = "line=\"boiler \\\"house\\\"\"";
    const std::string pump = l + ",device=\"1\",name=\"pump\"";
    const std::string meter = l + ",device=\"7\"";
    for (const std::string& want : std::vector<std::string>{
             "# TYPE tavrel_frames_total counter",
             "tavrel_frames_total{" + l + ",side=\"master\"} 120",
             "tavrel_frames_total{" + l + ",side=\"slave\"} 110",
             "tavrel_check_errors_total{" + l + ",side=\"slave\"} 2",
             "tavrel_device_polls_total{" + pump + "} 60",
             "tavrel_device_answers_total{" + meter + "} 0",
             "tavrel_device_exceptions_total{" + pump + ",code=\"2\"} 1",
             "tavrel_device_exceptions_total{" + pump + ",code=\"11\"} 1",
             "tavrel_device_no_answer_total{" + meter + "} 60",
             "# TYPE tavrel_device_up gauge",
             "tavrel_device_up{" + pump + "} 1",
             "tavrel_device_up{" + meter + "} 0",
             "# TYPE tavrel_device_response_seconds histogram",
             "tavrel_device_response_seconds_bucket{" + pump + ",le=\"0.001\"} 0",
             "tavrel_device_response_seconds_bucket{" + pump + ",le=\"0.02\"} 40",
             "tavrel_device_response_seconds_bucket{" + pump + ",le=\"10\"} 57",
             "tavrel_device_response_seconds_bucket{" + pump + ",le=\"+Inf\"} 57",
             "tavrel_device_response_seconds_count{" + pump + "} 57",
             "tavrel_device_response_seconds_sum{" + pump + "} 0.75",
             "tavrel_device_response_seconds_bucket{" + meter + ",le=\"+Inf\"} 0",
             "tavrel_point_value{" + pump + ",point=\"flow\",unit=\"m3/h\"} 12.5",
             "tavrel_point_value{" + pump + ",point=\"state\"} 3",
             "tavrel_server_clients{" + l + "} 2",
             "tavrel_mqtt_published_total{" + l + "} 40",
             "tavrel_mqtt_dropped_total{" + l + "} 5",
             "tavrel_capture_frames_written_total{" + l + "} 230",
         })
        EXPECT_TRUE(Has(text, want)) << want << "\nin:\n" << text;
    // No exceptions for the meter: no sample with a code of its own.
    EXPECT_EQ(text.find("tavrel_device_exceptions_total{" + meter), std::string::npos);
}

TEST(MetricsText, WhatIsNotThereIsLeftOut) {
    Snapshot s;
    s.line = "l";
    // Only the device number is set. Its poll counter still appears with 0, while the optional
    // families must be missing altogether, their TYPE lines included, because the search below is
    // for bare names.
    metrics::DeviceMetrics d;
    d.device = 3;
    s.devices = {d};
    const std::string text = metrics::Text(s);
    EXPECT_TRUE(Has(text, "tavrel_device_polls_total{line=\"l\",device=\"3\"} 0"));
    // Availability not judged, no points, no server, MQTT or recording.
    for (const char* absent :
         {"tavrel_device_up", "tavrel_device_exceptions_total", "tavrel_point_value",
          "tavrel_server_clients", "tavrel_mqtt_", "tavrel_capture_", "name=\""})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
}

// Response times in ms and the cumulative count at each bound (1 ms to 10 s).
TEST(MetricsText, TheHistogramComesFromTheDevicesResponseTimes) {
    DeviceStatistics stats;
    // The times sit on and next to bounds to show that a bound includes its own value: 0 and 1
    // both count at 1 ms, and 10 counts at 10 ms while 11 first counts at 20 ms. 70000 is above
    // the last bound, so it is in timed and the sum but in no bucket.
    const uint32_t timesMs[] = {0, 1, 2, 3, 10, 11, 199, 200, 201, 999, 1000, 10000, 70000};
    for (const uint32_t ms : timesMs) {
        // Each answer follows a poll of the same device, so polls, answers and timed all come to
        // 13.
        DecodedFrame poll;
        poll.side = FrameSide::Master;
        poll.checkOk = true;
        poll.device = 4;
        stats.Add(poll);
        DecodedFrame answer;
        answer.side = FrameSide::Slave;
        answer.checkOk = true;
        answer.device = 4;
        answer.hasPoll = true;
        answer.outcome = TransactionOutcome::Answered;
        answer.hasResponseTime = true;
        answer.responseTimeMs = ms;
        stats.Add(answer);
    }
    MessageStatistics message;
    // The frame totals come from the message statistics, not from the device statistics, so they
    // are set separately here.
    message.m_frameCount[0] = 13;
    Snapshot s;
    metrics::FillCounts(s, message, stats);
    ASSERT_EQ(s.devices.size(), 1u);
    const metrics::DeviceMetrics& d = s.devices[0];
    EXPECT_EQ(d.polls, 13u);
    EXPECT_EQ(d.answers, 13u);
    EXPECT_EQ(d.timed, 13u);
    // The times add up to 82626 ms, with the 70000 included.
    EXPECT_DOUBLE_EQ(d.sumSeconds, 82.626);
    // Bounds:                       1  2  5  10 20 50 100 200 500 1000 2000 5000 10000
    const std::array<uint64_t, 13> want = {2, 3, 4, 5, 6, 6, 6, 9, 9, 11, 11, 11, 12};
    EXPECT_EQ(d.atMost, want);
    EXPECT_EQ(s.frames[0], 13u);
}

// Runs command on the text in a file; its exit status and output.
int RunOn(const std::string& text, const std::string& command, std::string& output) {
    tsupport::ScopedTempDir dir("tavrel-metrics");
    const std::string in = (dir.Path() / "scrape").string(), out = (dir.Path() / "out").string();
    // The temporary stream is closed by the end of this statement, so the command reads the
    // complete text.
    std::ofstream(in) << text;
    // The file's path is put after the command, so a command ending in < gets the text on standard
    // input and others get the path as an argument. Error output is merged in, so a failed check
    // can show its reason.
    const int status = std::system((command + " " + in + " >" + out + " 2>&1").c_str());
    std::ifstream got(out);
    output.assign(std::istreambuf_iterator<char>(got), std::istreambuf_iterator<char>());
    // A command ended by a signal gives -1, which no exit status can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MetricsText, DebiansClientsReadTheTextClean) {
    const std::string text = metrics::Text(FullSnapshot());
    std::string output;
    // promtool's lint: names, units, _total, help texts.
    EXPECT_EQ(RunOn(text, "promtool check metrics <", output), 0) << output;
    // Exit status 0 alone isn't enough: promtool must have nothing to remark on either.
    EXPECT_EQ(output, "");
    EXPECT_EQ(RunOn(text, "/usr/bin/python3 " CHECK_EXPOSITION, output), 0) << output;
    EXPECT_NE(output.find("tavrel_device_response_seconds:histogram"), std::string::npos) << output;
    // The parser names a counter's family without its _total suffix.
    EXPECT_NE(output.find("tavrel_device_polls:counter"), std::string::npos) << output;
}

TEST(MetricsText, TheCheckerCatchesAHistogramWithoutInf) {
    // The parser takes this; the checker must not.
    std::string text = metrics::Text(FullSnapshot());
    // The count of 57 picks the pump's bucket; the meter's +Inf bucket has 0 and stays in the
    // text.
    const std::string inf = "le=\"+Inf\"} 57\n";
    const size_t at = text.find(inf);
    ASSERT_NE(at, std::string::npos);
    // Widens the match to the whole line: from just after the previous newline through the newline
    // that ends inf. The lines around it stay intact, so the missing bucket is the only
    // difference.
    const size_t start = text.rfind('\n', at) + 1;
    text.erase(start, at + inf.size() - start);
    std::string output;
    // Exactly 1 is expected, so a checker that can't be started, for which the shell gives 127,
    // doesn't pass as a catch.
    EXPECT_EQ(RunOn(text, "/usr/bin/python3 " CHECK_EXPOSITION, output), 1) << output;
    EXPECT_NE(output.find("no +Inf bucket"), std::string::npos) << output;
}

}  // namespace
