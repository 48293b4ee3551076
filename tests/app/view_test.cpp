#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include "frame_decode.h"
#include "tavrel_app.h"
#include "tavrel_view.h"
#include "test_support.h"

namespace {

uint64_t FramesHandled(const AppState& state) {
    return uint64_t{state.m_stats.m_frameCount[0]} + state.m_stats.m_frameCount[1];
}

// Runs the event loop until the view's notifier has handed `frames` posted
// frames to the engine (which counts every one, also while frozen).
void DeliverFrames(const AppState& state, uint64_t before, uint64_t frames) {
    QDeadlineTimer deadline(5000);
    while (FramesHandled(state) < before + frames && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(FramesHandled(state), before + frames);
}

class ViewTest : public ::testing::Test {
protected:
    ViewTest()
        : m_state(CTavrelApp::Instance()->m_state),
          m_doc(m_state, m_dir.filePath(QStringLiteral("tavrel.cfg")).toStdString()),
          m_view(m_doc, m_state) {
        m_state.m_stats.ResetStatistics();
        // The plain list of lines, without the header and its columns.
        m_view.SetShowDecoded(false);
        m_lineHeight = m_view.Scroll().m_lineHeight;
        m_view.resize(600, m_lineHeight * 20 + m_lineHeight / 2);
        m_view.show();
    }

    std::unique_ptr<MonitorMessage> Message(int32_t fromMaster, uint8_t tag) {
        auto message = std::make_unique<MonitorMessage>();
        message->Attach(0, AdoptFrame(MakeFrame({0x01, 0x03, tag})), m_state.m_timeBase);
        message->m_fromMaster = fromMaster;
        return message;
    }

    // As the library does it: a frame block posted to the view, then delivered.
    void Post(uint32_t wm, std::vector<uint8_t> bytes) {
        KxWindow* window = m_view.Window();
        const uint64_t before = FramesHandled(m_state);
        window->post(window, wm, 0, MakeFrame(std::move(bytes)));
        DeliverFrames(m_state, before, 1);
    }

    static uint8_t Tag(const ListedMessage& message) {
        return static_cast<uint8_t>(message.bytes[2]);
    }

    RecordingHooks m_hooks;
    QTemporaryDir m_dir;
    AppState& m_state;
    CTavrelDoc m_doc;
    CTavrelView m_view;
    int32_t m_lineHeight = 0;
};

TEST_F(ViewTest, LineHeightIsAscentPlusDescent) {
    const QFontMetrics metrics(m_view.font());
    EXPECT_EQ(m_lineHeight, metrics.ascent() + metrics.descent());
    EXPECT_GT(m_lineHeight, 0);
    EXPECT_EQ(m_view.Scroll().LinesPerPage(), 20);
}

TEST_F(ViewTest, The501stMessageDropsTheOldestAndStaysInView) {
    for (int i = 0; i < 501; ++i) m_view.AddMessage(Message(i % 2, static_cast<uint8_t>(i % 256)));
    ASSERT_EQ(MessagesOf(m_view).size(), 500u);
    EXPECT_EQ(Tag(MessagesOf(m_view).front()), 1);  // message 0 went
    EXPECT_EQ(Tag(MessagesOf(m_view).back()), 500 % 256);
    EXPECT_EQ(m_view.Scroll().m_topLine, 480);
    EXPECT_TRUE(m_view.ScrollBar()->isVisibleTo(&m_view));
    EXPECT_EQ(m_view.ScrollBar()->value(), 100);
    // The bar takes its width out of the client area.
    EXPECT_EQ(m_view.Scroll().m_clientWidth, 600 - m_view.ScrollBar()->width());
}

TEST_F(ViewTest, BarActionsMapOntoScrollCodes) {
    for (int i = 0; i < 120; ++i) m_view.AddMessage(Message(1, static_cast<uint8_t>(i)));
    QScrollBar* bar = m_view.ScrollBar();
    bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
    EXPECT_EQ(m_view.Scroll().m_topLine, 99);
    EXPECT_EQ(bar->value(), m_view.Scroll().m_scrollPos);
    bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    EXPECT_EQ(m_view.Scroll().m_topLine, 79);
    EXPECT_EQ(bar->value(), 79);
    bar->triggerAction(QAbstractSlider::SliderToMinimum);  // not one of the codes
    EXPECT_EQ(m_view.Scroll().m_topLine, 79);
    EXPECT_EQ(bar->value(), 79);

    // Dragging moves the box only; releasing it moves the list.
    bar->setSliderDown(true);
    bar->setSliderPosition(50);
    EXPECT_EQ(m_view.Scroll().m_topLine, 79);
    bar->setSliderDown(false);
    EXPECT_EQ(m_view.Scroll().m_topLine, 50);
    EXPECT_EQ(bar->value(), 50);
}

// With the mouse on the real bar: frames arriving while the box is held
// leave it under the pointer, and the release moves the list there.
TEST_F(ViewTest, HeldThumbStaysWhileFramesArrive) {
    KeepFromPainting(&m_view);  // it runs the event loop
    for (int i = 0; i < 120; ++i) m_view.AddMessage(Message(1, static_cast<uint8_t>(i)));
    QScrollBar* bar = m_view.ScrollBar();
    ASSERT_EQ(bar->value(), 100);
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.orientation = Qt::Vertical;
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.sliderPosition = bar->sliderPosition();
    option.sliderValue = bar->value();
    option.singleStep = bar->singleStep();
    option.pageStep = bar->pageStep();
    const QRect box = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option,
                                                   QStyle::SC_ScrollBarSlider, bar);
    ASSERT_TRUE(box.isValid());

    QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, box.center());
    ASSERT_TRUE(bar->isSliderDown());
    QTest::mouseMove(bar, QPoint(box.center().x(), bar->height() / 2));
    const int held = bar->sliderPosition();
    ASSERT_GT(held, 10);
    ASSERT_LT(held, 90);
    EXPECT_EQ(m_view.Scroll().m_topLine, 100);  // dragging moves only the box

    Post(WM_MASTER_FRAME, {0x01, 0x03, 0x77});
    ASSERT_EQ(MessagesOf(m_view).size(), 121u);
    EXPECT_EQ(bar->sliderPosition(), held);
    EXPECT_EQ(m_view.Scroll().m_topLine, 100);

    QTest::mouseRelease(bar, Qt::LeftButton, Qt::NoModifier,
                        QPoint(box.center().x(), bar->height() / 2));
    EXPECT_FALSE(bar->isSliderDown());
    EXPECT_EQ(m_view.Scroll().m_topLine,
              static_cast<int32_t>(101 * static_cast<float>(held / 100.0)));
    EXPECT_FALSE(m_view.Scroll().Following());
    EXPECT_EQ(bar->value(), m_view.Scroll().m_scrollPos);
}

TEST_F(ViewTest, WheelScrollsThreeLinesANotchOverListAndBar) {
    for (int i = 0; i < 120; ++i) m_view.AddMessage(Message(1, static_cast<uint8_t>(i)));
    auto turn = [](QWidget* target, int delta) {
        QWheelEvent wheel(QPointF(5, 5), target->mapToGlobal(QPointF(5, 5)), QPoint(),
                          QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(target, &wheel);
    };
    turn(&m_view, 120);
    EXPECT_EQ(m_view.Scroll().m_topLine, 97);
    turn(m_view.ScrollBar(), 120);
    EXPECT_EQ(m_view.Scroll().m_topLine, 94);
    EXPECT_EQ(m_view.ScrollBar()->value(), 94);
    turn(&m_view, -240);
    EXPECT_EQ(m_view.Scroll().m_topLine, 100);
    EXPECT_TRUE(m_view.Scroll().Following());
}

TEST_F(ViewTest, FrozenFramesAreCountedButNeverShown) {
    Post(WM_MASTER_FRAME, {0x01, 0x03, 0x10});
    ASSERT_EQ(MessagesOf(m_view).size(), 1u);
    EXPECT_EQ(m_view.FreezeDisplayText(), QStringLiteral("Freeze &Display"));

    m_view.OnFreezeDisplay();
    EXPECT_EQ(m_view.FreezeDisplayText(), QStringLiteral("Release &Display"));
    Post(WM_MASTER_FRAME, {0x01, 0x03, 0x11});
    Post(WM_SLAVE_FRAME, {0x01, 0x03, 0x12});
    Post(WM_MASTER_FRAME, {0x01, 0x03, 0x13});
    EXPECT_EQ(MessagesOf(m_view).size(), 1u);

    m_view.OnFreezeDisplay();
    Post(WM_SLAVE_FRAME, {0x01, 0x03, 0x14});
    ASSERT_EQ(MessagesOf(m_view).size(), 2u);
    EXPECT_EQ(Tag(MessagesOf(m_view)[0]), 0x10);
    EXPECT_EQ(Tag(MessagesOf(m_view)[1]), 0x14);
    EXPECT_EQ(m_state.m_stats.m_frameCount[0], 3u);
    EXPECT_EQ(m_state.m_stats.m_frameCount[1], 2u);
}

TEST_F(ViewTest, PostedFramesArriveThroughTheEventLoopInOrder) {
    KeepFromPainting(&m_view);
    KxWindow* window = m_view.Window();
    for (uint8_t tag = 0; tag < 4; ++tag)
        window->post(window, tag % 2 == 0 ? WM_MASTER_FRAME : WM_SLAVE_FRAME, 0,
                     MakeFrame({0x01, 0x03, tag}));
    QDeadlineTimer deadline(5000);
    while (MessagesOf(m_view).size() < 4 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(MessagesOf(m_view).size(), 4u);
    for (uint8_t tag = 0; tag < 4; ++tag) {
        EXPECT_EQ(Tag(MessagesOf(m_view)[tag]), tag);
        EXPECT_EQ(MessagesOf(m_view)[tag].fromMaster, tag % 2 == 0 ? 1 : 0);
    }
}

TEST_F(ViewTest, UndeliveredFrameIsFreedWithTheView) {
    // Under ASan a leak here fails the run: the view goes before the frame is handled.
    auto* other = new CTavrelView(m_doc, m_state);
    other->Window()->post(other->Window(), WM_MASTER_FRAME, 0, MakeFrame({1, 2}));
    delete other;
}

// The window's own timer runs the expiry once a second: a block that the
// injected clock has made stale goes at the timer's next event, with no
// call from the test.
std::vector<uint8_t> WithCrc(std::vector<uint8_t> body) {
    const uint16_t crc = Crc16(body.data(), body.size());
    body.push_back(static_cast<uint8_t>(crc & 0xFF));
    body.push_back(static_cast<uint8_t>(crc >> 8));
    return body;
}

TEST(ViewStaleTimer, RunsEverySecondAndExpires) {
    RecordingHooks hooks;
    QTemporaryDir dir;
    AppState& state = CTavrelApp::Instance()->m_state;
    CTavrelDoc doc(state, dir.filePath(QStringLiteral("tavrel.cfg")).toStdString());
    doc.m_mode = MODE_RTU;
    doc.m_staleSeconds = 10;
    int64_t now = 1'700'000'000;
    CTavrelView view(doc, state, nullptr, [&now] { return now; });
    KeepFromPainting(&view);

    QTimer* timer = view.StaleTimer();
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 1000);
    EXPECT_FALSE(timer->isSingleShot());
    int events = 0;
    QObject::connect(timer, &QTimer::timeout, [&events] { ++events; });

    const auto withCrc = [](std::vector<uint8_t> body) {
        const uint16_t crc = Crc16(body.data(), body.size());
        body.push_back(static_cast<uint8_t>(crc & 0xFF));
        body.push_back(static_cast<uint8_t>(crc >> 8));
        return body;
    };
    KxWindow* window = view.Window();
    const uint64_t before = FramesHandled(state);
    window->post(window, WM_MASTER_FRAME, 0,
                 MakeFrame(withCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01})));
    window->post(window, WM_SLAVE_FRAME, 0, MakeFrame(withCrc({0x01, 0x03, 0x02, 0x00, 0x2A})));
    DeliverFrames(state, before, 2);
    ASSERT_EQ(view.Engine().m_pointDatabase.size(), 1u);
    EXPECT_TRUE(view.CanShowData());

    now += 11;  // past the stale-data time
    QDeadlineTimer deadline(3000);
    while (!view.Engine().m_pointDatabase.empty() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(view.Engine().m_pointDatabase.empty());
    EXPECT_GE(events, 1);
    EXPECT_FALSE(view.CanShowData());
    EXPECT_TRUE(timer->isActive()) << "it keeps running";
}

// A poll on a silent line counts as no answer from the stale timer once the time-out has
// passed on the view's tick clock, and once only; the next poll counts nothing more.
TEST(ViewStaleTimer, SilentPollCountsAsNoAnswerAfterTheTimeout) {
    RecordingHooks hooks;
    QTemporaryDir dir;
    AppState& state = CTavrelApp::Instance()->m_state;
    CTavrelDoc doc(state, dir.filePath(QStringLiteral("tavrel.cfg")).toStdString());
    doc.m_mode = MODE_RTU;
    uint32_t tick = 50'000;
    CTavrelView view(doc, state, nullptr, {}, [&tick] { return tick; });
    KeepFromPainting(&view);
    ASSERT_EQ(view.Engine().AnswerTimeout(), kDefaultAnswerTimeoutMs);
    QTimer* timer = view.StaleTimer();
    timer->setInterval(5);  // its period is not what is tested
    int fired = 0;
    QObject::connect(timer, &QTimer::timeout, [&fired] { ++fired; });
    const auto runTimer = [&fired] {
        const int before = fired;
        QDeadlineTimer deadline(3000);
        while (fired < before + 2 && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        ASSERT_GE(fired, before + 2);
    };
    const auto noAnswers = [&view] {
        const std::vector<DeviceRow> rows = view.Engine().Devices().Rows();
        return rows.empty() ? uint64_t{0} : rows.front().noAnswer;
    };

    KxWindow* window = view.Window();
    const uint64_t before = FramesHandled(state);
    const std::vector<uint8_t> poll = WithCrc({0x05, 0x03, 0x00, 0x00, 0x00, 0x01});
    window->post(window, WM_MASTER_FRAME, 0, MakeFrame(poll, 50'000));
    DeliverFrames(state, before, 1);
    const struct {
        uint32_t tick;
        uint64_t noAnswers;
    } steps[] = {{50'500, 0}, {51'000, 0}, {51'001, 1}, {60'000, 1}};
    for (const auto& step : steps) {
        tick = step.tick;
        runTimer();
        EXPECT_EQ(noAnswers(), step.noAnswers) << step.tick;
    }
    ASSERT_EQ(view.Engine().Devices().Rows().size(), 1u);
    EXPECT_EQ(view.Engine().Devices().Rows().front().device, 5);
    window->post(window, WM_MASTER_FRAME, 0, MakeFrame(poll, 60'000));
    DeliverFrames(state, before + 1, 1);
    EXPECT_EQ(noAnswers(), 1u) << "counted when the time-out passed, not again";
    EXPECT_EQ(view.Engine().Devices().Rows().front().polls, 2u);
}

struct Ink {
    int blue = 0;   // pixels of the master colour
    int black = 0;  // dark grey to black, no colour cast
};

Ink InkOfLine(const QImage& image, int top, int height) {
    Ink ink;
    for (int y = top; y < top + height; ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.blue() > 200 && c.red() < 80 && c.green() < 80) ++ink.blue;
            if (c.red() < 60 && c.green() < 60 && c.blue() < 60) ++ink.black;
        }
    return ink;
}

// A steady stream repaints once a screen refresh, not once a message, and then only the
// lines that changed: following, the new lines at the bottom; browsing, none.
TEST_F(ViewTest, RepaintsOncePerRefreshAndOnlyTheLinesThatChanged) {
    KeepFromPainting(&m_view);  // what is asked for is checked, not the pixels
    for (int i = 0; i < 40; ++i) m_view.AddMessage(Message(i % 2, static_cast<uint8_t>(i)));
    m_view.PaintNow();
    EXPECT_EQ(m_view.LastRepaintRegion(), QRegion(m_view.rect())) << "the first: all of it";
    EXPECT_FALSE(m_view.RepaintPending());

    for (int i = 0; i < 3; ++i) m_view.AddMessage(Message(1, static_cast<uint8_t>(0x50 + i)));
    EXPECT_TRUE(m_view.RepaintPending()) << "waits for the refresh";
    m_view.PaintNow();
    const int width = m_view.Scroll().m_clientWidth;
    const int page = m_view.Scroll().LinesPerPage();  // 19 if the sideways bar came
    EXPECT_EQ(m_view.LastRepaintRegion(),
              QRegion(0, (page - 3) * m_lineHeight, width, 3 * m_lineHeight));

    // A list not yet full: the new line below the others.
    CTavrelView fresh(m_doc, m_state);
    fresh.SetShowDecoded(false);
    fresh.resize(600, m_lineHeight * 20);
    fresh.AddMessage(Message(1, 1));
    fresh.PaintNow();
    fresh.AddMessage(Message(0, 2));
    fresh.PaintNow();
    EXPECT_EQ(fresh.LastRepaintRegion(),
              QRegion(0, m_lineHeight, fresh.Scroll().m_clientWidth, m_lineHeight));

    m_view.ScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
    m_view.PaintNow();
    m_view.AddMessage(Message(1, 0x60));
    m_view.PaintNow();
    EXPECT_TRUE(m_view.LastRepaintRegion().isEmpty()) << "browsing: the lines stay as they are";

    // Moving through the list, resizing or a change of column paints all again.
    m_view.FollowNewest();
    m_view.PaintNow();
    EXPECT_EQ(m_view.LastRepaintRegion(), QRegion(m_view.rect()));
    m_view.SetShowDecoded(true);
    m_view.PaintNow();
    EXPECT_EQ(m_view.LastRepaintRegion(), QRegion(m_view.rect()));
}

TEST_F(ViewTest, KeysScrollAndEndFollowsAgain) {
    for (int i = 0; i < 120; ++i) m_view.AddMessage(Message(1, static_cast<uint8_t>(i)));
    struct Case {
        Qt::Key key;
        int32_t topLine;
        bool following;
    };
    const Case cases[] = {
        {Qt::Key_PageUp, 80, false}, {Qt::Key_Up, 79, false},       {Qt::Key_PageDown, 99, false},
        {Qt::Key_Home, 0, false},    {Qt::Key_Down, 1, false},      {Qt::Key_End, 100, true},
        {Qt::Key_Home, 0, false},    {Qt::Key_PageDown, 20, false},
    };
    for (const Case& c : cases) {
        QTest::keyClick(&m_view, c.key);
        EXPECT_EQ(m_view.Scroll().m_topLine, c.topLine) << c.key;
        EXPECT_EQ(m_view.Scroll().Following(), c.following) << c.key;
        EXPECT_EQ(m_view.ScrollBar()->value(), m_view.Scroll().m_scrollPos) << c.key;
    }
    m_view.FollowNewest();  // the status pane's click
    EXPECT_TRUE(m_view.Scroll().Following());
    EXPECT_EQ(m_view.Scroll().m_topLine, 100);
}

int RedPixels(const QImage& image, int top, int height) {
    int red = 0;
    for (int y = top; y < top + height; ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 150 && c.green() < 60 && c.blue() < 60) ++red;
        }
    return red;
}

// Rightmost column with ink in a line.
int InkEnd(const QImage& image, int top, int height) {
    int end = 0;
    for (int y = top; y < top + height; ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) != QColor(Qt::white)) end = std::max(end, x + 1);
    return end;
}

// The columns: a header, a failed check and an exception with the marker and their
// whole row coloured, a sound frame without; the decoded text in view on a 1600-wide
// window. View > Decoded off shows the plain lines again, without the header.
TEST_F(ViewTest, ColumnsFaultMarkerAndRowColours) {
    KeepFromPainting(&m_view);  // it runs the event loop; grab() draws what is checked
    m_doc.m_mode = MODE_RTU;
    Post(WM_MASTER_FRAME, WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}));  // sound poll
    Post(WM_SLAVE_FRAME, WithCrc({0x01, 0x83, 0x02}));                     // exception
    std::vector<uint8_t> broken = WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    broken.back() ^= 0xFF;
    Post(WM_MASTER_FRAME, broken);  // failed check
    ASSERT_EQ(MessagesOf(m_view).size(), 3u);
    m_view.SetShowDecoded(true);
    m_view.resize(1600, m_view.height());
    QHeaderView* header = m_view.Header();
    ASSERT_TRUE(header->isVisibleTo(&m_view));
    const int top = header->geometry().bottom() + 1;
    QImage image = m_view.grab().toImage();
    auto rowY = [&](int row) { return top + row * m_lineHeight; };
    EXPECT_EQ(RedPixels(image, rowY(0), m_lineHeight), 0);
    EXPECT_GT(RedPixels(image, rowY(1), m_lineHeight), 10);
    EXPECT_GT(RedPixels(image, rowY(2), m_lineHeight), 10);
    const int right = m_view.Scroll().m_clientWidth - 3;
    EXPECT_EQ(image.pixelColor(right, rowY(0) + 1), QColor(Qt::white));
    const QColor exception = image.pixelColor(right, rowY(1) + 1);
    const QColor checkError = image.pixelColor(right, rowY(2) + 1);
    EXPECT_NE(exception, QColor(Qt::white));
    EXPECT_NE(checkError, QColor(Qt::white));
    EXPECT_NE(exception, checkError);
    // Everything but the bytes fits before the right edge.
    const int data = static_cast<int>(Column::Data);
    EXPECT_LE(header->sectionPosition(data) + header->sectionSize(data), 1600 - 200);
    EXPECT_GT(InkEnd(image, rowY(1), m_lineHeight), header->sectionPosition(data));

    m_view.SetShowDecoded(false);
    EXPECT_FALSE(header->isVisibleTo(&m_view));
    image = m_view.grab().toImage();
    const double charWidth = QFontMetricsF(m_view.font()).horizontalAdvance(QLatin1Char('0'));
    EXPECT_LE(InkEnd(image, 0, m_lineHeight),
              (4 + static_cast<double>(MessagesOf(m_view)[0].line.size())) * charWidth);
    EXPECT_GT(RedPixels(image, m_lineHeight, m_lineHeight), 10) << "the marker stays";
}

// A line wider than the window: a sideways bar that the arrow keys move, or, chosen in
// the View menu, the line wraps onto the next rows and the bar goes.
TEST_F(ViewTest, LongLineScrollsSidewaysOrWraps) {
    KeepFromPainting(&m_view);  // PaintNow would paint at once; grab() draws what is checked
    std::vector<uint8_t> body = {0x01, 0x10, 0x00, 0x00, 0x00, 0x3C, 0x78};
    body.resize(body.size() + 120, 0xAB);
    Post(WM_MASTER_FRAME, WithCrc(body));
    m_view.PaintNow();
    QScrollBar* sideways = m_view.HorizontalBar();
    ASSERT_TRUE(sideways->isVisibleTo(&m_view));
    EXPECT_GT(sideways->maximum(), 0);
    EXPECT_EQ(m_view.Scroll().LinesPerPage(),
              (m_view.height() - sideways->height()) / m_lineHeight);
    QTest::keyClick(&m_view, Qt::Key_Right);
    EXPECT_GT(sideways->value(), 0);

    QImage image = m_view.grab().toImage();
    EXPECT_EQ(InkOfLine(image, m_lineHeight, m_lineHeight).blue, 0) << "one row";

    m_view.SetWrapLines(true);
    m_view.PaintNow();
    EXPECT_FALSE(sideways->isVisibleTo(&m_view));
    EXPECT_EQ(m_view.Scroll().LinesPerPage(), 20);
    image = m_view.grab().toImage();
    EXPECT_GT(InkOfLine(image, 0, m_lineHeight).blue, 20);
    EXPECT_GT(InkOfLine(image, m_lineHeight, m_lineHeight).blue, 20) << "wrapped onto row 2";

    // Both bars at once: the upright one stops above the sideways one.
    m_view.SetWrapLines(false);
    for (int i = 0; i < 30; ++i) m_view.AddMessage(Message(1, static_cast<uint8_t>(i)));
    QTest::keyClick(&m_view, Qt::Key_Home);  // the long line in view again
    m_view.PaintNow();
    ASSERT_TRUE(sideways->isVisibleTo(&m_view));
    EXPECT_TRUE(m_view.ScrollBar()->isVisibleTo(&m_view));
    EXPECT_EQ(m_view.ScrollBar()->geometry().bottom() + 1, sideways->geometry().top());
    EXPECT_EQ(m_view.ScrollBar()->geometry().right() + 1, m_view.width());
    EXPECT_EQ(sideways->width(), m_view.Scroll().m_clientWidth);
    const QImage both = m_view.grab().toImage();
    const QRect box = m_view.ScrollBar()->geometry();
    int drawn = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            if (both.pixelColor(x, y).lightness() < 200) ++drawn;
    EXPECT_GT(drawn, box.width() * 10) << "the upright bar's box is drawn";
}

TEST_F(ViewTest, MasterLinesBlueSlaveLinesBlackOnWhite) {
    m_view.AddMessage(Message(1, 0xAA));
    m_view.AddMessage(Message(0, 0xBB));
    const QImage image = m_view.grab().toImage();
    const Ink master = InkOfLine(image, 0, m_lineHeight);
    const Ink slave = InkOfLine(image, m_lineHeight, m_lineHeight);
    EXPECT_GT(master.blue, 20);
    EXPECT_EQ(master.black, 0);
    EXPECT_GT(slave.black, 20);
    EXPECT_EQ(slave.blue, 0);
    // Below the last message: plain white.
    const Ink rest = InkOfLine(image, 2 * m_lineHeight, image.height() - 2 * m_lineHeight);
    EXPECT_EQ(rest.blue + rest.black, 0);
    EXPECT_EQ(image.pixelColor(image.width() - 2, 0), QColor(Qt::white));
}

TEST_F(ViewTest, WindowLowerThanALineDrawsNothing) {
    m_view.resize(600, m_lineHeight - 1);
    m_view.AddMessage(Message(1, 0xAA));
    const QImage image = m_view.grab().toImage();
    const Ink ink = InkOfLine(image, 0, image.height());
    EXPECT_EQ(ink.blue + ink.black, 0);
}

}  // namespace
