/*
 * Tests of the message list's rows: storing, decoding again, column texts, filtering, finding,
 * selecting and CSV export. A local helper plays one serial line, building frames and decoding
 * each slave frame against the poll just before it, so frames have to be made in the order they
 * would pass on the line. The messages go into a RowStore, which numbers rows from 0 and drops the
 * oldest past its limit. ShownRows maps positions in the filtered view to those sequence numbers.
 * Searches and selections work on positions, while the store is read by sequence number.
 */
#include "list_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "engine_core/frames.h"
#include "frame_decode.h"
#include "kestrix.h"
#include "monitor_message.h"
#include "support/frame_block.h"

namespace {

using testframes::Rtu;

std::vector<uint8_t> Ascii(std::string_view text) { return {text.begin(), text.end()}; }

// A message decoded as the engine decodes it: a slave frame against the poll before it.
struct Line {
    int mode = MODE_RTU;
    // The poll that the next slave frame is decoded against. It lives for one frame only, since
    // Frame replaces or clears it every time.
    PendingPoll pending;
    // Zero sets no limit here: answers 12 ms after their poll still decode as "answered" with it.
    uint32_t answerTimeoutMs = 0;
    // With this base, tick 0 reads as 22:13:20.000, so a frame at tick 45 shows 22:13:20.045.
    TimeBase base{1'700'000'000, 0, 0};

    // Builds one message and moves the line on by one frame. Call it in line order with rising
    // ticks, because the response time comes from the poll's tick kept in the pending poll.
    std::unique_ptr<MonitorMessage> Frame(bool master, std::vector<uint8_t> bytes, uint32_t tick) {
        auto message = std::make_unique<MonitorMessage>();
        // Attach comes first, as the decoding below reads the message's own m_bytes.
        message->Attach(0, AdoptFrame(tsupport::FrameBlockOf(bytes, tick)), base);
        message->m_fromMaster = master;
        const FrameSide side = master ? FrameSide::Master : FrameSide::Slave;
        // A master frame gets no pending poll, as it asks rather than answers.
        message->m_decoded = DecodeFrame(message->m_bytes, bytes.size(), mode, side,
                                         master ? nullptr : &pending, tick, answerTimeoutMs);
        // The check result is filled in after decoding, and must be set before the pending poll is
        // chosen below, which reads it through the reference f.
        message->m_decoded.checkOk = message->IsValid(mode);
        const DecodedFrame& f = message->m_decoded;
        // Cleared only after DecodeFrame has used it. A slave frame, a broadcast or a master frame
        // with a failed check therefore leaves nothing for the next slave frame to answer.
        pending = PendingPoll{};
        if (master && f.checkOk && !f.broadcast)
            pending = {true, f.device, f.function, f.address, f.quantity, tick};
        return message;
    }
};

// Every kind of frame decodes again from the row as the engine decoded it, and the row
// keeps what the filter and the colours read.
TEST(ListRows, RowsDecodeAgainAsTheEngineDid) {
    struct Case {
        const char* name;
        int mode;
        std::vector<std::pair<bool, std::vector<uint8_t>>> frames;  // side, bytes
        uint32_t answerTimeoutMs;
    };
    std::vector<uint8_t> broken = Rtu({0x05, 0x03, 0x00, 0x00, 0x00, 0x02});
    // Inverting the last byte spoils the check and leaves the device, function and address fields
    // readable.
    broken.back() ^= 0xFF;
    const Case cases[] = {
        {"read and its answer",
         MODE_RTU,
         {{true, Rtu({0x11, 0x03, 0x00, 0x6B, 0x00, 0x02})},
          {false, Rtu({0x11, 0x03, 0x04, 0x02, 0x2B, 0x00, 0x64})}},
         0},
        {"exception",
         MODE_RTU,
         {{true, Rtu({0x01, 0x03, 0x00, 0x00, 0x00, 0x01})}, {false, Rtu({0x01, 0x83, 0x02})}},
         0},
        {"late answer",
         MODE_RTU,
         {{true, Rtu({0x01, 0x01, 0x00, 0x00, 0x00, 0x0A})},
          {false, Rtu({0x01, 0x01, 0x02, 0x05, 0x01})}},
         5},
        {"failed check", MODE_RTU, {{true, broken}}, 0},
        {"write multiple",
         MODE_RTU,
         {{true, Rtu({0x01, 0x10, 0x00, 0x01, 0x00, 0x01, 0x02, 0x12, 0x34})},
          {false, Rtu({0x01, 0x10, 0x00, 0x01, 0x00, 0x01})}},
         0},
        {"ascii read and answer",
         MODE_ASCII,
         {{true, Ascii(":010300000001FB\r\n")}, {false, Ascii(":0103020005F5\r\n")}},
         0},
    };
    for (const Case& c : cases) {
        Line line;
        line.mode = c.mode;
        line.answerTimeoutMs = c.answerTimeoutMs;
        RowStore store(100);
        uint32_t tick = 1000;
        std::vector<std::unique_ptr<MonitorMessage>> messages;
        for (const auto& [master, bytes] : c.frames) {
            messages.push_back(line.Frame(master, bytes, tick));
            store.AddMessage(*messages.back(), c.mode);
            // The answer comes 12 ms after its poll, at 1012 against 1000. That is past the 5 ms
            // timeout of the "late answer" case, while the cases with 0 have no limit to pass.
            tick += 12;
        }
        ASSERT_EQ(store.Size(), messages.size()) << c.name;
        for (size_t i = 0; i < messages.size(); ++i) {
            const MonitorMessage& m = *messages[i];
            // The index serves as the sequence number because the limit of 100 is not reached, so
            // no row has dropped out and the first is still 0.
            const ListRow& row = store.At(static_cast<int64_t>(i));
            EXPECT_EQ(DecodedText(store.Decode(row)), DecodedText(m.Decoded())) << c.name << i;
            EXPECT_EQ(store.FormatLine(row), m.FormatLine()) << c.name << i;
            EXPECT_EQ(row.IsFault(), DecodedIsFault(m.Decoded())) << c.name << i;
            EXPECT_EQ(row.outcome, m.Decoded().outcome) << c.name << i;
        }
    }
}

// The columns of a message: its time to the millisecond, the decoded fields in their own
// columns, the values and notes in Data, and its bytes last (an ASCII frame as its text).
TEST(ListRows, ColumnTexts) {
    Line line;
    RowStore store(100);
    const auto poll = line.Frame(true, Rtu({0x11, 0x03, 0x00, 0x6B, 0x00, 0x02}), 45);
    const auto answer = line.Frame(false, Rtu({0x11, 0x03, 0x04, 0x02, 0x2B, 0x00, 0x64}), 57);
    store.AddMessage(*poll, MODE_RTU);
    store.AddMessage(*answer, MODE_RTU);
    store.AddMarker("Disconnected");
    // The mode is handed over with each message, so RTU and ASCII rows can share one store and
    // each still formats in its own way.
    line.mode = MODE_ASCII;
    const auto ascii = line.Frame(true, Ascii(":010300000001FB\r\n"), 2000);
    store.AddMessage(*ascii, MODE_ASCII);

    const ColumnTexts p = RowColumns(store, 0);
    const ColumnTexts expectedPoll = {"1",
                                      "22:13:20.045",
                                      "Master",
                                      "17",
                                      "Read Holding Registers (3)",
                                      "107 (point 108)",
                                      "2",
                                      "",
                                      "",
                                      "",
                                      "11 03 00 6B 00 02 B7 47"};
    EXPECT_EQ(p, expectedPoll);
    const ColumnTexts a = RowColumns(store, 1);
    EXPECT_EQ(a[static_cast<size_t>(Column::Side)], "Slave");
    EXPECT_EQ(a[static_cast<size_t>(Column::Response)], "12 ms");
    EXPECT_EQ(a[static_cast<size_t>(Column::Outcome)], "answered");
    EXPECT_EQ(a[static_cast<size_t>(Column::Data)], "values 555 100");
    const ColumnTexts m = RowColumns(store, 2);
    // A marker takes a sequence number like a message does. Sequence 2 shows as "3" because the
    // Number column counts from 1.
    EXPECT_EQ(m[static_cast<size_t>(Column::Number)], "3");
    EXPECT_EQ(m[static_cast<size_t>(Column::Data)], "Disconnected");
    EXPECT_EQ(m[static_cast<size_t>(Column::Time)], "");
    EXPECT_EQ(RowColumns(store, 3)[static_cast<size_t>(Column::Bytes)], ":010300000001FB");
    // The copied line joins the columns with tabs, in column order.
    EXPECT_EQ(RowCopyLine(p).find("1\t22:13:20.045\tMaster\t17\t"), 0u);

    EXPECT_EQ(BytesText("\x01\xff", false), "01 FF");
    // In ASCII text the closing CR LF is left out, and a byte that can't be printed appears as its
    // hex value in angle brackets.
    EXPECT_EQ(BytesText(":01\x7f\r\n", true), ":01<7F>");
}

// Two different ports are written as a pair and two equal ones once, so {3, 3} gives "COM3".
// Parity 2 reads E and 1 reads O; the stop bits setting 0 reads 1 and 2 reads 2.
TEST(ListRows, MarkerTexts) {
    LineSettingsText line{1, 2, 19200, 8, 2, 0, MODE_RTU};
    EXPECT_EQ(ConnectedMarker(line), "Connected COM1/COM2 19200 8E1 RTU");
    line = {3, 3, 9600, 7, 1, 2, MODE_ASCII};
    EXPECT_EQ(ConnectedMarker(line), "Connected COM3 9600 7O2 ASCII");
    EXPECT_EQ(DisconnectedMarker(), "Disconnected");
    EXPECT_EQ(CaptureStartMarker("line.pcapng"), "Capture line.pcapng");
    EXPECT_EQ(CaptureEndMarker("line.pcapng", 1200), "Capture line.pcapng: 1200 frames");
    EXPECT_EQ(FrozenMarker(1), "1 message not shown while frozen");
    EXPECT_EQ(FrozenMarker(37), "37 messages not shown while frozen");
}

// Rows drop out at the front by messages; sequence numbers stay, and a filter's
// positions drop with them.
TEST(ListRows, LimitDropsTheOldestAndKeepsNumbers) {
    Line line;
    RowStore store(3);
    ShownRows slaves;
    RowFilter filter;
    filter.side = FrameSide::Slave;
    slaves.SetFilter(store, filter);
    int64_t dropped = 0;
    std::vector<std::unique_ptr<MonitorMessage>> keep;
    for (int i = 0; i < 6; ++i) {
        keep.push_back(line.Frame(i % 2 == 0, Rtu({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}),
                                  static_cast<uint32_t>(i)));
        dropped += store.AddMessage(*keep.back(), MODE_RTU);
        // The row just added is always the last, so its sequence number is EndSeq() - 1 even when
        // AddMessage has dropped rows at the front. The marker added below is not passed to
        // OnAppend, which is why the slaves' rows do not include it.
        slaves.OnAppend(store, store.EndSeq() - 1);
        slaves.OnDropFront(store);
        if (i == 2) dropped += store.AddMarker("Disconnected");
    }
    // Six messages and a marker after the third, three messages kept: the marker stays
    // in front of them.
    EXPECT_EQ(store.MessageCount(), 3);
    // The limit counts messages, not markers. With the marker at seq 3, the messages are 0, 1, 2,
    // 4, 5 and 6; adding 4, 5 and 6 pushes out 0, 1 and 2, one each time.
    EXPECT_EQ(dropped, 3);
    EXPECT_EQ(store.FirstSeq(), 3);
    EXPECT_EQ(store.EndSeq(), 7);
    EXPECT_TRUE(store.At(3).IsMarker());
    EXPECT_EQ(RowColumns(store, 4)[0], "5");
    ASSERT_EQ(slaves.Count(store), 2);  // the slaves' seqs 1, 4 and 6; 1 dropped out
    EXPECT_EQ(slaves.SeqAt(store, 0), 4);
    EXPECT_EQ(slaves.SeqAt(store, 1), 6);

    // Lowering the limit drops rows at once and returns how many: the marker 3 goes along with
    // messages 4 and 5, leaving only seq 6.
    EXPECT_EQ(store.SetLimit(1), 3);
    EXPECT_EQ(store.FirstSeq(), 6);
    // Markers alone stay bounded too.
    for (int i = 0; i < 10; ++i) store.AddMarker("Disconnected");
    EXPECT_LE(store.Size(), 2u);
}

TEST(ListRows, FilterShowsDeviceFunctionSideOrOutcome) {
    Line line;
    RowStore store(100);
    std::vector<std::unique_ptr<MonitorMessage>> keep;
    // The tick is worked out before the message is pushed, so the frames come at 0, 10, 20 and so
    // on, and each answer is 10 ms after its poll.
    auto add = [&](bool master, std::vector<uint8_t> bytes) {
        keep.push_back(
            line.Frame(master, std::move(bytes), 10 * static_cast<uint32_t>(keep.size())));
        store.AddMessage(*keep.back(), MODE_RTU);
    };
    std::vector<uint8_t> broken = Rtu({0x05, 0x03, 0x00, 0x00, 0x00, 0x02});
    broken.back() ^= 0xFF;
    add(true, Rtu({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}));  // 0
    add(false, Rtu({0x01, 0x03, 0x02, 0x00, 0x07}));       // 1 answered
    add(true, Rtu({0x02, 0x04, 0x00, 0x00, 0x00, 0x01}));  // 2
    add(false, Rtu({0x02, 0x84, 0x02}));                   // 3 exception
    store.AddMarker("Disconnected");                       // 4
    add(true, broken);                                     // 5 check error
    struct Case {
        const char* name;
        RowFilter filter;
        std::vector<int64_t> seqs;
    };
    RowFilter device2;
    device2.device = 2;
    RowFilter function3;
    function3.function = 3;
    RowFilter master;
    master.side = FrameSide::Master;
    RowFilter faults;
    faults.outcome = RowFilter::Outcome::Faults;
    RowFilter answered;
    answered.outcome = RowFilter::Outcome::Answered;
    // Criteria that are set must all hold: device 2 alone gives seqs 2 and 3, and asking for the
    // slave side as well leaves 3.
    RowFilter both = device2;
    both.side = FrameSide::Slave;
    // The marker, seq 4, passes every filter. The frame with the bad check still matches by its
    // function and side, and counts as a fault together with the exception, which does not count
    // as answered.
    const Case cases[] = {
        {"none", RowFilter{}, {0, 1, 2, 3, 4, 5}},
        {"device 2", device2, {2, 3, 4}},
        {"function 3", function3, {0, 1, 4, 5}},
        {"master", master, {0, 2, 4, 5}},
        {"faults", faults, {3, 4, 5}},
        {"answered", answered, {1, 4}},
        {"device 2 slave", both, {3, 4}},
    };
    for (const Case& c : cases) {
        ShownRows shown;
        shown.SetFilter(store, c.filter);
        std::vector<int64_t> seqs;
        for (int64_t i = 0; i < shown.Count(store); ++i) seqs.push_back(shown.SeqAt(store, i));
        EXPECT_EQ(seqs, c.seqs) << c.name;
        // PositionOf has to be the inverse of SeqAt for each row shown.
        for (size_t i = 0; i < c.seqs.size(); ++i)
            EXPECT_EQ(shown.PositionOf(store, c.seqs[i]), static_cast<int64_t>(i)) << c.name;
    }
}

TEST(ListRows, FindTextAndNextErrorWrapRound) {
    Line line;
    RowStore store(100);
    std::vector<std::unique_ptr<MonitorMessage>> keep;
    auto add = [&](bool master, std::vector<uint8_t> bytes) {
        keep.push_back(
            line.Frame(master, std::move(bytes), 10 * static_cast<uint32_t>(keep.size())));
        store.AddMessage(*keep.back(), MODE_RTU);
    };
    add(true, Rtu({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}));   // 0
    add(false, Rtu({0x01, 0x83, 0x02}));                    // 1 exception
    add(true, Rtu({0x02, 0x06, 0x00, 0x04, 0x12, 0x34}));   // 2 write
    add(false, Rtu({0x02, 0x06, 0x00, 0x04, 0x12, 0x34}));  // 3
    store.AddMarker("Disconnected");                        // 4
    // Without SetFilter all rows are shown, so positions equal sequence numbers until a filter is
    // set below.
    ShownRows shown;
    struct Case {
        const char* needle;
        int64_t from;
        bool forward;
        std::optional<int64_t> found;
    };
    // A search starts at the row next to "from" and looks at "from" itself last, so -1 going
    // forward begins at the top. Going back from 2 it looks at 1, 0, then wraps to 4 and finds 3.
    // Case is ignored, and an empty needle finds nothing.
    const Case cases[] = {
        {"illegal data", -1, true, 1},
        {"ILLEGAL DATA", 1, true, 1},  // wraps round to itself
        {"write single", 2, true, 3},
        {"write single", 3, true, 2},
        {"write single", 2, false, 3},
        {"disconnected", -1, true, 4},
        {"12 34", 0, true, 2},  // the bytes column
        {"nothing like it", -1, true, std::nullopt},
        {"", -1, true, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindText(store, shown, c.from, c.needle, c.forward), c.found) << c.needle;
        // A row a step finds the same, and looks at each row once.
        RowSearch search(store, shown, c.from, c.needle, c.forward);
        std::optional<int64_t> found;
        int steps = 0;
        // Each step overwrites the result, so the search must be Done as soon as it finds a row,
        // or a later step would lose the match.
        while (!search.Done()) {
            found = search.Step(store, shown, 1);
            ++steps;
        }
        EXPECT_EQ(found, c.found) << c.needle;
        EXPECT_LE(steps, 5) << c.needle;
        if (!c.found) {
            EXPECT_EQ(search.Percent(), 100) << c.needle;
        }
    }
    EXPECT_EQ(FindError(store, shown, -1), 1);
    EXPECT_EQ(FindError(store, shown, 1), 1);  // the only one, found again
    RowFilter device2;
    device2.device = 2;
    // Positions now count only seqs 2, 3 and the marker 4. The exception belongs to device 1 and
    // is hidden, so no error is found, and the write poll at seq 2 is at position 0.
    shown.SetFilter(store, device2);
    EXPECT_EQ(FindError(store, shown, -1), std::nullopt);
    EXPECT_EQ(FindText(store, shown, -1, "write single"), 0);  // a position among the shown
}

// Ranges are inclusive at both ends, kept in order and joined when they touch. A Shift click
// replaces the whole selection with the span from the anchor; a Ctrl click toggles one row and
// moves the anchor there.
TEST(ListRows, SelectionClicksAndDrops) {
    using Ranges = std::vector<std::pair<int64_t, int64_t>>;
    RowSelection s;
    EXPECT_TRUE(s.Empty());
    EXPECT_EQ(s.Current(), -1);
    s.ShiftClick(4);  // no anchor yet: a click
    EXPECT_EQ(s.Ranges(), (Ranges{{4, 4}}));
    s.ShiftClick(8);
    EXPECT_EQ(s.Ranges(), (Ranges{{4, 8}}));
    s.ShiftClick(2);  // from the same anchor
    EXPECT_EQ(s.Ranges(), (Ranges{{2, 4}}));
    // Taking 3 out of 2 to 4 splits the range in two, and the second click on it joins them again.
    s.CtrlClick(3);
    EXPECT_EQ(s.Ranges(), (Ranges{{2, 2}, {4, 4}}));
    s.CtrlClick(3);
    EXPECT_EQ(s.Ranges(), (Ranges{{2, 4}}));
    s.CtrlClick(10);
    s.ShiftClick(12);  // the anchor moved to 10
    EXPECT_EQ(s.Ranges(), (Ranges{{10, 12}}));
    s.CtrlClick(5);
    EXPECT_TRUE(s.Contains(5));
    EXPECT_TRUE(s.Contains(11));
    EXPECT_FALSE(s.Contains(9));
    EXPECT_EQ(s.Current(), 5);
    // Row 5 goes and the range 10 to 12 is cut to 11 to 12. The current row was 5, so it moves up
    // to the first row left.
    s.DropBefore(11);
    EXPECT_EQ(s.Ranges(), (Ranges{{11, 12}}));
    EXPECT_EQ(s.Current(), 11);
    s.Click(20);
    EXPECT_EQ(s.Ranges(), (Ranges{{20, 20}}));
    s.Clear();
    EXPECT_TRUE(s.Empty());
}

// A field is quoted only if it holds a comma, a quote, a CR or an LF, and quotes inside are
// doubled. Lines end in CR LF, and an empty last field still leaves its comma.
TEST(ListRows, CsvQuotesAsRfc4180) {
    struct Case {
        std::string_view field, csv;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"values 1, 2", "\"values 1, 2\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\r", "\"cr\r\""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(CsvField(c.field), c.csv) << c.field;
    EXPECT_EQ(CsvLine({"a", "b,c", ""}), "a,\"b,c\",\r\n");

    Line line;
    RowStore store(100);
    const auto poll = line.Frame(true, Rtu({0x01, 0x03, 0x00, 0x00, 0x00, 0x02}), 5);
    const auto answer = line.Frame(false, Rtu({0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02}), 9);
    store.AddMessage(*poll, MODE_RTU);
    store.AddMessage(*answer, MODE_RTU);
    ShownRows shown;
    std::ostringstream all;
    ASSERT_TRUE(WriteCsv(all, store, shown));
    const std::string csv = all.str();
    EXPECT_EQ(csv.find("No.,Time,Side,Device,Function,Address,Qty,Response,Outcome,Data,Bytes\r\n"),
              0u);
    // The address and quantity in the answer's row come from its poll, as the answer itself
    // carries only a byte count and values. The 4 ms is tick 9 less tick 5.
    EXPECT_NE(csv.find("\r\n2,22:13:20.009,Slave,1,Read Holding Registers (3),0 (point 1),2,4 ms,"
                       "answered,values 1 2,01 03 04 00 01 00 02 "),
              std::string::npos);
    RowSelection second;
    second.Click(1);
    std::ostringstream selected;
    ASSERT_TRUE(WriteCsv(selected, store, shown, &second));
    const std::string one = selected.str();
    // One line feed ends the header and one the selected row, so the header is written for a
    // selection too.
    EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 2);
}

}  // namespace

// A search in steps has to remember its place by sequence number, since positions shift whenever
// rows drop out at the front between two steps.
TEST(ListRows, AStepwiseFindKeepsItsPlaceWhileRowsComeAndGo) {
    // Four rows, seqs 0 to 3; the one sought (an input-register poll) is seq 2.
    const uint8_t functions[] = {3, 3, 4, 3};
    ShownRows shown;
    struct Case {
        const char* name;
        bool forward;
        int64_t from;
        int added;  // rows that come after the first step (as many drop out at the front)
        std::optional<int64_t> found;  // its position when found
    };
    const Case cases[] = {
        // Looked at seq 0; seqs 0 and 1 drop out: on at seq 2, now at position 0.
        {"forward, the row looked at gone", true, -1, 2, 0},
        {"forward, nothing gone", true, -1, 0, 2},
        // Looked at seq 3; one drops out: on at seq 2, now at position 1.
        {"backward, the front gone", false, 4, 1, 1},
        // Looked at seq 1 (from 0); three drop out, seq 2 among them before it was
        // looked at, and the rows left hold no such poll.
        {"forward, the row sought gone", true, 0, 3, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        // The store is full after the four starting rows, so each row added later drops exactly
        // one at the front.
        RowStore rows(4);
        std::vector<std::unique_ptr<MonitorMessage>> keep;
        auto add = [&](uint8_t function) {
            keep.push_back(line.Frame(true, Rtu({1, function, 0x00, 0x00, 0x00, 0x01}),
                                      10 * static_cast<uint32_t>(keep.size())));
            rows.AddMessage(*keep.back(), MODE_RTU);
        };
        for (const uint8_t function : functions) add(function);
        RowSearch search(rows, shown, c.from, "input registers", c.forward);
        // The first step looks at one row that does not match, which leaves the search under way
        // while the rows change.
        ASSERT_EQ(search.Step(rows, shown, 1), std::nullopt);
        // The new rows are holding-register polls, so they can't match, and only the row at seq 2
        // can be found.
        for (int i = 0; i < c.added; ++i) add(3);
        std::optional<int64_t> found;
        while (!search.Done()) found = search.Step(rows, shown, 1);
        EXPECT_EQ(found, c.found);
    }
}
