// The message list as the user works it: rows that stay put while the oldest drop out,
// selection by mouse and keys, copy, find, next error, the filter, CSV export, the list
// length and the markers.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QSettings>
#include <QTest>

#include "ListLengthDlg.h"
#include "engine_core/frames.h"
#include "tavrel_app.h"
#include "tavrel_view.h"
#include "test_support.h"

namespace {

using testframes::Rtu;

uint64_t FramesHandled(const AppState& state) {
    return uint64_t{state.m_stats.m_frameCount[0]} + state.m_stats.m_frameCount[1];
}

class ListViewTest : public ::testing::Test {
protected:
    ListViewTest()
        : m_state(CTavrelApp::Instance()->m_state),
          m_doc(m_state, m_dir.filePath(QStringLiteral("tavrel.cfg")).toStdString()),
          m_view(m_doc, m_state) {
        m_doc.m_mode = MODE_RTU;
        m_view.resize(1600, 600);
        KeepFromPainting(&m_view);
        m_lineHeight = m_view.Scroll().m_lineHeight;
    }

    // Polls of device (1 + i % 3) and their answers; device 3 answers every third poll
    // with an exception.
    void Transactions(int count) {
        KxWindow* window = m_view.Window();
        const uint64_t before = FramesHandled(m_state);
        uint64_t frames = 0;
        for (int i = 0; i < count; ++i) {
            const auto device = static_cast<uint8_t>(1 + i % 3);
            window->post(
                window, WM_MASTER_FRAME, 0,
                MakeFrame(Rtu({device, 0x03, 0x00, static_cast<uint8_t>(i), 0x00, 0x02}), m_tick));
            const bool refuse = device == 3 && (i / 3) % 3 == 0;
            window->post(window, WM_SLAVE_FRAME, 0,
                         MakeFrame(refuse ? Rtu({device, 0x83, 0x02})
                                          : Rtu({device, 0x03, 0x04, 0x00, static_cast<uint8_t>(i),
                                                 0x00, 0x07}),
                                   m_tick + 9));
            m_tick += 40;
            frames += 2;
        }
        ASSERT_TRUE(WaitUntil([&] { return FramesHandled(m_state) >= before + frames; }));
    }

    void Click(int line, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        const int top =
            m_view.Header()->isVisibleTo(&m_view) ? m_view.Header()->geometry().bottom() + 1 : 0;
        const QPointF at(300, top + line * m_lineHeight + m_lineHeight / 2);
        QMouseEvent press(QEvent::MouseButtonPress, at, m_view.mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, modifiers);
        QCoreApplication::sendEvent(&m_view, &press);
    }

    int64_t TopSeq() const {
        return m_view.Shown().SeqAt(m_view.Rows(), m_view.Scroll().m_topLine);
    }

    static QStringList Lines(const QString& text) {
        return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    RecordingHooks m_hooks;
    QTemporaryDir m_dir;
    AppState& m_state;
    CTavrelDoc m_doc;
    CTavrelView m_view;
    int32_t m_lineHeight = 0;
    uint32_t m_tick = 100'000;
};

// Browsing a full list, the rows the user reads stay on their lines while the oldest
// drop out; when the top row itself goes, the oldest remaining takes the first line.
TEST_F(ListViewTest, BrowsedRowsStayPutWhileTheOldestDropOut) {
    m_view.SetListLength(500);
    Transactions(250);
    ASSERT_EQ(m_view.Rows().MessageCount(), 500);
    QTest::keyClick(&m_view, Qt::Key_PageUp);
    QTest::keyClick(&m_view, Qt::Key_PageUp);
    ASSERT_FALSE(m_view.Scroll().Following());
    const int64_t top = TopSeq();
    Transactions(5);
    EXPECT_EQ(m_view.Rows().FirstSeq(), 10);
    EXPECT_EQ(TopSeq(), top) << "the same row on the first line";
    EXPECT_FALSE(m_view.Scroll().Following());

    QTest::keyClick(&m_view, Qt::Key_Home);
    Transactions(2);
    EXPECT_EQ(m_view.Scroll().m_topLine, 0);
    EXPECT_EQ(TopSeq(), m_view.Rows().FirstSeq());
    QTest::keyClick(&m_view, Qt::Key_End);
    EXPECT_TRUE(m_view.Scroll().Following());
}

TEST_F(ListViewTest, MouseAndKeysSelectAndCopyCopiesTheRows) {
    Transactions(15);
    QTest::keyClick(&m_view, Qt::Key_Home);
    Click(2);
    Click(5, Qt::ShiftModifier);
    QStringList lines = Lines(m_view.SelectedText());
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[0].split(QLatin1Char('\t')).size(), static_cast<qsizetype>(kColumnCount));
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("3\t"))) << lines[0].toStdString();
    Click(8, Qt::ControlModifier);
    EXPECT_EQ(Lines(m_view.SelectedText()).size(), 5);
    Click(8, Qt::ControlModifier);
    EXPECT_EQ(Lines(m_view.SelectedText()).size(), 4);

    // The keys move the selection from the last row clicked; Shift extends it.
    Click(6);
    QTest::keyClick(&m_view, Qt::Key_Down);
    EXPECT_EQ(m_view.Selection().Current(), 7);
    QTest::keyClick(&m_view, Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(&m_view, Qt::Key_Down, Qt::ShiftModifier);
    lines = Lines(m_view.SelectedText());
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("8\t")));
    QTest::keyClick(&m_view, Qt::Key_End);
    EXPECT_EQ(m_view.Selection().Current(), m_view.Rows().EndSeq() - 1);
    EXPECT_TRUE(m_view.Scroll().Following());

    m_view.CopySelection();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), m_view.SelectedText());
    // The context menu's copies: the bytes in hex, the decoded text.
    Click(0);
    QTest::keyClick(&m_view, Qt::Key_Home);
    EXPECT_EQ(m_view.SelectedBytesHex(), QStringLiteral("01 03 00 00 00 02 C4 0B\n"));
    EXPECT_TRUE(m_view.SelectedDecodedText().startsWith(
        QStringLiteral("dev 1 Read Holding Registers (3): address 0")))
        << m_view.SelectedDecodedText().toStdString();
    // Without the columns, the plain lines.
    m_view.SetShowDecoded(false);
    EXPECT_EQ(m_view.SelectedText(), QString::fromStdString(MessagesOf(m_view)[0].line) + '\n');
}

TEST_F(ListViewTest, FindNextErrorAndFilter) {
    Transactions(12);  // exceptions answer polls 2 and 11 (rows 6 and 24)
    m_view.SetFindText(QStringLiteral("ILLEGAL data"));
    ASSERT_TRUE(m_view.FindNext());
    EXPECT_EQ(m_view.Selection().Current(), 5);
    ASSERT_TRUE(m_view.FindNext());
    EXPECT_EQ(m_view.Selection().Current(), 23);
    ASSERT_TRUE(m_view.FindNext(false));
    EXPECT_EQ(m_view.Selection().Current(), 5);
    m_view.SetFindText(QStringLiteral("nowhere"));
    EXPECT_FALSE(m_view.FindNext());
    EXPECT_EQ(m_view.Selection().Current(), 5) << "a miss leaves the selection";

    m_view.SetShowDecoded(true);
    EXPECT_TRUE(m_view.NextError());
    EXPECT_EQ(m_view.Selection().Current(), 23);
    EXPECT_TRUE(m_view.NextError());
    EXPECT_EQ(m_view.Selection().Current(), 5);

    // Device 3 only: its four polls and answers; the selected row stays in view.
    RowFilter filter;
    filter.device = 3;
    m_view.SetFilter(filter);
    EXPECT_EQ(m_view.Shown().Count(m_view.Rows()), 8);
    EXPECT_EQ(m_view.Scroll().Count(), 8);
    filter.outcome = RowFilter::Outcome::Exception;
    m_view.SetFilter(filter);
    EXPECT_EQ(m_view.Shown().Count(m_view.Rows()), 2);
    // New rows enter the filtered list only when they pass: of three more transactions,
    // one exception of device 3.
    Transactions(3);
    EXPECT_EQ(m_view.Shown().Count(m_view.Rows()), 3);
    m_view.SetFilter(RowFilter{});
    EXPECT_EQ(m_view.Shown().Count(m_view.Rows()), 30);
    EXPECT_TRUE(m_view.Scroll().Following());
}

// A find through a long list goes on between events, so the window keeps answering.
TEST_F(ListViewTest, ALongFindGoesOnInStepsUntilFoundOrTheTextChanges) {
    Transactions(12);  // exceptions at rows 6 and 24
    m_view.SetFindStep(4);
    auto* edit = m_view.FindBar()->findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr);
    auto status = [&] {
        for (const QLabel* label : m_view.FindBar()->findChildren<QLabel*>())
            if (label->text() != QStringLiteral("Find:")) return label->text();
        return QString();
    };
    m_view.SetFindText(QStringLiteral("illegal data"));
    EXPECT_FALSE(m_view.FindNext());
    EXPECT_TRUE(m_view.Searching());
    EXPECT_EQ(status(), QStringLiteral("Searching... 16%"));  // 4 of 24 rows
    ASSERT_TRUE(WaitUntil([&] { return !m_view.Searching(); }));
    EXPECT_EQ(m_view.Selection().Current(), 5);
    EXPECT_EQ(status(), QString());
    // Typing in the field ends the find under way; the selection stays.
    EXPECT_FALSE(m_view.FindNext());
    ASSERT_TRUE(m_view.Searching());
    QTest::keyClick(edit, Qt::Key_X);
    EXPECT_FALSE(m_view.Searching());
    EXPECT_EQ(status(), QString());
    EXPECT_EQ(m_view.Selection().Current(), 5);
    // So does a filter: it counted other rows.
    m_view.SetFindText(QStringLiteral("illegal data"));
    EXPECT_FALSE(m_view.FindNext());
    RowFilter filter;
    filter.device = 3;
    m_view.SetFilter(filter);
    EXPECT_FALSE(m_view.Searching());
    // Nothing found after every step: "Not found".
    m_view.SetFilter(RowFilter{});
    m_view.SetFindText(QStringLiteral("nowhere"));
    EXPECT_FALSE(m_view.FindNext());
    ASSERT_TRUE(WaitUntil([&] { return !m_view.Searching(); }));
    EXPECT_EQ(status(), QStringLiteral("Not found"));
    EXPECT_EQ(m_view.Selection().Current(), 5);
}

TEST_F(ListViewTest, ExportWritesTheShownRowsAsCsv) {
    Transactions(6);
    std::vector<uint8_t> broken = Rtu({0x01, 0x03, 0x02, 0x00, 0x05});
    broken.back() ^= 0xFF;
    KxWindow* window = m_view.Window();
    window->post(window, WM_SLAVE_FRAME, 0, MakeFrame(broken, m_tick));
    ASSERT_TRUE(WaitUntil([&] { return m_view.Rows().MessageCount() == 13; }));
    RowFilter slaves;
    slaves.side = FrameSide::Slave;
    m_view.SetFilter(slaves);
    const QString path = m_dir.filePath(QStringLiteral("list.csv"));
    Hooks().exportFileName = [&](QWidget*) { return path; };
    m_view.OnExportList();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString csv = QString::fromUtf8(file.readAll());
    const QStringList lines = csv.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1 + 7);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("No.,Time,Side,")));
    for (qsizetype i = 1; i < lines.size(); ++i)
        EXPECT_TRUE(lines[i].contains(QStringLiteral(",Slave,"))) << lines[i].toStdString();
    // The failed check's data has a comma: quoted.
    EXPECT_TRUE(lines.back().contains(QStringLiteral(",\"check failed, values 5\",")))
        << lines.back().toStdString();

    Hooks().exportFileName = [&](QWidget*) {
        return m_dir.filePath(QStringLiteral("no/such.csv"));
    };
    m_view.OnExportList();
    ASSERT_EQ(m_hooks.messages.size(), 1);
    EXPECT_TRUE(m_hooks.details[0].contains(QStringLiteral("no/such.csv")));
}

// View > List Length keeps the user's length in the settings, not in tavrel.cfg; a
// shorter length drops the oldest at once.
TEST_F(ListViewTest, ListLengthIsKeptPerUserAndShortensTheList) {
    m_hooks.answer = [](QDialog& dialog) {
        auto* length = dynamic_cast<CListLengthDlg*>(&dialog);
        EXPECT_NE(length, nullptr);
        if (length == nullptr) return 0;
        EXPECT_EQ(length->m_messages, 500);
        length->m_messages = 2000;
        return 1;
    };
    m_view.OnListLength();
    EXPECT_EQ(m_view.ListLength(), 2000);
    EXPECT_EQ(QSettings().value(QStringLiteral("listLength")).toInt(), 2000);
    {
        CTavrelView another(m_doc, m_state);
        EXPECT_EQ(another.ListLength(), 2000);
    }
    Transactions(400);
    EXPECT_EQ(m_view.Rows().MessageCount(), 800);
    m_view.SetListLength(500);
    EXPECT_EQ(m_view.Rows().MessageCount(), 500);
    EXPECT_EQ(m_view.Scroll().Count(), 500);
    EXPECT_TRUE(m_view.Scroll().Following());
    QSettings().remove(QStringLiteral("listLength"));
}

TEST_F(ListViewTest, FrozenMessagesLeaveAMarkerAtRelease) {
    Transactions(1);
    m_view.OnFreezeDisplay();
    Transactions(2);
    m_view.OnFreezeDisplay();
    EXPECT_EQ(MarkersOf(m_view), QStringList{QStringLiteral("4 messages not shown while frozen")});
    EXPECT_EQ(m_view.Rows().MessageCount(), 2);
    m_view.OnFreezeDisplay();
    m_view.OnFreezeDisplay();
    EXPECT_EQ(MarkersOf(m_view).size(), 1) << "nothing skipped, no marker";
    // A disconnect without a connection marks nothing either.
    m_view.OnDisconnect();
    EXPECT_EQ(MarkersOf(m_view).size(), 1);
}

}  // namespace
