#include <gtest/gtest.h>

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <memory>

#include "PointDefinitionDlg.h"
#include "dialog_test_util.h"
#include "point_block.h"

namespace {

std::unique_ptr<PointBlock> MakeBlock(uint8_t device, uint8_t type, uint16_t first, int32_t count,
                                      uint16_t value = 0) {
    auto block = std::make_unique<PointBlock>(device, type, first, count);
    EXPECT_TRUE(block->AllocateValues());
    for (int32_t i = 0; i < count; ++i) block->m_values[i] = value;
    return block;
}

struct Browser {
    std::vector<std::unique_ptr<PointBlock>> blocks;
    CPointDefinitionDlg dlg;

    void Open() {
        for (auto& block : blocks) dlg.m_points.push_back(block.get());
        dlg.m_index = 5;  // the browser starts at 0 whatever it is given
        dlg.show();
    }
    QString Field(int control) { return Control<QLineEdit>(&dlg, control)->text(); }
    QStringList Lines() {
        QStringList lines;
        auto* list = Control<QListWidget>(&dlg, 1021);
        for (int i = 0; i < list->count(); ++i) lines << list->item(i)->text();
        return lines;
    }
    QStringList HexLines() {
        QStringList lines;
        auto* list = dlg.findChild<QListWidget*>(QStringLiteral("hexValues"));
        for (int i = 0; list != nullptr && i < list->count(); ++i) lines << list->item(i)->text();
        return lines;
    }
    QPushButton* Previous() { return Control<QPushButton>(&dlg, 1023); }
    QPushButton* Next() { return Control<QPushButton>(&dlg, 1022); }
};

TEST(PointDefinitionDlgTest, ControlsBeforeOpening) {
    CPointDefinitionDlg dlg;
    EXPECT_EQ(dlg.windowTitle(), "Modbus Point Definition");
    for (int control : {1025, 1018, 1019, 1020})
        EXPECT_FALSE(Control<QLineEdit>(&dlg, control)->isEnabled()) << control;
    EXPECT_TRUE(Control<QListWidget>(&dlg, 1021)->isSortingEnabled());
    EXPECT_EQ(Control<QPushButton>(&dlg, 1023)->text(), "&Previous");
    EXPECT_TRUE(Control<QPushButton>(&dlg, 1023)->isDefault());
    EXPECT_EQ(Control<QPushButton>(&dlg, 1022)->text(), "&Next");
    EXPECT_EQ(Control<QPushButton>(&dlg, 2)->text(), "&Cancel");
}

TEST(PointDefinitionDlgTest, OneBlockShowsItsFieldsAndDisablesSteps) {
    Browser b;
    auto block = MakeBlock(17, 3, 100, 12);
    const uint16_t values[] = {7, 1234, 65535, 0, 0, 0, 0, 0, 0, 0, 42, 9};
    for (int i = 0; i < 12; ++i) block->m_values[i] = values[i];
    b.blocks.push_back(std::move(block));
    b.Open();
    EXPECT_EQ(b.dlg.windowTitle(), "Modbus Point Index 0");
    EXPECT_EQ(b.dlg.m_index, 0);
    EXPECT_EQ(b.Field(1025), "17");
    EXPECT_EQ(b.Field(1018), "HOLDING REGISTER");
    EXPECT_EQ(b.Field(1019), "100");
    EXPECT_EQ(b.Field(1020), "12");
    EXPECT_EQ(b.Lines(), (QStringList{
                             "0100: 0007 1234 65535 0000 0000 0000 0000 0000 0000 0000 ",
                             "0110: 0042 0009 ",
                         }));
    EXPECT_EQ(b.HexLines(), (QStringList{
                                "0100: 0007 04D2 FFFF 0000 0000 0000 0000 0000 0000 0000 ",
                                "0110: 002A 0009 ",
                            }));
    EXPECT_FALSE(b.Previous()->isEnabled());
    EXPECT_FALSE(b.Next()->isEnabled());
}

TEST(PointDefinitionDlgTest, StepsThroughThreeBlocks) {
    Browser b;
    b.blocks.push_back(MakeBlock(3, 1, 1, 25, 1));
    b.blocks.push_back(MakeBlock(2, 4, 5, 3, 8));
    b.blocks.push_back(MakeBlock(1, 2, 20, 10, 0));
    b.Open();
    EXPECT_EQ(b.Field(1018), "COIL STATUS");
    EXPECT_EQ(b.Lines(), (QStringList{"0001: 1 1 1 1 1 1 1 1 1 1 ", "0011: 1 1 1 1 1 1 1 1 1 1 ",
                                      "0021: 1 1 1 1 1 "}));
    EXPECT_FALSE(b.Previous()->isEnabled());
    EXPECT_TRUE(b.Next()->isEnabled());

    b.Next()->click();
    EXPECT_EQ(b.dlg.m_index, 1);
    EXPECT_EQ(b.dlg.windowTitle(), "Modbus Point Index 1");
    EXPECT_EQ(b.Field(1025), "2");
    EXPECT_EQ(b.Field(1018), "INPUT REGISTER");
    EXPECT_EQ(b.Lines(), QStringList{"0005: 0008 0008 0008 "});
    EXPECT_TRUE(b.Previous()->isEnabled());
    EXPECT_TRUE(b.Next()->isEnabled());

    b.Next()->click();
    EXPECT_EQ(b.dlg.windowTitle(), "Modbus Point Index 2");
    EXPECT_EQ(b.Field(1018), "INPUT STATUS");
    EXPECT_EQ(b.Lines(), QStringList{"0020: 0 0 0 0 0 0 0 0 0 0 "});
    EXPECT_TRUE(b.Previous()->isEnabled());
    EXPECT_FALSE(b.Next()->isEnabled());

    b.Previous()->click();
    b.Previous()->click();
    EXPECT_EQ(b.dlg.m_index, 0);
    EXPECT_EQ(b.Field(1025), "3");
    EXPECT_FALSE(b.Previous()->isEnabled());
}

TEST(PointDefinitionDlgTest, ListSortsByTextAcross10000) {
    Browser b;
    b.blocks.push_back(MakeBlock(1, 3, 9981, 30, 1));
    b.Open();
    EXPECT_EQ(b.Lines().size(), 3);
    EXPECT_TRUE(b.Lines()[0].startsWith("10001: "));
    EXPECT_TRUE(b.Lines()[1].startsWith("9981: "));
    EXPECT_TRUE(b.Lines()[2].startsWith("9991: "));
    EXPECT_EQ(b.HexLines().size(), 3);
    EXPECT_TRUE(b.HexLines()[0].startsWith("10001: 0001 "));  // same labels, same order
}

TEST(PointDefinitionDlgTest, TypeOutsideOneToFour) {
    Browser b;
    b.blocks.push_back(MakeBlock(1, 0, 1, 2, 5));
    b.blocks.push_back(MakeBlock(1, 7, 1, 2, 5));
    b.Open();
    EXPECT_EQ(b.Field(1018), "");
    EXPECT_EQ(b.Lines(), QStringList{"0001: 1 1 "});
    EXPECT_EQ(b.HexLines(), QStringList{"0001: 1 1 "});  // bits need no second base
    b.Next()->click();
    EXPECT_EQ(b.Field(1018), "");
    EXPECT_EQ(b.Lines(), QStringList{"0001: 0005 0005 "});
    EXPECT_EQ(b.HexLines(), QStringList{"0001: 0005 0005 "});
}

TEST(PointDefinitionDlgTest, EmptySnapshotShowsNothing) {
    Browser b;
    b.Open();
    EXPECT_EQ(b.Field(1025), "");
    EXPECT_TRUE(b.Lines().isEmpty());
    EXPECT_TRUE(b.HexLines().isEmpty());
    EXPECT_FALSE(b.Previous()->isEnabled());
    EXPECT_FALSE(b.Next()->isEnabled());
    PressKey(&b.dlg, Qt::Key_Return);  // the default button is disabled: nothing happens
    EXPECT_TRUE(b.dlg.isVisible());
    Control<QPushButton>(&b.dlg, 2)->click();
    EXPECT_EQ(b.dlg.result(), QDialog::Rejected);
}

TEST(PointDefinitionDlgTest, MissingCopyIsSkippedOver) {
    Browser b;
    b.blocks.push_back(MakeBlock(1, 3, 1, 1, 1));
    b.Open();
    b.dlg.m_points.push_back(nullptr);
    b.blocks.push_back(MakeBlock(9, 3, 1, 1, 1));
    b.dlg.m_points.push_back(b.blocks.back().get());
    b.dlg.hide();
    b.dlg.show();
    b.Next()->click();
    EXPECT_EQ(b.Field(1025), "");
    EXPECT_TRUE(b.Next()->isEnabled());
    b.Next()->click();
    EXPECT_EQ(b.Field(1025), "9");
}

TEST(PointDefinitionDlgTest, EscapeAndCancelClose) {
    Browser b;
    b.blocks.push_back(MakeBlock(1, 3, 1, 1));
    b.Open();
    PressKey(&b.dlg, Qt::Key_Escape);
    EXPECT_EQ(b.dlg.result(), QDialog::Rejected);
    EXPECT_FALSE(b.dlg.isVisible());
}

}  // namespace
