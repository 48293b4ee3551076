#include <gtest/gtest.h>

#include <QClipboard>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <limits>

#include "AnswerTimeoutDlg.h"
#include "ModbusStatsDlg.h"
#include "StaleTimerDlg.h"
#include "dialog_test_util.h"
#include "statistics_text.h"

namespace {

QStringList Figures(QWidget* dlg) {
    QStringList texts;
    for (int control = 1009; control <= 1015; ++control)
        texts << Control<QLineEdit>(dlg, control)->text();
    return texts;
}

TEST(ModbusStatsDlgTest, LayoutAndReadOnlyFields) {
    MessageStatistics stats;
    CModbusStatsDlg dlg(stats);
    EXPECT_EQ(dlg.windowTitle(), "Modbus Statistics");
    dlg.show();
    for (int control = 1009; control <= 1015; ++control) {
        // Not typed into, but readable (enabled, so not greyed out) and selectable.
        auto* field = Control<QLineEdit>(&dlg, control);
        EXPECT_TRUE(field->isReadOnly()) << control;
        EXPECT_TRUE(field->isEnabled()) << control;
        field->selectAll();
        EXPECT_EQ(field->selectedText(), field->text()) << control;
        EXPECT_FALSE(field->text().isEmpty()) << control;
    }
    auto* group = dlg.findChild<QGroupBox*>();
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->title(), "Response Times");
    QStringList groupTexts;
    for (QLabel* label : group->findChildren<QLabel*>()) groupTexts << label->text();
    EXPECT_EQ(groupTexts, (QStringList{"(msecs)", "Quickest:", "Longest:", "Average:"}));
    EXPECT_EQ(Control<QPushButton>(&dlg, 1016)->text(), "Reset");
    EXPECT_TRUE(Control<QPushButton>(&dlg, 1)->isDefault());
}

TEST(ModbusStatsDlgTest, FormatsBeforeAndAfterTiming) {
    MessageStatistics stats;
    stats.m_frameCount[0] = 3;
    stats.m_frameCount[1] = 2;
    CModbusStatsDlg dlg(stats);
    dlg.show();
    EXPECT_EQ(Figures(&dlg), (QStringList{"3", "0", "2", "0", "0", "0", "0.00"}));

    stats.m_quickestResponse = 10;
    stats.m_longestResponse = 15;
    stats.m_averageResponse = 12.5f;
    stats.m_crcErrorCount[0] = 1;
    stats.m_crcErrorCount[1] = std::numeric_limits<uint32_t>::max();
    stats.m_frameCount[0] = 2147483648u;
    dlg.Refresh();
    EXPECT_EQ(Figures(&dlg), (QStringList{"-2147483648", "1", "2", "-1", "10", "15", "12.50"}));
}

TEST(ModbusStatsDlgTest, ResetZeroesEveryFigureAtOnce) {
    MessageStatistics stats{{100, 99}, {4, 5}, 3, 80, 99, 20.25f};
    CModbusStatsDlg dlg(stats);
    dlg.show();
    Control<QPushButton>(&dlg, 1016)->click();
    EXPECT_EQ(Figures(&dlg), (QStringList{"0", "0", "0", "0", "0", "0", "0.00"}));
    EXPECT_EQ(stats.m_timedResponses, 0u);
    EXPECT_TRUE(dlg.isVisible());
    stats.m_frameCount[0] = 1;  // counting goes on from zero
    dlg.Refresh();
    EXPECT_EQ(Control<QLineEdit>(&dlg, 1009)->text(), "1");
}

TEST(ModbusStatsDlgTest, CopyPutsEveryFigureOnTheClipboard) {
    MessageStatistics stats{{100, 99}, {4, 5}, 3, 80, 99, 20.25f};
    CModbusStatsDlg dlg(stats);
    auto* copy = dlg.findChild<QPushButton*>(QStringLiteral("copyStatistics"));
    ASSERT_NE(copy, nullptr);
    QGuiApplication::clipboard()->clear();
    copy->click();
    const QString text = QGuiApplication::clipboard()->text();
    EXPECT_EQ(text.toStdString(), StatisticsReport(stats));
    EXPECT_TRUE(text.contains(QStringLiteral("100"))) << text.toStdString();
}

TEST(ModbusStatsDlgTest, RefreshesOnceASecondWhileOpen) {
    MessageStatistics stats;
    CModbusStatsDlg dlg(stats);
    KeepOffScreen(&dlg);
    dlg.show();
    EXPECT_TRUE(dlg.IsRefreshing());
    auto* polls = Control<QLineEdit>(&dlg, 1009);
    stats.m_frameCount[0] = 7;  // counted while the dialog is open
    QElapsedTimer clock;
    clock.start();
    while (polls->text() != "7" && clock.elapsed() < 10000)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_EQ(polls->text(), "7");
    EXPECT_GE(clock.elapsed(), 900);  // not before the period is up

    Control<QPushButton>(&dlg, 1)->click();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_FALSE(dlg.IsRefreshing());
}

TEST(ModbusStatsDlgTest, EscapeCloses) {
    MessageStatistics stats;
    CModbusStatsDlg dlg(stats);
    dlg.show();
    PressKey(&dlg, Qt::Key_Escape);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_FALSE(dlg.IsRefreshing());
}

struct StaleTimerPage {
    CStaleTimerDlg dlg;
    WarningLog warnings;
    QLineEdit* field;
    explicit StaleTimerPage(int32_t seconds) {
        dlg.m_seconds = seconds;
        dlg.m_showWarning = warnings.Hook();
        dlg.show();
        field = Control<QLineEdit>(&dlg, 1017);
    }
    void Ok(const QString& text) { EnterAndOk(&dlg, field, text); }
};

TEST(StaleTimerDlgTest, ShowsStoredSecondsAndTexts) {
    StaleTimerPage page(300);
    EXPECT_EQ(page.dlg.windowTitle(), "Stale Data Timer");
    EXPECT_EQ(page.field->text(), "300");
    QStringList texts;
    for (QLabel* label : page.dlg.findChildren<QLabel*>()) texts << label->text();
    EXPECT_EQ(texts, (QStringList{"Discard data after:", "Seconds",
                                  "Data collected from a modbus device will be",
                                  "discarded after the specified time, unless ",
                                  "refreshed by a new Poll/Response Transaction"}));
    EXPECT_TRUE(Control<QPushButton>(&page.dlg, 1)->isDefault());
}

TEST(StaleTimerDlgTest, AcceptedValues) {
    const std::pair<QString, int32_t> cases[] = {
        {"1", 1}, {"1000", 1000}, {" 10 ", 10}, {"+60", 60}};
    for (const auto& [text, seconds] : cases) {
        StaleTimerPage page(300);
        page.Ok(text);
        EXPECT_EQ(page.dlg.result(), QDialog::Accepted) << text.toStdString();
        EXPECT_EQ(page.dlg.m_seconds, seconds);
        EXPECT_TRUE(page.warnings.texts.isEmpty());
    }
}

TEST(StaleTimerDlgTest, RefusalsKeepDialogOpen) {
    const QString range = "Please enter an integer between 1 and 1000.";
    const QString integer = "Please enter an integer.";
    const std::pair<QString, QString> cases[] = {
        {"0", range},  {"1001", range},  {"-1", range}, {"99999999999999999999", range},
        {"", integer}, {"10s", integer},
    };
    for (const auto& [text, message] : cases) {
        StaleTimerPage page(300);
        page.Ok(text);
        EXPECT_TRUE(page.dlg.isVisible()) << text.toStdString();
        EXPECT_EQ(page.warnings.texts, QStringList{message}) << text.toStdString();
        EXPECT_EQ(page.dlg.m_seconds, 300);
        EXPECT_EQ(page.dlg.focusWidget(), page.field);
    }
}

TEST(StaleTimerDlgTest, CancelAfterTypingChangesNothing) {
    StaleTimerPage page(300);
    page.field->setText("60");
    Control<QPushButton>(&page.dlg, 2)->click();
    EXPECT_EQ(page.dlg.result(), QDialog::Rejected);
    EXPECT_EQ(page.dlg.m_seconds, 300);

    StaleTimerPage escaped(300);
    escaped.field->setText("abc");
    PressKey(&escaped.dlg, Qt::Key_Escape);
    EXPECT_EQ(escaped.dlg.result(), QDialog::Rejected);
    EXPECT_TRUE(escaped.warnings.texts.isEmpty());  // the field is not read
}

TEST(StaleTimerDlgTest, RunsFromExecWithEnter) {
    CStaleTimerDlg dlg;
    KeepOffScreen(&dlg);
    dlg.m_seconds = 5;
    QTimer::singleShot(0, &dlg, [&] {
        auto* field = Control<QLineEdit>(&dlg, 1017);
        field->setText("60");
        PressKey(field, Qt::Key_Return);
    });
    EXPECT_EQ(dlg.exec(), QDialog::Accepted);
    EXPECT_EQ(dlg.m_seconds, 60);
}

// The no-answer time-out: 0 to 60000 ms as typed; a refusal keeps the dialog open, the
// old value and the focus on the field.
TEST(AnswerTimeoutDlgTest, AcceptsAndRefuses) {
    const QString range = "Please enter an integer between 0 and 60000.";
    const QString integer = "Please enter an integer.";
    const struct {
        QString text;
        int32_t milliseconds;  // -1: refused with message
        QString message;
    } cases[] = {
        {"0", 0, ""},       {"1", 1, ""},         {"1000", 1000, ""},
        {" 250 ", 250, ""}, {"60000", 60000, ""}, {"+5", 5, ""},
        {"-1", -1, range},  {"60001", -1, range}, {"99999999999999999999", -1, range},
        {"", -1, integer},  {"1.5", -1, integer}, {"100ms", -1, integer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        CAnswerTimeoutDlg dlg;
        WarningLog warnings;
        dlg.m_milliseconds = 700;
        dlg.m_showWarning = warnings.Hook();
        dlg.show();
        auto* field = Control<QLineEdit>(&dlg, 1018);
        EXPECT_EQ(field->text(), "700");
        EnterAndOk(&dlg, field, c.text);
        if (c.milliseconds >= 0) {
            EXPECT_EQ(dlg.result(), QDialog::Accepted);
            EXPECT_EQ(dlg.m_milliseconds, c.milliseconds);
            EXPECT_TRUE(warnings.texts.isEmpty());
        } else {
            EXPECT_TRUE(dlg.isVisible());
            EXPECT_EQ(warnings.texts, QStringList{c.message});
            EXPECT_EQ(dlg.m_milliseconds, 700);
            EXPECT_EQ(dlg.focusWidget(), field);
        }
    }
    CAnswerTimeoutDlg cancelled;
    cancelled.m_milliseconds = 700;
    cancelled.show();
    Control<QLineEdit>(&cancelled, 1018)->setText("5");
    Control<QPushButton>(&cancelled, 2)->click();
    EXPECT_EQ(cancelled.result(), QDialog::Rejected);
    EXPECT_EQ(cancelled.m_milliseconds, 700);
}

}  // namespace
