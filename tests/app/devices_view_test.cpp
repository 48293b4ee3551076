// The Devices view: its text against rows and blocks given directly, against
// the engine's statistics of a scripted line, and the dock in the window.
#include <gtest/gtest.h>

#include <QAction>
#include <QChart>
#include <QChartView>
#include <QClipboard>
#include <QColor>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QSet>
#include <QTableView>
#include <QTimer>
#include <QValueAxis>

#include "ModbusStatsDlg.h"
#include "devices_table.h"
#include "devices_view.h"
#include "engine_core/frames.h"
#include "event_queue.h"
#include "main_frame.h"
#include "point_block.h"
#include "tavrel_app.h"
#include "tavrel_view.h"
#include "test_support.h"

namespace {

using testframes::BitResponse;
using testframes::Bytes;
using testframes::ReadPoll;
using testframes::RegisterResponse;
using testframes::Rtu;
using Row = std::vector<std::string>;

// The two rows cover the extremes of the table's text: a device that never answered, and one with
// every kind of result. Cells are compared by position, so a column added, removed or moved in
// DeviceCells has to be repeated in the expected rows.
TEST(DevicesTable, DeviceCells) {
    DeviceRow quiet;
    quiet.device = 7;
    quiet.polls = 3;
    quiet.noAnswer = 3;
    quiet.state = Availability::Offline;
    DeviceRow busy;
    busy.device = 247;
    busy.polls = 1200;
    busy.state = Availability::Online;
    busy.answered = 1100;
    busy.exceptions = 5;
    busy.exceptionsByCode = {{2, 3}, {0x0B, 2}};
    busy.checkErrors = 4;
    busy.timedResponses = 1105;
    busy.minMs = 9;
    busy.medianMs = 20;
    busy.p95Ms = 180.5;
    busy.p99Ms = 301.25;
    busy.maxMs = 1500;
    const TableCells cells = DeviceCells({quiet, busy});
    ASSERT_EQ(cells.size(), 2u);
    // Without a timed response the times are dashes, not zero.
    EXPECT_EQ(cells[0],
              (Row{"7", "offline", "3", "0", "0", "3", "0", "0", "-", "-", "-", "-", "-"}));
    // Exceptions show as the total with hexadecimal code:count pairs behind it, 3 + 2 giving "5
    // (02:3 0B:2)". Times drop a decimal they don't need, and 301.25, which a double holds
    // exactly, is a tie expected to go to the even digit: "301.2".
    EXPECT_EQ(cells[1], (Row{"247", "online", "1200", "1100", "5 (02:3 0B:2)", "0", "4", "1105",
                             "9", "20", "180.5", "301.2", "1500"}));
    EXPECT_EQ(cells[1].size(), kDeviceColumnCount);
    // The detail has a line for each code, in the form "02 ...: 3", with no line break after the
    // last. Only the code and the count are pinned here, so the words between them may be changed
    // freely.
    const std::string detail = ExceptionDetail(busy);
    EXPECT_EQ(detail.substr(0, 3), "02 ");
    EXPECT_NE(detail.find(": 3\n0B "), std::string::npos) << detail;
    EXPECT_EQ(detail.substr(detail.size() - 3), ": 2");
}

TEST(DevicesTable, CompareTables) {
    // The last argument of CompareTables below is 1, so only the first cell of a row is its key. A
    // different key or row count asks for a reset; any other difference only widens the range of
    // changed rows.
    const TableCells base = {{"1", "10", "a"}, {"2", "20", "b"}, {"3", "30", "c"}};
    struct Case {
        const char* what;
        TableCells after;
        bool reset;
        int first;
        int last;
    };
    // A case holds the table after the change and the expected answer, with -1 for both rows when
    // no range applies. In "first and last" the middle row is the same, yet the range is 0 to 2,
    // because the result is one continuous span.
    const Case cases[] = {
        {"same", base, false, -1, -1},
        {"one cell", {{"1", "10", "a"}, {"2", "21", "b"}, {"3", "30", "c"}}, false, 1, 1},
        {"first and last", {{"1", "11", "a"}, {"2", "20", "b"}, {"3", "30", "d"}}, false, 0, 2},
        {"a row more",
         {{"1", "10", "a"}, {"2", "20", "b"}, {"3", "30", "c"}, {"4", "0", ""}},
         true,
         -1,
         -1},
        {"a row less", {{"1", "10", "a"}, {"2", "20", "b"}}, true, -1, -1},
        // The same count of rows but another device in one: not an update of it.
        {"key changed", {{"1", "10", "a"}, {"5", "20", "b"}, {"3", "31", "c"}}, true, -1, -1},
        {"empty", {}, true, -1, -1},
    };
    for (const Case& c : cases) {
        const TableChange change = CompareTables(base, c.after, 1);
        EXPECT_EQ(change.reset, c.reset) << c.what;
        EXPECT_EQ(change.firstChanged, c.first) << c.what;
        EXPECT_EQ(change.lastChanged, c.last) << c.what;
    }
    // Two empty tables are equal, so a view with no devices isn't reset over and over.
    EXPECT_FALSE(CompareTables({}, {}, 1).reset);
}

// Too many buckets are joined in equal groups from the left, with their counts added. Seven
// buckets in at most 3 bars makes groups of three: 1+0+4, 2+0+3 and the lone last 5. No response
// is lost, so every case sums to 15.
TEST(DevicesTable, PlotBarsJoinNeighbours) {
    ResponseHistogram histogram;
    histogram.edgesMs = {10, 11, 12, 13, 14, 15, 16, 18};  // the last bucket is 2 ms wide
    // There is one count fewer than there are edges, as bucket i runs from edge i to edge i+1. A
    // bar 1 ms wide is labelled with its lower edge alone, a wider one with both edges, as in
    // "16-18".
    histogram.counts = {1, 0, 4, 2, 0, 3, 5};
    struct Case {
        size_t maxBars;
        std::vector<std::string> labels;
        std::vector<uint64_t> counts;
    };
    const Case cases[] = {
        {40, {"10", "11", "12", "13", "14", "15", "16-18"}, {1, 0, 4, 2, 0, 3, 5}},
        {7, {"10", "11", "12", "13", "14", "15", "16-18"}, {1, 0, 4, 2, 0, 3, 5}},
        {3, {"10-13", "13-16", "16-18"}, {5, 5, 5}},
        {1, {"10-18"}, {15}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> labels;
        std::vector<uint64_t> counts;
        for (const PlotBar& bar : PlotBars(histogram, c.maxBars)) {
            labels.push_back(PlotBarLabel(bar));
            counts.push_back(bar.count);
        }
        EXPECT_EQ(labels, c.labels) << c.maxBars;
        EXPECT_EQ(counts, c.counts) << c.maxBars;
    }
    EXPECT_TRUE(PlotBars({}, 40).empty());
    EXPECT_TRUE(PlotBars({{1, 2, 3}, {1}}, 40).empty());  // edges and counts disagree
}

// Builds a block as if it had been polled. The first point is given as numbered from 1, one above
// the address on the line, so 10 means address 9. In 16 bits point 65536 wraps to 0, which is how
// the last address is written below.
std::unique_ptr<PointBlock> Block(uint8_t device, uint8_t type, uint16_t first,
                                  const std::vector<uint16_t>& values, int64_t refreshed) {
    auto block =
        std::make_unique<PointBlock>(device, type, first, static_cast<int32_t>(values.size()));
    // Storage has to be allocated before StoreValue is called. EXPECT is used because ASSERT
    // returns without a value and would not compile in a function that returns a block.
    EXPECT_TRUE(block->AllocateValues());
    for (size_t i = 0; i < values.size(); ++i)
        block->StoreValue(static_cast<int32_t>(i), values[i]);
    // The refresh time is in seconds, on the same scale as the time given to PointCells, which
    // shows the difference: 1005 - 1000 is "5 s".
    block->m_lastRefresh = refreshed;
    return block;
}

// Points come out sorted by type and then by number, whatever the order of the blocks. Where
// blocks overlap, the one refreshed last supplies the point, so 11 and 12 are 1 s old while 10,
// held only by the older block, is 5 s old.
TEST(DevicesTable, PointsOfOneDeviceOnceEachWithTheNewestAge) {
    std::vector<std::unique_ptr<PointBlock>> database;
    database.push_back(Block(3, 3, 10, {100, 101, 102}, 1000));
    database.push_back(Block(3, 3, 11, {101, 102, 65535}, 1004));  // overlaps, newer
    database.push_back(Block(9, 3, 10, {7}, 1005));                // another device
    database.push_back(Block(3, 1, 1, {1, 0, 5}, 1002));           // coils: any word is a 1
    database.push_back(Block(3, 4, 0, {0x2A}, 1001));              // address 65535 on the line
    database.push_back(Block(3, 4, 65535, {0x29, 0x2A}, 1000));    // ends there: one row for it
    // The current time is passed in rather than read from a clock, which keeps the ages in the
    // expected table exact.
    const TableCells cells = PointCells(DevicePoints(database, 3), 1005);
    const TableCells expected = {
        {"COIL STATUS", "1", "0", "1", "1", "3 s"},
        {"COIL STATUS", "2", "1", "0", "0", "3 s"},
        {"COIL STATUS", "3", "2", "1", "1", "3 s"},
        {"HOLDING REGISTER", "10", "9", "100", "0064", "5 s"},
        {"HOLDING REGISTER", "11", "10", "101", "0065", "1 s"},
        {"HOLDING REGISTER", "12", "11", "102", "0066", "1 s"},
        {"HOLDING REGISTER", "13", "12", "65535", "FFFF", "1 s"},
        {"INPUT REGISTER", "65535", "65534", "41", "0029", "5 s"},
        {"INPUT REGISTER", "65536", "65535", "42", "002A", "4 s"},
    };
    EXPECT_EQ(cells, expected);
    // No block belongs to device 4, and that gives an empty list rather than an error.
    EXPECT_TRUE(DevicePoints(database, 4).empty());
    // A clock set back gives no negative age.
    EXPECT_EQ(PointCells(DevicePoints(database, 9), 900)[0].back(), "0 s");
}

// A scripted line through the engine: what the view would show of it.
class DevicesConversation : public ::testing::Test {
protected:
    // The engine gets its clock as a function that reads m_now, so a test makes time pass by
    // changing that member. Frame ticks are separate: they give the response times in
    // milliseconds, while m_now dates the points in seconds.
    DevicesConversation()
        : m_doc(m_app, "/nonexistent/tavrel-devices.cfg"),
          m_engine(m_doc, m_app, &m_queue, [this] { return m_now; }) {
        // The helpers below build RTU frames with their check appended, so the document has to be
        // in the same mode for the engine to parse them.
        m_doc.m_mode = MODE_RTU;
        // Messages for the list are dropped here; the tests look only at the statistics and the
        // point database.
        m_engine.SetMessageSink([](std::unique_ptr<MonitorMessage>) {});
    }
    // Hands the frame straight to the engine, without a window or event loop, so its effect can be
    // checked as soon as the call returns.
    void Master(const Bytes& body, uint32_t tick) {
        m_engine.HandleMessage(WM_MASTER_FRAME, 0, testframes::Frame(Rtu(body), tick));
    }
    void Slave(const Bytes& body, uint32_t tick) {
        m_engine.HandleMessage(WM_SLAVE_FRAME, 0, testframes::Frame(Rtu(body), tick));
    }
    // Changes only the last byte, which is part of the check. Length, device and function stay
    // right, so the check alone makes the frame bad.
    void SlaveCorrupt(const Bytes& body, uint32_t tick) {
        Bytes bytes = Rtu(body);
        bytes.back() ^= 0x55;
        m_engine.HandleMessage(WM_SLAVE_FRAME, 0, testframes::Frame(bytes, tick));
    }
    // Device 1 answers in 20 and 35 ms, refuses an address in 10 ms and then
    // misses a poll; device 2 answers coils in 50 ms, then with a bad check.
    void Play() {
        // Response time is the difference of the two ticks: 1020 - 1000 gives 20 ms. The second
        // answer to the same poll replaces 7 with 8, which the point list shows later.
        Master(ReadPoll(1, 3, 0, 2), 1000);
        Slave(RegisterResponse(1, 3, {7, 0xBEEF}), 1020);
        Master(ReadPoll(1, 3, 0, 2), 1100);
        Slave(RegisterResponse(1, 3, {8, 0xBEEF}), 1135);
        Master(ReadPoll(1, 3, 100, 1), 1200);
        Slave({1, 0x83, 0x02}, 1210);
        // Nothing answers this poll. It counts as missed when the next poll arrives, even though
        // that one goes to device 2.
        Master(ReadPoll(1, 3, 0, 2), 1300);
        Master(ReadPoll(2, 1, 0, 3), 1400);
        // Bits are packed lowest first: 0x05 is 101, so the three coils read 1, 0, 1.
        Slave(BitResponse(2, 1, {0x05}), 1450);
        Master(ReadPoll(2, 3, 4, 1), 1500);
        // This closes the poll as a check error. It is neither an answer nor a missed poll, and
        // its 20 ms stays out of the times.
        SlaveCorrupt(RegisterResponse(2, 3, {9}), 1520);
    }

    // Order matters: the engine is built from the members above it and reads m_now through its
    // clock, so it is declared last, to be constructed after them and destroyed before them.
    AppState m_app;
    CTavrelDoc m_doc;
    EventQueue m_queue;
    int64_t m_now = 1'700'000'000;
    MonitorEngine m_engine;
};

TEST_F(DevicesConversation, TableHistogramAndPoints) {
    Play();
    const std::vector<DeviceRow> rows = m_engine.Devices().Rows();
    // Device 1 has three timed responses, as the exception after 10 ms counts along with the
    // answers after 20 and 35 ms. With so few values the 95th and 99th percentiles are simply the
    // longest, 35.
    const TableCells expected = {
        {"1", "online", "4", "2", "1 (02:1)", "1", "0", "3", "10", "20", "35", "35", "35"},
        {"2", "online", "2", "1", "0", "0", "1", "1", "50", "50", "50", "50", "50"},
    };
    EXPECT_EQ(DeviceCells(rows), expected);

    // The times from 10 to 35 ms fit in 40 bars without joining, so each bar is 1 ms wide. Empty
    // bars between them are skipped to keep the expected list short.
    std::vector<std::pair<std::string, uint64_t>> bars;
    for (const PlotBar& bar : PlotBars(m_engine.Devices().Histogram(1), 40))
        if (bar.count > 0) bars.emplace_back(PlotBarLabel(bar), bar.count);
    EXPECT_EQ(bars,
              (std::vector<std::pair<std::string, uint64_t>>{{"10", 1}, {"20", 1}, {"35", 1}}));

    // Two seconds pass after the last frame, so every point is 2 s old. The refused address 100
    // and the answer with the bad check must leave no points behind.
    m_now += 2;
    EXPECT_EQ(PointCells(DevicePoints(m_engine.m_pointDatabase, 1), m_now),
              (TableCells{{"HOLDING REGISTER", "1", "0", "8", "0008", "2 s"},
                          {"HOLDING REGISTER", "2", "1", "48879", "BEEF", "2 s"}}));
    EXPECT_EQ(PointCells(DevicePoints(m_engine.m_pointDatabase, 2), m_now),
              (TableCells{{"COIL STATUS", "1", "0", "1", "1", "2 s"},
                          {"COIL STATUS", "2", "1", "0", "0", "2 s"},
                          {"COIL STATUS", "3", "2", "1", "1", "2 s"}}));
}

// View > Devices opens the dock; it follows the line on its timer and the
// selected device's plot and points follow the selection.
class DevicesDock : public ::testing::Test {
protected:
    // Also after a failed assertion: a window left open keeps the process from ending.
    void TearDown() override { CTavrelApp::Instance()->ExitInstance(); }

    // Members are destroyed after TearDown, so the hooks and the folder with the settings file
    // still exist while the application closes. TearDown also runs after the test that never calls
    // InitInstance, so ExitInstance has to cope with that.
    RecordingHooks m_hooks;
    QTemporaryDir m_dir;
};

TEST_F(DevicesDock, OpensFollowsTheLineAndCloses) {
    CTavrelApp& app = *CTavrelApp::Instance();
    ASSERT_TRUE(app.InitInstance(m_dir.filePath(QStringLiteral("tavrel.cfg")).toStdString()));
    CMainFrame& frame = *app.m_pMainFrame;
    KeepFromPainting(&frame);
    CDevicesView& dock = *frame.Devices();
    // The dock starts hidden with its timer stopped, and opening or closing it must switch the
    // timer and the menu's check mark along with it.
    EXPECT_TRUE(dock.isHidden());
    EXPECT_FALSE(dock.RefreshTimer()->isActive());
    frame.Action(ID_VIEW_DEVICES)->trigger();
    EXPECT_TRUE(dock.isVisible());
    EXPECT_TRUE(frame.Action(ID_VIEW_DEVICES)->isChecked());
    EXPECT_TRUE(dock.RefreshTimer()->isActive());
    EXPECT_EQ(dock.DeviceModel().rowCount(), 0);

    KxWindow* window = frame.View()->Window();
    // Frames go through the window's queue as they would on a live line, so nothing has changed
    // yet when this returns. Checks that depend on a frame have to wait for it.
    const auto post = [window](uint32_t message, const Bytes& body, uint32_t tick) {
        window->post(window, message, 0, MakeFrame(Rtu(body), tick));
    };
    post(WM_MASTER_FRAME, ReadPoll(5, 3, 9, 1), 5000);
    post(WM_SLAVE_FRAME, RegisterResponse(5, 3, {0x1234}), 5012);
    post(WM_MASTER_FRAME, ReadPoll(6, 4, 0, 2), 5100);
    post(WM_SLAVE_FRAME, RegisterResponse(6, 4, {1, 2}), 5130);
    // No refresh by hand: the dock's timer brings the rows in.
    ASSERT_TRUE(WaitUntil([&] { return dock.DeviceModel().rowCount() == 2; }));
    EXPECT_EQ(dock.DeviceModel().Cells()[0][0], "5");
    EXPECT_EQ(dock.DeviceModel().Cells()[1][0], "6");
    // The first device seen is selected.
    EXPECT_EQ(dock.SelectedDevice(), 5);
    ASSERT_EQ(dock.PointModel().rowCount(), 1);
    EXPECT_EQ(dock.PointModel().Cells()[0][4], "1234");
    uint64_t plotted = 0;
    // The bars together hold one count for each timed response, so the sum tells whether the plot
    // belongs to the selected device.
    for (const PlotBar& bar : dock.Bars()) plotted += bar.count;
    EXPECT_EQ(plotted, 1u);

    // Selecting a device refills points and plot at once; the checks that follow don't wait for
    // the timer.
    dock.SelectDevice(6);
    EXPECT_EQ(dock.SelectedDevice(), 6);
    ASSERT_EQ(dock.PointModel().rowCount(), 2);
    EXPECT_EQ(dock.PointModel().Cells()[1][0], "INPUT REGISTER");
    ASSERT_FALSE(dock.Bars().empty());
    // 5130 - 5100 is 30 ms, so the first bar starts there.
    EXPECT_EQ(dock.Bars().front().lowMs, 30);
    // A new device sorts in ahead of it: the rows are other rows, the selection stays.
    post(WM_MASTER_FRAME, ReadPoll(2, 3, 0, 1), 5200);
    post(WM_SLAVE_FRAME, RegisterResponse(2, 3, {0}), 5210);
    ASSERT_TRUE(WaitUntil([&] { return dock.DeviceModel().rowCount() == 3; }));
    // The selection follows the device, not the row: device 2 goes in at the top and pushes device
    // 6 from row 1 to row 2. Keeping the row number would have switched to device 5.
    EXPECT_EQ(dock.SelectedDevice(), 6);
    EXPECT_EQ(dock.PointModel().rowCount(), 2);
    auto* table = dock.findChild<QTableView*>(QStringLiteral("deviceTable"));
    ASSERT_NE(table, nullptr);
    const QModelIndexList selected = table->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected.front().row(), 2);
    // Device 6 stops answering: its third poll without an answer makes it
    // offline, and its row goes grey.
    for (const uint32_t t : {6000u, 7000u, 8000u}) post(WM_MASTER_FRAME, ReadPoll(6, 4, 0, 2), t);
    // A poll is known to be missed only when another follows. The ones at 6000 and 7000 are ended
    // by the next poll to device 6, and this one to device 2 ends the third, at 8000.
    post(WM_MASTER_FRAME, ReadPoll(2, 3, 0, 1), 9000);
    ASSERT_TRUE(WaitUntil([&] { return dock.DeviceModel().Cells()[2][1] == "offline"; }));
    EXPECT_EQ(dock.DeviceModel().Cells()[1][1], "online");
    const CCellsModel& model = dock.DeviceModel();
    EXPECT_EQ(model.data(model.index(2, 3), Qt::ForegroundRole).value<QColor>(),
              QGuiApplication::palette().color(QPalette::Disabled, QPalette::Text));
    // An online row returns no colour of its own, which leaves the view to use its normal text
    // colour.
    EXPECT_FALSE(model.data(model.index(1, 3), Qt::ForegroundRole).isValid());

    // The table copies whole; a click on a device shows only its rows in the list.
    ASSERT_FALSE(table->actions().isEmpty());
    table->actions().front()->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), dock.DeviceTableCopy());
    EXPECT_TRUE(QGuiApplication::clipboard()->text().contains(QStringLiteral("\n6\toffline\t")));
    // The signal is emitted directly, so no mouse position is needed. Row 0 is device 2 by now,
    // and that is the device the list's filter must take.
    emit table->clicked(table->model()->index(0, 0));
    ASSERT_TRUE(frame.View()->Filter().device.has_value());
    EXPECT_EQ(*frame.View()->Filter().device, 2);
    EXPECT_TRUE(frame.View()->FilterBarShown());

    dock.close();
    EXPECT_FALSE(frame.Action(ID_VIEW_DEVICES)->isChecked());
    EXPECT_FALSE(dock.RefreshTimer()->isActive());
}

// Rows only for devices a sound poll named: a broadcast and a garbled poll go to the line's
// counts under the table, and the dock opens on the first real device, wide enough for
// its columns, whose headers say what they count; Copy Table takes it all.
TEST_F(DevicesDock, OnlyRealDevicesHaveRowsAndTheTableExplainsAndCopiesItself) {
    CTavrelApp& app = *CTavrelApp::Instance();
    ASSERT_TRUE(app.InitInstance(m_dir.filePath(QStringLiteral("tavrel.cfg")).toStdString()));
    CMainFrame& frame = *app.m_pMainFrame;
    KeepFromPainting(&frame);
    // The window has to be large enough for the dock to reach its preferred width, which is
    // checked below.
    frame.resize(1600, 1000);
    CDevicesView& dock = *frame.Devices();
    KxWindow* window = frame.View()->Window();
    const auto post = [window](uint32_t message, const Bytes& bytes, uint32_t tick) {
        window->post(window, message, 0, MakeFrame(bytes, tick));
    };
    post(WM_MASTER_FRAME, Rtu({0, 6, 0, 1, 0, 2}), 4000);  // broadcast
    // The device number in a poll that fails its check can't be relied on, so device 9 must not
    // get a row. The poll is counted for the line instead.
    Bytes garbled = Rtu(ReadPoll(9, 3, 0, 1));
    garbled.back() ^= 0x55;
    post(WM_MASTER_FRAME, garbled, 4100);
    post(WM_MASTER_FRAME, Rtu(ReadPoll(5, 3, 9, 1)), 5000);
    post(WM_SLAVE_FRAME, Rtu(RegisterResponse(5, 3, {0x1234})), 5012);
    // All four frames are processed before the dock opens. The checks right after opening
    // therefore show that it fills itself at once, without waiting for its timer.
    ASSERT_TRUE(WaitUntil([&] { return MessagesOf(*frame.View()).size() == 4; }));
    frame.Action(ID_VIEW_DEVICES)->trigger();
    ASSERT_EQ(dock.DeviceModel().rowCount(), 1);
    EXPECT_EQ(dock.DeviceModel().Cells()[0][0], "5");
    EXPECT_EQ(dock.SelectedDevice(), 5);
    EXPECT_EQ(dock.LineLabel()->text().toStdString(),
              "Broadcast polls: 1 \u00B7 Failed checks outside a transaction: 1");
    EXPECT_FALSE(dock.LineLabel()->isHidden());
    // The width settles only as events are processed, so it is waited for rather than read once.
    EXPECT_TRUE(WaitUntil([&] { return dock.width() >= dock.PreferredWidth(); }))
        << dock.width() << " " << dock.PreferredWidth();
    for (int column = 0; column < static_cast<int>(kDeviceColumnCount); ++column)
        EXPECT_FALSE(dock.DeviceModel()
                         .headerData(column, Qt::Horizontal, Qt::ToolTipRole)
                         .toString()
                         .isEmpty())
            << column;
    EXPECT_TRUE(dock.DeviceModel()
                    .headerData(8, Qt::Horizontal, Qt::ToolTipRole)
                    .toString()
                    .contains(QStringLiteral("Quickest")));
    // The copy has a line of headers, then the devices, then the line's counts, with cells
    // separated by tabs so that it pastes into a spreadsheet.
    const QStringList copied = dock.DeviceTableCopy().split(QLatin1Char('\n'));
    ASSERT_GE(copied.size(), 3);
    EXPECT_TRUE(copied[0].startsWith(QStringLiteral("Device\tState\tPolls\tAnswered")));
    EXPECT_TRUE(copied[1].startsWith(QStringLiteral("5\tonline\t1\t1\t0\t")));
    EXPECT_TRUE(copied[2].startsWith(QStringLiteral("Broadcast polls: 1")));

    // The statistics dialog copies its figures whole, says since when they count, and its
    // Reset restarts the device table too: both screens count from one moment.
    QString statsCopy;
    // Acts as the user while the dialog is up. The text is copied before Reset is clicked, since
    // the counts would be gone afterwards.
    m_hooks.answer = [&](QDialog& dialog) {
        if (auto* stats = dynamic_cast<CModbusStatsDlg*>(&dialog)) {
            stats->Refresh();
            statsCopy = stats->CopyText();
            for (QPushButton* button : stats->findChildren<QPushButton*>())
                if (button->text() == QStringLiteral("Reset")) button->click();
        }
        return 1;
    };
    frame.Action(ID_MODBUS_STATS)->trigger();
    // The three polls are the broadcast, the garbled one and the one to device 5: this total
    // includes polls that give no device a row.
    EXPECT_TRUE(statsCopy.startsWith(QStringLiteral("Total Number of Polls by Master: 3\n")))
        << statsCopy.toStdString();
    EXPECT_TRUE(statsCopy.contains(QStringLiteral("\nCounting since the program started at ")))
        << statsCopy.toStdString();
    EXPECT_TRUE(frame.View()->Engine().Devices().Rows().empty());
    EXPECT_EQ(frame.View()->Engine().Devices().Line().broadcasts, 0u);
    EXPECT_TRUE(
        frame.View()->CountsOriginText().startsWith(QStringLiteral("Counting since Reset")));
}

// An axis's labels as they are drawn: each tick's value in the label format.
QStringList AxisLabels(const CDevicesView& dock, Qt::Orientation orientation) {
    // The chart is found by its object name, so renaming it in the view breaks this helper. An
    // axis of another type gives an empty list, which fails the later check for at least two
    // labels.
    auto* view = dock.findChild<QChartView*>(QStringLiteral("responseChart"));
    const QList<QAbstractAxis*> axes = view->chart()->axes(orientation);
    auto* axis = axes.isEmpty() ? nullptr : qobject_cast<QValueAxis*>(axes.front());
    if (axis == nullptr) return {};
    QList<double> ticks;
    if (axis->tickType() == QValueAxis::TicksDynamic) {
        // Dynamic ticks are counted from the anchor in steps of the interval. The small tolerance
        // keeps a tick at either end of the axis from being lost to rounding as the steps add up.
        for (double t = axis->tickAnchor(); t <= axis->max() + 1e-9; t += axis->tickInterval())
            if (t >= axis->min() - 1e-9) ticks << t;
    } else {
        // Otherwise the ticks are spread evenly from the minimum to the maximum. The lower bound
        // of 1 on the divisor avoids dividing by zero when there is a single tick.
        const int count = axis->tickCount();
        for (int i = 0; i < count; ++i)
            ticks << axis->min() + (axis->max() - axis->min()) * i / std::max(count - 1, 1);
    }
    QStringList labels;
    // Formatting is where repeats appear: ticks at 9 and 9.25 would both read "9" in a format
    // without decimals.
    for (const double t : ticks)
        labels << QString::asprintf(axis->labelFormat().toLatin1().constData(), t);
    return labels;
}

// Over a narrow span of times the axis labels each whole millisecond once, never a label
// twice; over a wide one they stay few. Likewise the count axis over a few responses.
TEST_F(DevicesDock, AxisLabelsAreNeverRepeated) {
    CTavrelApp& app = *CTavrelApp::Instance();
    ASSERT_TRUE(app.InitInstance(m_dir.filePath(QStringLiteral("tavrel.cfg")).toStdString()));
    CMainFrame& frame = *app.m_pMainFrame;
    KeepFromPainting(&frame);
    CDevicesView& dock = *frame.Devices();
    frame.Action(ID_VIEW_DEVICES)->trigger();
    KxWindow* window = frame.View()->Window();
    uint32_t tick = 10'000;
    // The tick moves on by a second each time, more than the longest answer of 900 ms, so an
    // answer never lands after the next poll.
    const auto transaction = [&](uint8_t device, uint32_t ms) {
        window->post(window, WM_MASTER_FRAME, 0, MakeFrame(Rtu(ReadPoll(device, 3, 0, 1)), tick));
        window->post(window, WM_SLAVE_FRAME, 0,
                     MakeFrame(Rtu(RegisterResponse(device, 3, {1})), tick + ms));
        tick += 1000;
    };
    // The time axis ends at the upper edge of the last bar: answers after 9 and 10 ms fill the
    // bars 9-10 and 10-11, giving labels 9, 10 and 11. Two answers after 10 ms share one bar, so
    // there the count axis goes up to 2.
    const struct {
        uint8_t device;
        std::vector<uint32_t> times;
        QStringList labels;  // of the time axis; empty: only checked for repeats and count
        QStringList counts;  // of the count axis, likewise
    } cases[] = {
        {7, {9, 10}, {"9", "10", "11"}, {"0", "1"}},
        {8, {10, 10}, {"10", "11"}, {"0", "1", "2"}},
        {9, {3, 900}, {}, {}},
    };
    for (const auto& c : cases) {
        for (const uint32_t ms : c.times) transaction(c.device, ms);
        // The device is selected again on each try, because it has no row until its frames have
        // been processed. Waiting for the full count keeps the axes from being read after only the
        // first answer.
        ASSERT_TRUE(WaitUntil([&] {
            dock.SelectDevice(c.device);
            uint64_t plotted = 0;
            for (const PlotBar& bar : dock.Bars()) plotted += bar.count;
            return dock.SelectedDevice() == c.device && plotted == c.times.size();
        }));
        for (const auto& [orientation, expected] :
             {std::pair{Qt::Horizontal, c.labels}, std::pair{Qt::Vertical, c.counts}}) {
            const QStringList labels = AxisLabels(dock, orientation);
            SCOPED_TRACE(labels.join(QLatin1Char(' ')).toStdString());
            if (!expected.isEmpty()) {
                EXPECT_EQ(labels, expected);
            }
            // A set drops duplicates, so the sizes are equal only when no label occurs twice.
            EXPECT_EQ(QSet<QString>(labels.begin(), labels.end()).size(), labels.size());
            EXPECT_GE(labels.size(), 2);
            EXPECT_LE(labels.size(), 12);
        }
    }
}

// Ages count on the engine's clock (a replay's while one plays), not the wall's.
TEST_F(DevicesDock, PointAgesCountOnTheEngineClock) {
    AppState& state = CTavrelApp::Instance()->m_state;
    CTavrelDoc doc(state, m_dir.filePath(QStringLiteral("tavrel.cfg")).toStdString());
    // The view and its engine read this variable by reference through the clock function, so
    // changing it moves their time.
    int64_t now = 1'000'000;  // far from today's time
    CTavrelView view(doc, state, nullptr, [&now] { return now; });
    // The dock is built directly on the engine and never shown, so the test refreshes it by hand.
    CDevicesView dock(view.Engine());
    KxWindow* window = view.Window();
    window->post(window, WM_MASTER_FRAME, 0, MakeFrame(Rtu(ReadPoll(8, 3, 0, 1)), 7000));
    window->post(window, WM_SLAVE_FRAME, 0, MakeFrame(Rtu(RegisterResponse(8, 3, {5})), 7010));
    // The point has to be stored before the clock moves. Otherwise it would be dated with the
    // later time and its age would be 0 s instead of 7 s.
    ASSERT_TRUE(WaitUntil([&] { return !view.Engine().m_pointDatabase.empty(); }));
    now += 7;
    dock.Refresh();
    ASSERT_EQ(dock.PointModel().rowCount(), 1);
    EXPECT_EQ(dock.PointModel().Cells()[0].back(), "7 s");
}

}  // namespace
