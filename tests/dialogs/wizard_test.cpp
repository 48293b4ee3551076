/*
 * Drives the connection wizard's dialogs and the wiring drawing through their real widgets,
 * looking controls up by numeric id. The usual path is to set the dialog's public members, call
 * show(), work the widgets, end the dialog with a button or a key, then read result() and the
 * members again. The members are thus both input and output, and the tests pin down when they may
 * change: on acceptance, not on cancel or refusal. ServicePortPage and SerialPage wrap that setup
 * for the two pages with more to prepare. The drawing is checked by rendering it to an image and
 * looking for red pixels.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include "ConnectInfoDlg.h"
#include "MasterPortDlg.h"
#include "SerialProtocolDlg.h"
#include "ServicePortDlg.h"
#include "SlavePortDlg.h"
#include "WiringPicture.h"
#include "dialog_test_util.h"

namespace {

// Keeps the display order, so comparing the result checks the order of the entries as well as
// their wording.
QStringList Items(QComboBox* list) {
    QStringList items;
    for (int i = 0; i < list->count(); ++i) items << list->itemText(i);
    return items;
}

// findChildren searches nested widgets too, so any QLabel added to a dialog, even inside a
// container, adds an entry here and changes the expected lists below.
QStringList Texts(QWidget* dialog) {
    QStringList texts;
    for (QLabel* label : dialog->findChildren<QLabel*>()) texts << label->text();
    return texts;
}

TEST(ConnectInfoDlgTest, TextsAndContinue) {
    CConnectInfoDlg dlg;
    EXPECT_EQ(dlg.windowTitle(), "Connecting to the MODBUS network");
    EXPECT_EQ(Texts(&dlg), (QStringList{
                               "To successfully monitor MODBUS communications using RS-232,",
                               "you must connect two PC COMM ports to the communications system",
                               "as shown:",
                               "(Both connections may be made at the same end of the cable.)",
                               "One COMM port monitors the Master side of the conversation.",
                               "The other port monitors the slave side.",
                           }));
    auto* proceed = Control<QPushButton>(&dlg, 1);
    EXPECT_EQ(proceed->text(), "Continue");
    EXPECT_TRUE(proceed->isDefault());
    dlg.show();
    // click() runs the connected slots before it returns, so the result and visibility can be
    // checked on the next lines without running an event loop.
    proceed->click();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_FALSE(dlg.isVisible());
}

TEST(ConnectInfoDlgTest, EscapeAndCloseBoxCancel) {
    CConnectInfoDlg dlg;
    dlg.show();
    PressKey(&dlg, Qt::Key_Escape);
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_FALSE(dlg.isVisible());
    // Escape has already left Rejected as the result. Accepted is put in first so that the last
    // check passes only if close() itself sets Rejected.
    dlg.setResult(QDialog::Accepted);
    dlg.show();
    dlg.close();
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
}

TEST(ConnectInfoDlgTest, RunsModallyFromExec) {
    CConnectInfoDlg dlg;
    KeepOffScreen(&dlg);
    // exec() blocks until the dialog ends, so the click has to be queued beforehand. The zero
    // timer fires once exec() runs its event loop, and the click then ends that loop.
    QTimer::singleShot(0, &dlg, [&] { Control<QPushButton>(&dlg, 1)->click(); });
    EXPECT_EQ(dlg.exec(), QDialog::Accepted);
}

TEST(WizardPagesTest, FirstThreePagesShareTitleAndSize) {
    CConnectInfoDlg info;
    CMasterPortDlg master;
    CSlavePortDlg slave;
    EXPECT_EQ(master.windowTitle(), info.windowTitle());
    EXPECT_EQ(slave.windowTitle(), info.windowTitle());
    // Sizes are compared only after show(), because a widget that has never been shown may not
    // have its final layout size yet.
    info.show();
    master.show();
    slave.show();
    EXPECT_EQ(master.size(), info.size());
    EXPECT_EQ(slave.size(), info.size());
}

TEST(PortPagesTest, Texts) {
    CMasterPortDlg master;
    EXPECT_EQ(Texts(&master), (QStringList{
                                  "Please specify the PC COMM port to use for monitoring the",
                                  "Master side of the modbus communications protocol:",
                                  "Select Master COMM Port:",
                              }));
    CSlavePortDlg slave;
    EXPECT_EQ(Texts(&slave), (QStringList{
                                 "Please specify the PC COMM port to use for monitoring the",
                                 "Slave side of the modbus communications protocol:",
                                 "Select Slave COMM Port:",
                             }));
    // The casts give both pointers one type, which the braced list needs to be usable in a
    // range-based for.
    for (QDialog* page : {static_cast<QDialog*>(&master), static_cast<QDialog*>(&slave)}) {
        EXPECT_EQ(Control<QPushButton>(page, 1)->text(), "Continue");
        EXPECT_TRUE(Control<QPushButton>(page, 1)->isDefault());
    }
}

// Goes through all six ports, each with a fresh dialog, so no selection carries over from the
// round before.
TEST(MasterPortDlgTest, SelectsStoredPortAndHandsBackChoice) {
    for (int32_t port = 1; port <= 6; ++port) {
        CMasterPortDlg dlg;
        dlg.m_masterPort = port;
        dlg.show();
        auto* list = Control<QComboBox>(&dlg, 1001);
        EXPECT_EQ(Items(list),
                  (QStringList{"COMM 1", "COMM 2", "COMM 3", "COMM 4", "COMM 5", "COMM 6"}));
        EXPECT_EQ(list->currentText(), QString("COMM %1").arg(port));
        // Picks the mirror entry: stored port 1 selects index 5, "COMM 6", and must hand back 6;
        // stored port 4 selects index 2 and must hand back 3. Stored and chosen port add up to 7,
        // so they are never equal and a dialog that left the member alone would fail in each
        // round.
        list->setCurrentIndex(5 - (port - 1));
        Control<QPushButton>(&dlg, 1)->click();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_EQ(dlg.m_masterPort, 6 - (port - 1));
    }
}

// A stored port without an entry is not replaced by a default: the list stays at index -1.
// Continue still accepts, and the member becomes 0 instead of keeping 7. As 0 lies outside 1 to 6,
// it can be told from a real choice.
TEST(MasterPortDlgTest, PortOutsideListSelectsNothingAndReturnsZero) {
    CMasterPortDlg dlg;
    dlg.m_masterPort = 7;
    dlg.show();
    EXPECT_EQ(Control<QComboBox>(&dlg, 1001)->currentIndex(), -1);
    Control<QPushButton>(&dlg, 1)->click();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(dlg.m_masterPort, 0);
}

TEST(PortPagesTest, EscapeLeavesMembersUnchanged) {
    CMasterPortDlg master;
    master.m_masterPort = 2;
    master.show();
    // Index 4 is "COMM 5", so the stored 2 survives only if the selection is copied to the member
    // on acceptance and not as soon as it changes.
    Control<QComboBox>(&master, 1001)->setCurrentIndex(4);
    PressKey(&master, Qt::Key_Escape);
    EXPECT_EQ(master.result(), QDialog::Rejected);
    EXPECT_EQ(master.m_masterPort, 2);

    CSlavePortDlg slave;
    slave.m_masterPort = 2;
    slave.m_slavePort = 3;
    slave.show();
    Control<QComboBox>(&slave, 1001)->setCurrentIndex(0);
    PressKey(&slave, Qt::Key_Escape);
    EXPECT_EQ(slave.result(), QDialog::Rejected);
    EXPECT_EQ(slave.m_slavePort, 3);
    EXPECT_EQ(slave.m_masterPort, 2);
}

// The slave list leaves the master's port out of the ascending run and puts it last as the bus
// entry, so an index no longer gives the port. Each entry carries its port number as item data
// instead.
TEST(SlavePortDlgTest, OtherPortsThenTheBusAndTheirPortNumbers) {
    CSlavePortDlg dlg;
    dlg.m_masterPort = 3;
    dlg.m_slavePort = 5;
    dlg.show();
    auto* list = Control<QComboBox>(&dlg, 1001);
    EXPECT_EQ(Items(list), (QStringList{"COMM 1", "COMM 2", "COMM 4", "COMM 5", "COMM 6",
                                        "COMM 3 (same port: RS-485 bus)"}));
    const int ports[] = {1, 2, 4, 5, 6};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(list->itemData(i).toInt(), ports[i]);
    EXPECT_EQ(list->currentText(), "COMM 5");
    // With master port 3, index 2 is "COMM 4". Counting index plus one would hand back 3, the
    // master's own port, so the 4 expected below shows that the item data is used.
    list->setCurrentIndex(2);
    Control<QPushButton>(&dlg, 1)->click();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(dlg.m_slavePort, 4);
    EXPECT_EQ(dlg.m_masterPort, 3);
}

// Master 7 matches none of the listed ports and slave 9 has no entry, so nothing is selected.
// Continue then hands back -1, where the master page gives 0 for an empty selection; code reading
// both members has to allow for the two different values.
TEST(SlavePortDlgTest, MasterOutsideRangeGivesSixAndNoChoiceGivesMinusOne) {
    CSlavePortDlg dlg;
    dlg.m_masterPort = 7;
    dlg.m_slavePort = 9;
    dlg.show();
    auto* list = Control<QComboBox>(&dlg, 1001);
    EXPECT_EQ(list->count(), 6);
    EXPECT_EQ(list->currentIndex(), -1);
    Control<QPushButton>(&dlg, 1)->click();
    EXPECT_EQ(dlg.m_slavePort, -1);
}

TEST(SlavePortDlgTest, MastersOwnPortIsTheBusEntryLast) {
    // Slave 2 equals the master port and must open on the bus entry at index 5. Slave 4 is an
    // ordinary port and sits at index 2, because COMM 2 is missing from the run before it.
    for (const int32_t slave : {2, 4}) {
        CSlavePortDlg dlg;
        dlg.m_masterPort = 2;
        dlg.m_slavePort = slave;
        dlg.show();
        auto* list = Control<QComboBox>(&dlg, 1001);
        EXPECT_EQ(Items(list), (QStringList{"COMM 1", "COMM 3", "COMM 4", "COMM 5", "COMM 6",
                                            "COMM 2 (same port: RS-485 bus)"}));
        EXPECT_EQ(list->itemData(5).toInt(), 2);
        EXPECT_EQ(list->currentIndex(), slave == 2 ? 5 : 2) << "equal ports are the bus";
        // Choosing the bus hands back the master's own port number, so equal master and slave
        // ports are the only mark of a shared bus. There is no separate flag.
        list->setCurrentIndex(5);
        Control<QPushButton>(&dlg, 1)->click();
        EXPECT_EQ(dlg.m_slavePort, 2);
    }
}

// An opened service port page whose warnings are collected in a list instead of being shown. The
// port is stored as int16_t, so ports above 32767 are negative in the member and need a cast to
// uint16_t to be read back.
struct ServicePortPage {
    CServicePortDlg dlg;
    WarningLog warnings;
    QLineEdit* field;
    explicit ServicePortPage(int16_t start) {
        dlg.m_servicePort = start;
        // Has to be in place before Ok() is used with a text the page refuses, since the refusal
        // is reported through this hook.
        dlg.m_showWarning = warnings.Hook();
        dlg.show();
        field = Control<QLineEdit>(&dlg, 1017);
    }
    void Ok(const QString& text) { EnterAndOk(&dlg, field, text); }
};

TEST(ServicePortDlgTest, ShowsStoredPortUnsigned) {
    ServicePortPage page(502);
    EXPECT_EQ(page.dlg.windowTitle(), "IP Port for Modbus/TCP Server");
    EXPECT_EQ(page.field->text(), "502");
    EXPECT_EQ(Texts(&page.dlg), QStringList{"Modbus/TCP Service Port"});
    EXPECT_EQ(page.dlg.findChildren<QPushButton*>().size(), 1);  // no Cancel
    // 65535 is -1 as int16_t, so this checks that the page shows the member as an unsigned number.
    ServicePortPage high(static_cast<int16_t>(uint16_t{65535}));
    EXPECT_EQ(high.field->text(), "65535");
}

// Spaces and tabs around the number are ignored. 50200 is stored as 50200 - 65536 = -15336, and
// the cast below turns it back into 50200. The page starts at 0, which no case expects, so the
// result must come from the text.
TEST(ServicePortDlgTest, AcceptedTexts) {
    const std::pair<QString, uint16_t> cases[] = {
        {" 502 ", 502}, {"\t1502\t", 1502}, {"50200", 50200}, {"65535", 65535}};
    for (const auto& [text, port] : cases) {
        ServicePortPage page(0);
        page.Ok(text);
        EXPECT_EQ(page.dlg.result(), QDialog::Accepted) << text.toStdString();
        EXPECT_EQ(static_cast<uint16_t>(page.dlg.m_servicePort), port) << text.toStdString();
        EXPECT_TRUE(page.warnings.texts.isEmpty());
    }
}

// Two kinds of refusal: text that is no whole number, blank text included, and a number outside 1
// to 65535. "-1" counts as a number and gets the range message. 65536 is the first value too
// large; cut to 16 bits it would become 0.
TEST(ServicePortDlgTest, RefusedTextsKeepPageOpen) {
    const QString integer = "Please enter an integer.";
    const QString range = "Please enter an integer between 1 and 65535.";
    const std::pair<QString, QString> cases[] = {
        {"502x", integer}, {"", integer}, {"   ", integer}, {"65536", range},
        {"70000", range},  {"0", range},  {"-1", range}};
    for (const auto& [text, message] : cases) {
        ServicePortPage page(502);
        page.Ok(text);
        EXPECT_TRUE(page.dlg.isVisible()) << text.toStdString();
        // Comparing the whole list also checks that one attempt gives exactly one warning.
        EXPECT_EQ(page.warnings.texts, QStringList{message}) << text.toStdString();
        EXPECT_EQ(page.dlg.m_servicePort, 502);
        EXPECT_EQ(page.dlg.focusWidget(), page.field);
        // A corrected value then goes through.
        page.Ok("503");
        EXPECT_EQ(page.dlg.result(), QDialog::Accepted);
        EXPECT_EQ(page.dlg.m_servicePort, 503);
    }
}

TEST(ServicePortDlgTest, EnterPressesOkAndEscapeCancels) {
    ServicePortPage page(0);
    page.field->setText("1502");
    // The key goes to the text field, not to the button: QDialog clicks its default button when
    // Return reaches it.
    PressKey(page.field, Qt::Key_Return);
    EXPECT_EQ(page.dlg.result(), QDialog::Accepted);
    EXPECT_EQ(page.dlg.m_servicePort, 1502);

    ServicePortPage cancelled(502);
    cancelled.field->setText("600");
    PressKey(&cancelled.dlg, Qt::Key_Escape);
    EXPECT_EQ(cancelled.dlg.result(), QDialog::Rejected);
    EXPECT_EQ(cancelled.dlg.m_servicePort, 502);
}

// An opened serial page. The settings are stored before show(), so the lists and radio buttons
// open on them. Baud rate and data bits are plain numbers, while stop bits and parity are codes.
struct SerialPage {
    CSerialProtocolDlg dlg;
    SerialPage(uint32_t baud, uint8_t dataBits, uint8_t stopBits, uint8_t parity, int32_t rtu) {
        dlg.m_baudRate = baud;
        dlg.m_dataBits = dataBits;
        dlg.m_stopBits = stopBits;
        dlg.m_parity = parity;
        dlg.m_rtuMode = rtu;
        dlg.show();
    }
    QComboBox* List(int control) { return Control<QComboBox>(&dlg, control); }
    QRadioButton* Radio(int control) { return Control<QRadioButton>(&dlg, control); }
};

TEST(SerialProtocolDlgTest, ShowsStoredSettings) {
    SerialPage page(9600, 8, 0, 2, 1);
    EXPECT_EQ(page.dlg.windowTitle(), "Configure the Serial Protocol");
    EXPECT_TRUE(page.Radio(1002)->isChecked());
    EXPECT_FALSE(page.Radio(1003)->isChecked());
    EXPECT_EQ(Items(page.List(1008)), (QStringList{"115.2K", "57.6K", "38.4K", "19.2K", "9600",
                                                   "4800", "2400", "1200", "600", "300"}));
    EXPECT_EQ(Items(page.List(1005)), (QStringList{"8", "7"}));
    // The entries run opposite to the stop bit codes: code 0 is "1" at index 2, code 1 is "1.5",
    // and code 2 is "2" at index 0. An index must therefore not be stored as the code.
    EXPECT_EQ(Items(page.List(1006)), (QStringList{"2", "1.5", "1"}));
    EXPECT_EQ(Items(page.List(1007)), (QStringList{"ODD", "EVEN", "NONE"}));
    EXPECT_EQ(page.List(1008)->currentText(), "9600");
    EXPECT_EQ(page.List(1005)->currentText(), "8");
    EXPECT_EQ(page.List(1006)->currentText(), "1");
    EXPECT_EQ(page.List(1007)->currentText(), "EVEN");

    SerialPage ascii(300, 7, 1, 1, 0);
    EXPECT_TRUE(ascii.Radio(1003)->isChecked());
    EXPECT_EQ(ascii.List(1006)->currentText(), "1.5");
    EXPECT_EQ(ascii.List(1007)->currentText(), "ODD");
}

// Each choice differs from the stored setting, so a control that is not read back shows up. Index
// 0 of the stop bits is "2", code 2; index 1 of the parity is "EVEN", also code 2.
TEST(SerialProtocolDlgTest, OkHandsBackChosenCodes) {
    SerialPage page(9600, 8, 0, 0, 1);
    page.List(1008)->setCurrentIndex(2);  // 38.4K
    page.List(1005)->setCurrentIndex(1);
    page.List(1006)->setCurrentIndex(0);
    page.List(1007)->setCurrentIndex(1);
    page.Radio(1003)->click();
    Control<QPushButton>(&page.dlg, 1)->click();
    EXPECT_EQ(page.dlg.result(), QDialog::Accepted);
    EXPECT_EQ(page.dlg.m_baudRate, 38400u);
    EXPECT_EQ(page.dlg.m_dataBits, 7);
    EXPECT_EQ(page.dlg.m_stopBits, 2);
    EXPECT_EQ(page.dlg.m_parity, 2);
    EXPECT_EQ(page.dlg.m_rtuMode, 0);
}

// 14400 has no entry, so the list shows nothing, yet OK keeps the stored rate. The port pages
// differ here: they overwrite the member when nothing is selected.
TEST(SerialProtocolDlgTest, UnlistedBaudShowsEmptyAndIsKept) {
    SerialPage page(14400, 7, 2, 1, 1);
    EXPECT_EQ(page.List(1008)->currentIndex(), -1);
    EXPECT_EQ(page.List(1008)->currentText(), "");
    EXPECT_EQ(page.List(1005)->currentText(), "7");
    EXPECT_EQ(page.List(1006)->currentText(), "2");
    EXPECT_EQ(page.List(1007)->currentText(), "ODD");
    Control<QPushButton>(&page.dlg, 1)->click();
    EXPECT_EQ(page.dlg.m_baudRate, 14400u);
    EXPECT_EQ(page.dlg.m_dataBits, 7);
    EXPECT_EQ(page.dlg.m_stopBits, 2);
    EXPECT_EQ(page.dlg.m_parity, 1);
    EXPECT_EQ(page.dlg.m_rtuMode, 1);
}

// The mode follows the same rule as the lists: clicking a radio button changes only the widget,
// and the member is written on OK.
TEST(SerialProtocolDlgTest, AsciiClickThenCancelKeepsMode) {
    SerialPage page(9600, 8, 0, 0, 1);
    page.Radio(1003)->click();
    page.List(1008)->setCurrentIndex(7);
    Control<QPushButton>(&page.dlg, 2)->click();
    EXPECT_EQ(page.dlg.result(), QDialog::Rejected);
    EXPECT_EQ(page.dlg.m_rtuMode, 1);
    EXPECT_EQ(page.dlg.m_baudRate, 9600u);
}

QImage Wiring(WiringHighlight highlight) {
    // The drawing's own grid is 420 x 230, so this renders it at scale 1.
    QImage image(420, 230, QImage::Format_RGB32);
    // A new QImage has uninitialised pixels, and leftover ones could count as red.
    image.fill(Qt::white);
    QPainter painter(&image);
    DrawWiring(painter, image.rect(), highlight);
    return image;
}

// White fails on green and blue, black on red. A half-blended edge such as (255, 128, 128) fails
// too, so only nearly pure red counts.
bool IsRed(const QColor& c) { return c.red() > 200 && c.green() < 80 && c.blue() < 80; }

int RedPixels(const QImage& image) {
    int red = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) red += IsRed(image.pixelColor(x, y)) ? 1 : 0;
    return red;
}

TEST(WiringPictureTest, RedOnlyOnHighlightedPages) {
    EXPECT_EQ(RedPixels(Wiring(WiringHighlight::None)), 0);
    const QImage master = Wiring(WiringHighlight::Master);
    const QImage slave = Wiring(WiringHighlight::Slave);
    // A line across the cable plus a tap down to the PC.
    EXPECT_GT(RedPixels(master), 300);
    EXPECT_GT(RedPixels(slave), 300);
    // Port A's tap (left) hears the slave, Port B's (right) the master.
    const QPoint tapA(170, 145), tapB(250, 145);
    // The pixel counts alone can't tell which line is highlighted, so one point on each tap is
    // sampled. The points are in the drawing's own grid and hold only while Wiring() renders at
    // scale 1.
    EXPECT_TRUE(IsRed(master.pixelColor(tapB)));
    EXPECT_FALSE(IsRed(master.pixelColor(tapA)));
    EXPECT_TRUE(IsRed(slave.pixelColor(tapA)));
    EXPECT_FALSE(IsRed(slave.pixelColor(tapB)));
}

TEST(WiringPictureTest, ExplanationPageShowsNoRed) {
    CConnectInfoDlg dlg;
    dlg.show();
    const QImage shot = dlg.grab().toImage();
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            // ASSERT stops at the first red pixel, where EXPECT would report each one.
            ASSERT_FALSE(IsRed(shot.pixelColor(x, y))) << x << "," << y;
        }
    // A page without any picture would pass the scan above, so the picture must also be found. The
    // null check has to be an ASSERT because the next line uses the pointer.
    auto* picture = dlg.findChild<CWiringPicture*>();
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->frameShadow(), QFrame::Sunken);
}

}  // namespace
