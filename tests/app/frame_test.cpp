/*
 * Drives the main window in-process through its actions, menus and dialogs, then checks what the
 * user would see and what lands on disk. A FrameTest test normally starts the one application
 * object on a configuration path in its own temporary directory, and TearDown ends it again.
 * RecordingHooks stands in for the modal boxes: messages are collected, and an answer callback
 * inspects a dialog and gives its result, while file choosers are replaced through Hooks(). Tests
 * of what is kept call ExitInstance and then Start again on the same path. State can pass from one
 * test to the next through the application object and QSettings, so tests that touch these clean
 * up after themselves.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStatusBar>
#include <QTest>
#include <QTextBrowser>
#include <QToolBar>
#include <QToolButton>
#include <algorithm>
#include <csignal>

#include "AnswerTimeoutDlg.h"
#include "StaleTimerDlg.h"
#include "about_dlg.h"
#include "devices_view.h"
#include "main_frame.h"
#include "pcapng.h"
#include "pictures.h"
#include "signal_closer.h"
#include "tavrel_app.h"
#include "tavrel_view.h"
#include "test_support.h"

namespace {

// The pointer is dereferenced unchecked, so the application object has to exist before the first
// test body runs.
CTavrelApp& App() { return *CTavrelApp::Instance(); }

// GoogleTest builds a new fixture for each test, so the directory and the hooks start empty each
// time. TearDown runs before the members are destroyed, which lets ExitInstance still write into
// m_dir and report a failed save to m_hooks.
class FrameTest : public ::testing::Test {
protected:
    // The state belongs to the application object, which outlives the fixture. Without the
    // clearing, texts set in one test would still be there in the next.
    void SetUp() override {
        App().m_state.m_reservedText1.clear();
        App().m_state.m_reservedText2.clear();
        App().m_state.m_reservedText3.clear();
    }
    // Runs after a failed ASSERT too, and after tests that never started, whose start was refused,
    // or that have already called ExitInstance. ExitInstance therefore has to bear being called
    // again and being called with no window.
    void TearDown() override { App().ExitInstance(); }

    std::string ConfigPath() const {
        return m_dir.filePath(QStringLiteral("tavrel.cfg")).toStdString();
    }
    // The argument plays the part of the file named on the command line; empty means none was
    // given. False means start-up was refused, and then there is no main window to ask for.
    bool Start(const QString& file = {}) { return App().InitInstance(ConfigPath(), file); }
    // Valid only after a Start that returned true: a refused start leaves m_pMainFrame null.
    CMainFrame& Frame() { return *App().m_pMainFrame; }

    QTemporaryDir m_dir;
    RecordingHooks m_hooks;
};

// Menu titles and items, separators as "-".
QStringList Texts(const QList<QAction*>& actions) {
    QStringList texts;
    for (QAction* action : actions)
        texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return texts;
}

TEST_F(FrameTest, StartWithoutConfigAndExitWritesIt) {
    ASSERT_TRUE(Start());
    EXPECT_EQ(Frame().windowTitle(), QStringLiteral("Modbus Monitor/Network Server"));
    // Nothing appended to the caption by the platform.
    EXPECT_TRUE(QGuiApplication::applicationDisplayName().isEmpty());
    EXPECT_TRUE(Frame().isVisible());
    EXPECT_TRUE(Frame().Action(ID_CONNECT)->isEnabled());
    EXPECT_FALSE(Frame().Action(ID_DISCONNECT)->isEnabled());
    EXPECT_FALSE(Frame().Action(ID_DATA)->isEnabled());
    EXPECT_TRUE(Frame().Action(ID_MODBUS_STATS)->isEnabled());
    EXPECT_TRUE(Frame().Action(ID_DATA_TIMER)->isEnabled());
    EXPECT_EQ(Frame().View()->Scroll().m_topLine, 0);
    // No port has been opened yet, so both handles still have the value for none.
    EXPECT_EQ(Frame().View()->Engine().m_masterHandle, -1);
    EXPECT_EQ(Frame().View()->Engine().m_serverHandle, -1);

    // Ending here rather than in TearDown puts the configuration on disk while the test can still
    // read it.
    App().ExitInstance();
    EXPECT_TRUE(m_hooks.messages.isEmpty());
    QFile file(QString::fromStdString(ConfigPath()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Compares only the beginning of the file. A file shorter than eight bytes gives a shorter
    // array and fails as well.
    EXPECT_EQ(file.read(8), QByteArray::fromHex("00000004312e3032"));
}

TEST_F(FrameTest, MenusInOrderWithAccessKeys) {
    ASSERT_TRUE(Start());
    const QList<QAction*> menus = Frame().menuBar()->actions();
    EXPECT_EQ(Texts(menus), (QStringList{"&File", "&Edit", "&Setup", "&View", "&Help"}));
    const QStringList expected[] = {
        {"&Connect", "&Disconnect", "-", "&Record...", "Open Ca&pture...", "Open Pro&file...",
         "&Export List...", "-", "E&xit"},
        {"&Copy", "Select &All", "-", "&Find...", "Find &Next", "Find &Previous", "Next &Error"},
        {"&Data Timer", "&No Answer Time-out..."},
        {"&Toolbar", "&Status Bar", "-", "&Modbus Stats", "De&vices", "Free&ze Display", "&Data",
         "-", "D&ecoded", "&Wrap Long Lines", "&Filter Bar", "List &Length..."},  // before update
        {"&Help Topics", "-", "&About Tavrel..."},
    };
    // Stops the test when a menu is missing, because the loop below and menus[3] index the list
    // without a check.
    ASSERT_EQ(menus.size(), 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Texts(menus[i]->menu()->actions()), expected[i]);

    // Opening the View menu runs the update rules: the freeze item is renamed.
    QMenu* view = menus[3]->menu();
    EXPECT_EQ(Frame().Action(ID_FREEZE_DISPLAY)->text(), QStringLiteral("Free&ze Display"));
    // Emitted by hand, so the update rules run without a popup being opened. The access key moves
    // along with the text: "Free&ze Display" answers to Z, "Freeze &Display" to D.
    emit view->aboutToShow();
    EXPECT_EQ(Frame().Action(ID_FREEZE_DISPLAY)->text(), QStringLiteral("Freeze &Display"));
    Frame().Action(ID_FREEZE_DISPLAY)->trigger();
    emit view->aboutToShow();
    EXPECT_EQ(Frame().Action(ID_FREEZE_DISPLAY)->text(), QStringLiteral("Release &Display"));
    EXPECT_FALSE(Frame().View()->DisplayLive());
}

TEST_F(FrameTest, CommandsCarryIdentifiersPromptsAndTips) {
    ASSERT_TRUE(Start());
    // One expected command. An empty prompt is a real expectation and is compared, while an empty
    // tip means that the tool tip isn't checked.
    struct Row {
        int id;
        const char* prompt;
        const char* tip;
    };
    const Row rows[] = {
        {ID_CONNECT, "Enable Serial Receivers", "Connect to Modbus"},
        {ID_APP_EXIT, "Quit the application; prompts to save documents", "Exit"},
        {ID_FILE_RECORD, "Record the line to a capture file for Wireshark", "Record"},
        {ID_FILE_OPEN_CAPTURE, "Play a capture file into the view", "Open Capture"},
        {ID_FILE_OPEN_PROFILE, "Name the line's points from a profile (YAML)", "Open Profile"},
        {ID_VIEW_TOOLBAR, "Show or hide the toolbar", "Toggle ToolBar"},
        {ID_VIEW_STATUS_BAR, "Show or hide the status bar", "Toggle StatusBar"},
        {ID_MODBUS_STATS, "Show Modbus Message Statistics", "Msg Stats"},
        {ID_VIEW_DEVICES, "Show each device's answers, response times and points", "Devices"},
        {ID_FREEZE_DISPLAY, "Inhibit Screen Update", "Stop/Start Display"},
        {ID_HELP_FINDER, "List Help topics", "Help Topics"},
        {ID_APP_ABOUT, "Display program information, version number and copyright", "About"},
        {ID_HELP, "Display help for current task or command", "Help"},
        {ID_CONTEXT_HELP, "Display help for clicked on buttons, menus and windows", "Help"},
        {ID_FILE_NEW, "Create a new document", "New"},
        {ID_FILE_OPEN, "Open an existing document", "Open"},
        {ID_FILE_SAVE, "Save the active document", "Save"},
        {ID_DISCONNECT, "", ""},
        {ID_DATA_TIMER, "", ""},
        {ID_ANSWER_TIMEOUT,
         "Set how long a poll waits for its answer before it counts as no answer", ""},
        {ID_DATA, "", ""},
    };
    for (const Row& row : rows) {
        QAction* action = Frame().Action(row.id);
        ASSERT_NE(action, nullptr) << row.id;
        // The identifier travels in the action's data; the toolbar test reads it back from there
        // to tell the buttons apart.
        EXPECT_EQ(action->data().toInt(), row.id);
        EXPECT_EQ(action->statusTip(), QString::fromUtf8(row.prompt)) << row.id;
        // QAction::toolTip() falls back to a text made from the action's own when no tip was set,
        // so comparing it with an empty string would fail for these rows.
        if (*row.tip != '\0') {
            EXPECT_EQ(action->toolTip(), QString::fromUtf8(row.tip)) << row.id;
        }
    }
    // The keys; Edit > Copy has Ctrl+C, and nothing is bound to the other edit keys.
    EXPECT_EQ(Frame().Action(ID_EDIT_COPY)->shortcut(), QKeySequence(QKeySequence::Copy));
    EXPECT_EQ(Frame().Action(ID_EDIT_FIND)->shortcut(), QKeySequence(QKeySequence::Find));
    EXPECT_EQ(Frame().Action(ID_EDIT_FIND_NEXT)->shortcut(), QKeySequence(Qt::Key_F3));
    EXPECT_EQ(Frame().Action(ID_HELP)->shortcut(), QKeySequence(Qt::Key_F1));
    EXPECT_EQ(Frame().Action(ID_CONTEXT_HELP)->shortcut(), QKeySequence(Qt::SHIFT | Qt::Key_F1));
    EXPECT_EQ(Frame().Action(ID_FILE_NEW)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_N));
    EXPECT_EQ(Frame().Action(ID_FILE_OPEN)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_O));
    EXPECT_EQ(Frame().Action(ID_FILE_SAVE)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_S));
    // The line's commands, away from the list's keys (copy, find).
    EXPECT_EQ(Frame().Action(ID_CONNECT)->shortcut(), QKeySequence(Qt::Key_F5));
    EXPECT_EQ(Frame().Action(ID_DISCONNECT)->shortcut(), QKeySequence(Qt::SHIFT | Qt::Key_F5));
    EXPECT_EQ(Frame().Action(ID_FREEZE_DISPLAY)->shortcut(), QKeySequence(Qt::Key_F9));
    EXPECT_EQ(Frame().Action(ID_FILE_RECORD)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_R));
    // Goes through every action below the window, not just those in the table, so a standard edit
    // key bound to a new command is caught here too.
    for (QAction* action : Frame().findChildren<QAction*>())
        for (const QKeySequence key : {QKeySequence::Undo, QKeySequence::Cut, QKeySequence::Paste})
            EXPECT_NE(action->shortcut(), QKeySequence(key)) << action->text().toStdString();
}

TEST_F(FrameTest, ToolbarButtonsGapsAndToggle) {
    ASSERT_TRUE(Start());
    QToolBar* bar = Frame().ToolBar();
    EXPECT_EQ(Frame().toolBarArea(bar), Qt::TopToolBarArea);
    EXPECT_TRUE(bar->isMovable());
    EXPECT_TRUE(bar->isFloatable());
    EXPECT_EQ(bar->allowedAreas(), Qt::AllToolBarAreas);
    EXPECT_EQ(bar->iconSize(), QSize(64, 15));
    // Separators are written down as 0, so one comparison covers the order of the buttons and the
    // place of the gaps.
    QList<int> ids;
    for (QAction* action : bar->actions())
        ids << (action->isSeparator() ? 0 : action->data().toInt());
    EXPECT_EQ(ids,
              (QList<int>{ID_CONNECT, 0, ID_FREEZE_DISPLAY, ID_MODBUS_STATS, 0, ID_APP_ABOUT}));

    // The check mark and the bar's visibility have to change together, in both directions. If one
    // of them lagged, the menu would offer to hide a bar that is already gone.
    QAction* toggle = Frame().Action(ID_VIEW_TOOLBAR);
    ASSERT_TRUE(toggle->isChecked());
    toggle->trigger();
    EXPECT_FALSE(bar->isVisible());
    EXPECT_FALSE(toggle->isChecked());
    toggle->trigger();
    EXPECT_TRUE(bar->isVisible());
    EXPECT_TRUE(toggle->isChecked());

    QAction* status = Frame().Action(ID_VIEW_STATUS_BAR);
    status->trigger();
    EXPECT_FALSE(Frame().statusBar()->isVisible());
    EXPECT_FALSE(status->isChecked());
    status->trigger();
    EXPECT_TRUE(Frame().statusBar()->isVisible());
}

TEST_F(FrameTest, ButtonPicturesAreDrawn) {
    // Counts the pixels that satisfy match. Asking for a minimum number, rather than comparing
    // with a stored picture, keeps the result independent of the exact font and its smoothing.
    auto count = [](const QImage& image, auto match) {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (match(image.pixelColor(x, y))) ++n;
        return n;
    };
    const QImage word = WordPicture(QStringLiteral("Stats")).toImage();
    EXPECT_EQ(word.size(), QSize(64, 15));
    // Nearly opaque and nearly black: value() is the largest of red, green and blue, so below 60
    // means that all three are dark.
    EXPECT_GT(count(word, [](QColor c) { return c.alpha() > 200 && c.value() < 60; }), 10);
    const QImage question = QuestionPicture().toImage();
    EXPECT_EQ(question.size(), QSize(64, 15));
    // Strong red and green with little blue is yellow, so this looks for the yellow parts of the
    // picture.
    EXPECT_GT(count(question,
                    [](QColor c) {
                        return c.alpha() > 200 && c.red() > 200 && c.green() > 200 && c.blue() < 80;
                    }),
              5);
}

TEST_F(FrameTest, StatusBarPanes) {
    ASSERT_TRUE(Start());
    // The panes are found by object name, here and in the tests below, so renaming one in the
    // frame makes the lookup return null.
    auto* pane = Frame().statusBar()->findChild<QLabel*>(QStringLiteral("messagePane"));
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(pane->text(), QStringLiteral("For Help, press F1"));
    for (const char* name : {"CAP", "NUM", "SCRL"}) {
        auto* key = Frame().statusBar()->findChild<QLabel*>(QString::fromLatin1(name));
        ASSERT_NE(key, nullptr) << name;
        EXPECT_TRUE(key->text().isEmpty());  // no portable lock-key state
    }
}

// The freeze state on the toolbar button and in the status bar; following, its pane and
// the click that restores it; the connection line.
TEST_F(FrameTest, StatusPanesShowFreezeFollowingAndConnection) {
    ASSERT_TRUE(Start());
    auto* freeze = Frame().statusBar()->findChild<QLabel*>(QStringLiteral("freezePane"));
    auto* follow = Frame().statusBar()->findChild<QToolButton*>(QStringLiteral("followPane"));
    auto* connection = Frame().statusBar()->findChild<QLabel*>(QStringLiteral("connectionPane"));
    ASSERT_TRUE(freeze != nullptr && follow != nullptr && connection != nullptr);
    // The button the toolbar made for the action. The click goes to the button while the text is
    // read from the action, which shows that both stand for the same state.
    auto* button = qobject_cast<QToolButton*>(
        Frame().ToolBar()->widgetForAction(Frame().Action(ID_FREEZE_DISPLAY)));
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(button->isChecked());
    EXPECT_EQ(freeze->text(), QStringLiteral("Live"));
    button->click();
    EXPECT_TRUE(button->isChecked());
    EXPECT_FALSE(Frame().View()->DisplayLive());
    EXPECT_EQ(freeze->text(), QStringLiteral("FROZEN"));
    EXPECT_EQ(follow->text(), QStringLiteral("FROZEN")) << "not Following while frozen";
    EXPECT_EQ(Frame().Action(ID_FREEZE_DISPLAY)->text(), QStringLiteral("Release &Display"));
    button->click();
    EXPECT_FALSE(button->isChecked());
    EXPECT_TRUE(Frame().View()->DisplayLive());

    EXPECT_EQ(follow->text(), QStringLiteral("Following"));
    CTavrelView& view = *Frame().View();
    // Enough rows to overflow the window. With a list that fits on one page, Page Up would have
    // nowhere to go and the view would stay at its end.
    for (int i = 0; i < 200; ++i) {
        auto message = std::make_unique<MonitorMessage>();
        message->Attach(0, AdoptFrame(MakeFrame({0x01, 0x03, 0x00})), App().m_state.m_timeBase);
        // The message is moved into the view, so the loop must make a new one each turn.
        view.AddMessage(std::move(message));
    }
    QTest::keyClick(&view, Qt::Key_PageUp);
    EXPECT_EQ(follow->text(), QStringLiteral("Browsing (End: follow)"));
    // The pane is also a button: clicking it does what the End key named in its text does, taking
    // the view back to the newest row.
    follow->click();
    EXPECT_TRUE(view.Scroll().Following());
    EXPECT_EQ(follow->text(), QStringLiteral("Following"));

    EXPECT_TRUE(connection->text().startsWith(QStringLiteral("Not connected | ")))
        << connection->text().toStdString();
    EXPECT_TRUE(connection->text().contains(QStringLiteral("| Modbus/TCP 502 closed | master COM")))
        << connection->text().toStdString();
}

// Takes the base class because that is what the answer hook is handed. A failed ASSERT in here
// returns only from this function and not from the test, and it needs the void return type to
// compile.
void CheckAbout(QDialog& dialog) {
    EXPECT_NE(dynamic_cast<CAboutDlg*>(&dialog), nullptr);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Tavrel....Modbus Monitor/Network Server"));
    const auto labels = dialog.findChildren<QLabel*>();
    // The picture and the version line and nothing else; the two are then found by name.
    ASSERT_EQ(labels.size(), 2);
    auto* icon = dialog.findChild<QLabel*>(QStringLiteral("icon"));
    ASSERT_NE(icon, nullptr);
    EXPECT_FALSE(icon->pixmap().isNull());
    auto* version = dialog.findChild<QLabel*>(QStringLiteral("version"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->text(), QStringLiteral("Tavrel- (Version 1.A02-01)"));
    const auto buttons = dialog.findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 1);
    // The platform may put an access-key mark into the standard button's text, so it is taken out
    // before comparing.
    EXPECT_EQ(buttons[0]->text().remove('&'), QStringLiteral("OK"));
    EXPECT_TRUE(buttons[0]->isDefault());
}

TEST_F(FrameTest, MessagePaneShowsPromptOrNothingWhileAnItemIsHighlighted) {
    ASSERT_TRUE(Start());
    KeepFromPainting(&Frame());
    auto* idle = Frame().statusBar()->findChild<QLabel*>(QStringLiteral("messagePane"));
    QMenu* file = Frame().menuBar()->actions().at(0)->menu();
    KeepFromPainting(file);
    file->popup(Frame().mapToGlobal(QPoint(0, 0)));
    // The highlight is set only once the menu is the active popup, as it would be with a user in
    // front of it.
    ASSERT_TRUE(WaitUntil([&] { return QApplication::activePopupWidget() == file; }));

    file->setActiveAction(Frame().Action(ID_CONNECT));
    EXPECT_EQ(Frame().statusBar()->currentMessage(), QStringLiteral("Enable Serial Receivers"));
    file->hide();

    QMenu* setup = Frame().menuBar()->actions().at(1)->menu();
    KeepFromPainting(setup);
    setup->popup(Frame().mapToGlobal(QPoint(0, 0)));
    ASSERT_TRUE(WaitUntil([&] { return QApplication::activePopupWidget() == setup; }));
    setup->setActiveAction(Frame().Action(ID_DATA_TIMER));  // no prompt: an empty pane
    // The message has to be blank but not empty. QStatusBar takes an empty message as none and
    // would show its ordinary widgets again, so the idle text would come back while an item
    // without a prompt is highlighted.
    EXPECT_TRUE(Frame().statusBar()->currentMessage().trimmed().isEmpty());
    EXPECT_FALSE(Frame().statusBar()->currentMessage().isEmpty());
    EXPECT_FALSE(idle->isVisible());

    setup->hide();  // closing the menu brings the idle text back
    EXPECT_TRUE(WaitUntil([&] { return idle->isVisible(); }));
}

TEST_F(FrameTest, AboutBoxShowsIconVersionAndOk) {
    ASSERT_TRUE(Start());
    // CheckAbout runs inside the hook. Without this flag the test would pass when the command
    // opened no dialog at all.
    bool ran = false;
    m_hooks.answer = [&](QDialog& dialog) {
        ran = true;
        CheckAbout(dialog);
        return 1;
    };
    Frame().Action(ID_APP_ABOUT)->trigger();
    EXPECT_TRUE(ran);
}

TEST_F(FrameTest, NewOpenSaveChangeTitleNotConfigTarget) {
    // A settings file with master port 4 to open.
    const QString other = m_dir.filePath(QStringLiteral("plant-a.cfg"));
    {
        // The file is written through a state and document of its own, so the application's
        // settings can only get these values by opening the file.
        AppState scratch;
        CTavrelDoc source(scratch, other.toStdString());
        source.m_masterPortNumber = 4;
        source.m_staleSeconds = 60;
        std::string error;
        ASSERT_TRUE(source.Save(&error)) << error;
    }
    ASSERT_TRUE(Start());
    CTavrelDoc& doc = *App().m_doc;
    // A mark in the running settings, to be found again after New.
    doc.m_slavePortNumber = 3;

    Frame().Action(ID_FILE_NEW)->trigger();
    EXPECT_EQ(Frame().windowTitle(), QStringLiteral("Untitled - Tavrel"));
    EXPECT_EQ(doc.m_slavePortNumber, 3);  // New keeps every setting

    Hooks().openFileName = [&](QWidget*) { return other; };
    Frame().Action(ID_FILE_OPEN)->trigger();
    EXPECT_EQ(Frame().windowTitle(), QStringLiteral("plant-a.cfg - Tavrel"));
    EXPECT_EQ(doc.m_masterPortNumber, 4);
    EXPECT_EQ(doc.m_staleSeconds, 60);
    // value(0) gives an empty string for an empty list, so a missing entry fails the comparison
    // instead of indexing past the end. The list holds absolute paths.
    EXPECT_EQ(App().RecentFiles().value(0), QFileInfo(other).absoluteFilePath());

    // Save goes to the file opened; a new document asks for a name.
    doc.m_staleSeconds = 75;
    Frame().Action(ID_FILE_SAVE)->trigger();
    {
        // Read back into a fresh document, so the 75 has to come from the file and not from
        // memory.
        AppState scratch;
        CTavrelDoc check(scratch, other.toStdString());
        ASSERT_EQ(check.Load(), CTavrelDoc::LoadResult::Loaded);
        EXPECT_EQ(check.m_staleSeconds, 75);
    }
    Frame().Action(ID_FILE_NEW)->trigger();
    const QString named = m_dir.filePath(QStringLiteral("named.cfg"));
    // Counts the calls of the chooser. Exactly one shows that New had dropped the opened file's
    // name; otherwise Save would have written to plant-a.cfg again without asking.
    int asked = 0;
    Hooks().saveFileName = [&](QWidget*) {
        ++asked;
        return named;
    };
    Frame().Action(ID_FILE_SAVE)->trigger();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(QFile::exists(named));
    EXPECT_EQ(Frame().windowTitle(), QStringLiteral("named.cfg - Tavrel"));
    // Opening and saving under other names must not move the path that is written at exit.
    EXPECT_EQ(doc.m_configPath, ConfigPath());

    // A file that can't be read: a message, settings untouched.
    Hooks().openFileName = [&](QWidget*) { return m_dir.filePath(QStringLiteral("missing.cfg")); };
    Frame().Action(ID_FILE_OPEN)->trigger();
    // One message in all also shows that the opens and saves before this one reported nothing.
    ASSERT_EQ(m_hooks.messages.size(), 1);
    EXPECT_TRUE(m_hooks.messages[0].contains(QStringLiteral("missing.cfg")));
    EXPECT_EQ(doc.m_staleSeconds, 75);
    EXPECT_EQ(Frame().windowTitle(), QStringLiteral("named.cfg - Tavrel"));
}

// File > Record with the chooser answered writes what the view takes; the
// pane shows it; File > Open Capture plays that file back into the list.
TEST_F(FrameTest, RecordWritesACaptureAndOpenCapturePlaysItIntoTheView) {
    ASSERT_TRUE(Start());
    KeepFromPainting(&Frame());
    CTavrelView& view = *Frame().View();
    const QString path = m_dir.filePath(QStringLiteral("line.pcapng"));
    Hooks().recordFileName = [&](QWidget*) { return path; };
    Frame().Action(ID_FILE_RECORD)->trigger();
    ASSERT_TRUE(view.Recording()) << m_hooks.details.join(QStringLiteral("; ")).toStdString();
    // Run by hand to bring the item's text up to date without opening the menu.
    Frame().UpdateCommands();
    EXPECT_EQ(Frame().Action(ID_FILE_RECORD)->text(), QStringLiteral("Stop &Recording"));

    // Appends the checksum low byte first, as Modbus RTU sends it: a CRC of 0x0A84 goes out as
    // 0x84, 0x0A.
    const auto withCrc = [](std::vector<uint8_t> body) {
        const uint16_t crc = Crc16(body.data(), body.size());
        body.push_back(static_cast<uint8_t>(crc & 0xFF));
        body.push_back(static_cast<uint8_t>(crc >> 8));
        return body;
    };
    // Unit 1 is asked by function 3 for one register at address 0. The answer carries two data
    // bytes, 0x00 0x2A, so the value is 42.
    const std::vector<uint8_t> poll = withCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    const std::vector<uint8_t> answer = withCrc({0x01, 0x03, 0x02, 0x00, 0x2A});
    KxWindow* window = view.Window();
    // The frames come in as posted messages and reach the view only when events are processed,
    // hence the wait before anything is checked.
    window->post(window, WM_MASTER_FRAME, 0, MakeFrame(poll));
    window->post(window, WM_SLAVE_FRAME, 0, MakeFrame(answer));
    ASSERT_TRUE(WaitUntil([&] { return MessagesOf(view).size() == 2; }));
    auto* pane = Frame().statusBar()->findChild<QLabel*>(QStringLiteral("recordPane"));
    ASSERT_NE(pane, nullptr);
    // Each try refreshes the pane first, so the wait ends as soon as both frames have been
    // counted.
    EXPECT_TRUE(WaitUntil([&] {
        Frame().UpdateRecordingPane();
        return pane->text() == QStringLiteral("REC %1, 2 frames").arg(path);
    })) << pane->text().toStdString();
    // Copied now, to be compared with the lines that playback produces later.
    const QString lines[2] = {QString::fromStdString(MessagesOf(view)[0].line),
                              QString::fromStdString(MessagesOf(view)[1].line)};

    // Recording has to stop before the file is opened for reading, so that both records are
    // complete on disk.
    Frame().Action(ID_FILE_RECORD)->trigger();  // stops
    EXPECT_FALSE(view.Recording());
    std::string error;
    auto reader = capture::OpenCaptureReader(path.toStdString(), error);
    ASSERT_TRUE(reader) << error;
    capture::Record record;
    // Two records with their sides and bytes, checksum included, and then the end: nothing was
    // lost, doubled or put in another order.
    ASSERT_TRUE(reader->Next(record));
    EXPECT_EQ(record.side, capture::Side::Master);
    EXPECT_EQ(record.bytes, poll);
    ASSERT_TRUE(reader->Next(record));
    EXPECT_EQ(record.side, capture::Side::Slaves);
    EXPECT_EQ(record.bytes, answer);
    EXPECT_FALSE(reader->Next(record));

    // Played back: the same two lines again, and the value in the database.
    view.OnDisconnect();
    Hooks().openCaptureFileName = [&](QWidget*) { return path; };
    // The recorded messages stay in the list, so the played ones are found at before and before +
    // 1.
    const size_t before = MessagesOf(view).size();
    Frame().Action(ID_FILE_OPEN_CAPTURE)->trigger();
    ASSERT_TRUE(WaitUntil([&] { return !view.Replaying(); }));
    ASSERT_EQ(MessagesOf(view).size(), before + 2);
    EXPECT_EQ(QString::fromStdString(MessagesOf(view)[before].line), lines[0]);
    EXPECT_EQ(QString::fromStdString(MessagesOf(view)[before + 1].line), lines[1]);
    // The played file's frames between its markers.
    EXPECT_EQ(MarkersOf(view), (QStringList{QStringLiteral("Capture line.pcapng"),
                                            QStringLiteral("Capture line.pcapng: 2 frames")}));
    // EndSeq() is one past the last row. Counting back from it: 1 is the closing marker, 2 the
    // answer, 3 the poll and 4 the opening marker.
    EXPECT_TRUE(view.Rows().At(view.Rows().EndSeq() - 1).IsMarker());
    EXPECT_TRUE(view.Rows().At(view.Rows().EndSeq() - 4).IsMarker());
    EXPECT_TRUE(view.CanShowData());
    EXPECT_TRUE(m_hooks.messages.isEmpty())
        << m_hooks.messages.join(QStringLiteral("; ")).toStdString();
    // The file's own counts, not added to the line's two frames, and a caption naming it.
    const MessageStatistics& stats = App().m_state.m_stats;
    // One frame for each side. Had the playback been added to the live counts, both would be 2.
    EXPECT_EQ(stats.m_frameCount[0], 1u);
    EXPECT_EQ(stats.m_frameCount[1], 1u);
    EXPECT_TRUE(Frame().windowTitle().startsWith(QStringLiteral("line.pcapng (capture) - ")))
        << Frame().windowTitle().toStdString();
    EXPECT_TRUE(view.CountsOriginText().startsWith(QStringLiteral("Counts of the capture line")));
    // A Connect that fails keeps the capture shown: its clock (its points don't expire by
    // the wall clock), its counts and its caption.
    App().m_doc->m_masterPortNumber = 0;  // no such port
    Frame().Action(ID_CONNECT)->trigger();
    ASSERT_EQ(m_hooks.messages.size(), 1);
    // Cleared so that the count of one further down belongs to the unreadable capture alone.
    m_hooks.messages.clear();
    EXPECT_TRUE(view.Session().HasReplay());
    EXPECT_TRUE(view.Session().ShowsCaptureCounts());
    EXPECT_TRUE(Frame().windowTitle().startsWith(QStringLiteral("line.pcapng (capture)")));

    // A file that is no capture: a message with the reason.
    Hooks().openCaptureFileName = [&](QWidget*) { return m_dir.filePath(QStringLiteral("none")); };
    Frame().Action(ID_FILE_OPEN_CAPTURE)->trigger();
    ASSERT_EQ(m_hooks.messages.size(), 1);
    EXPECT_EQ(m_hooks.messages[0], QStringLiteral("Could not play the capture file."));
}

// The size and place are the user's, kept outside the configuration file; the first size
// shows the status bar's panes whole as far as the screen allows.
TEST_F(FrameTest, SizeIsRememberedOutsideTheConfiguration) {
    // QSettings lives outside the temporary directory, so a size left by an earlier run would
    // replace the first size tested here. The key is removed again at the end for the tests that
    // follow.
    QSettings().remove(QStringLiteral("window"));
    ASSERT_TRUE(Start());
    const QSize screen = QGuiApplication::primaryScreen()->availableSize();
    // The smaller of the two is the bound: with a hint of 900 on a screen 800 wide, 800 is enough.
    EXPECT_GE(Frame().width(), std::min(Frame().statusBar()->sizeHint().width(), screen.width()));
    Frame().resize(700, 450);
    App().ExitInstance();
    QFile config(QString::fromStdString(ConfigPath()));
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    EXPECT_FALSE(config.readAll().contains("geometry"));
    ASSERT_TRUE(Start());
    EXPECT_EQ(Frame().size(), QSize(700, 450));
    App().ExitInstance();
    QSettings().remove(QStringLiteral("window"));
}

// An error box shows a device's path on one line: the box grows to its longest line.
TEST(MessageBoxTest, WidensForItsLongestLine) {
    const QString path = QStringLiteral(
        "master side COM1, device /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0: "
        "busy");
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Tavrel"),
                    QStringLiteral("Could not Open Serial Ports!"), QMessageBox::Ok);
    box.setInformativeText(path);
    WidenForLines(box);
    box.show();
    // Measured after show(), because QMessageBox works out its size again when it is shown and a
    // width set before must survive that.
    EXPECT_GE(box.width(), QFontMetrics(box.font()).horizontalAdvance(path));
}

TEST_F(FrameTest, RecentFilesKeepFourNewestFirst) {
    ASSERT_TRUE(Start());
    QStringList written;
    // Saves s0 to s5. Prepending gives s5 down to s0, and the first four, s5 to s2, are what the
    // list should keep.
    for (int i = 0; i < 6; ++i) {
        const QString path = m_dir.filePath(QStringLiteral("s%1.cfg").arg(i));
        // Set anew each turn, since it refers to a path that lives only until the turn ends. The
        // New that follows drops the last name, so Save has to ask.
        Hooks().saveFileName = [&](QWidget*) { return path; };
        Frame().Action(ID_FILE_NEW)->trigger();
        Frame().Action(ID_FILE_SAVE)->trigger();
        written.prepend(QFileInfo(path).absoluteFilePath());
    }
    EXPECT_EQ(App().RecentFiles(), written.mid(0, 4));
}

TEST_F(FrameTest, ConfigEndingEarlyStopsStartUp) {
    // A file that exists with no bytes in it. It must be told apart from a missing file, with
    // which the program starts normally.
    QFile empty(QString::fromStdString(ConfigPath()));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    EXPECT_FALSE(Start());
    EXPECT_EQ(m_hooks.messages, QStringList{QStringLiteral("Failed to create empty document.")});
    EXPECT_EQ(App().m_pMainFrame, nullptr);
    // Ended here so that the size can be checked afterwards: an exit after a refused start must
    // not write settings over the file.
    App().ExitInstance();
    EXPECT_EQ(QFileInfo(QString::fromStdString(ConfigPath())).size(), 0);  // left as it was
}

TEST_F(FrameTest, UnreadableCommandLineFileStopsStartUp) {
    EXPECT_FALSE(Start(m_dir.filePath(QStringLiteral("nowhere.cfg"))));
    ASSERT_EQ(m_hooks.messages.size(), 1);
    EXPECT_TRUE(m_hooks.messages[0].contains(QStringLiteral("nowhere.cfg")));
    EXPECT_EQ(App().m_pMainFrame, nullptr);
}

TEST_F(FrameTest, CommandLineFileIsReadAsOpen) {
    const QString other = m_dir.filePath(QStringLiteral("line7.cfg"));
    {
        AppState scratch;
        CTavrelDoc source(scratch, other.toStdString());
        source.m_slavePortNumber = 6;
        std::string error;
        ASSERT_TRUE(source.Save(&error)) << error;
    }
    // The settings come from the named file, but the caption stays the one shown at start-up; only
    // DocumentTitle() tells the name.
    ASSERT_TRUE(Start(other));
    EXPECT_EQ(App().m_doc->m_slavePortNumber, 6);
    EXPECT_EQ(Frame().windowTitle(), QStringLiteral("Modbus Monitor/Network Server"));
    EXPECT_EQ(App().DocumentTitle(), QStringLiteral("line7.cfg"));
}

TEST_F(FrameTest, SaveFailureAtShutdownIsShown) {
    // The directory doesn't exist, which start-up takes like any missing configuration. The
    // trouble shows only when the exit tries to write there.
    ASSERT_TRUE(
        App().InitInstance(m_dir.filePath(QStringLiteral("no/such/dir/tavrel.cfg")).toStdString()));
    App().ExitInstance();
    ASSERT_EQ(m_hooks.messages.size(), 1);
    EXPECT_TRUE(m_hooks.messages[0].contains(QStringLiteral("tavrel.cfg")));
}

TEST_F(FrameTest, DataTimerStoresOnOkOnlyAndStatsOpens) {
    ASSERT_TRUE(Start());
    CTavrelDoc& doc = *App().m_doc;
    // Differs from the 60 that the hook enters, so a value stored in spite of Cancel would be
    // seen.
    doc.m_staleSeconds = 10;
    QStringList shown;
    int answer = 0;
    // answer is captured by reference, so changing the variable between two triggers turns Cancel
    // into OK. The hook enters 60 both times; the first must be thrown away.
    m_hooks.answer = [&](QDialog& dialog) {
        shown << QString::fromLatin1(dialog.metaObject()->className());
        // The same hook also serves the statistics dialog, for which the cast gives null and
        // nothing is entered.
        if (auto* timer = dynamic_cast<CStaleTimerDlg*>(&dialog)) {
            EXPECT_EQ(timer->m_seconds, doc.m_staleSeconds);
            timer->m_seconds = 60;
        }
        return answer;
    };
    Frame().Action(ID_DATA_TIMER)->trigger();
    EXPECT_EQ(doc.m_staleSeconds, 10);  // cancelled
    answer = 1;
    Frame().Action(ID_DATA_TIMER)->trigger();
    EXPECT_EQ(doc.m_staleSeconds, 60);
    Frame().Action(ID_MODBUS_STATS)->trigger();
    EXPECT_EQ(shown, (QStringList{"CStaleTimerDlg", "CStaleTimerDlg", "CModbusStatsDlg"}));
    // Data stays shut while the database is empty.
    Frame().Action(ID_DATA)->trigger();
    EXPECT_EQ(shown.size(), 3);

    // The new time survives a restart.
    App().ExitInstance();
    ASSERT_TRUE(Start());
    EXPECT_EQ(App().m_doc->m_staleSeconds, 60);
}

// The time-out goes to the engine on OK only, and is kept in the user's settings,
// not in the configuration file.
TEST_F(FrameTest, AnswerTimeoutStoresOnOkOnlyOutsideTheConfiguration) {
    // Gives an empty array when the file can't be opened.
    const auto readConfig = [this] {
        QFile file(QString::fromStdString(ConfigPath()));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    ASSERT_TRUE(Start());
    // Holds only while no time-out is stored in the user's settings, which is why the key is
    // removed at the end.
    EXPECT_EQ(Frame().View()->Engine().AnswerTimeout(), kDefaultAnswerTimeoutMs);
    int answer = 0;
    int32_t typed = 250;
    QStringList shown;
    m_hooks.answer = [&](QDialog& dialog) {
        shown << QString::fromLatin1(dialog.metaObject()->className());
        if (auto* timeout = dynamic_cast<CAnswerTimeoutDlg*>(&dialog)) {
            EXPECT_EQ(timeout->m_milliseconds,
                      static_cast<int32_t>(Frame().View()->Engine().AnswerTimeout()));
            timeout->m_milliseconds = typed;
        }
        return answer;
    };
    Frame().Action(ID_ANSWER_TIMEOUT)->trigger();
    EXPECT_EQ(Frame().View()->Engine().AnswerTimeout(), kDefaultAnswerTimeoutMs);  // cancelled
    answer = 1;
    Frame().Action(ID_ANSWER_TIMEOUT)->trigger();
    EXPECT_EQ(Frame().View()->Engine().AnswerTimeout(), 250u);
    EXPECT_EQ(shown, (QStringList{"CAnswerTimeoutDlg", "CAnswerTimeoutDlg"}));
    App().ExitInstance();
    const QByteArray saved = readConfig();
    // Without this, two failed reads would compare as equal further down.
    ASSERT_FALSE(saved.isEmpty());

    ASSERT_TRUE(Start());
    EXPECT_EQ(Frame().View()->Engine().AnswerTimeout(), 250u);  // kept for the next run
    // Zero is a time-out of its own and must reach the engine as 0, not be replaced by the
    // default.
    typed = 0;
    Frame().Action(ID_ANSWER_TIMEOUT)->trigger();
    EXPECT_EQ(Frame().View()->Engine().AnswerTimeout(), 0u);
    App().ExitInstance();
    // The time-out went from 250 to 0 between the two exits, so a file that held it would differ.
    EXPECT_EQ(readConfig(), saved) << "the file holds no time-out";
    QSettings().remove(QStringLiteral("answerTimeoutMs"));
}

TEST_F(FrameTest, HelpOpensTheProgramsOwnPages) {
    ASSERT_TRUE(Start());
    Frame().Action(ID_HELP)->trigger();
    QTextBrowser* help = nullptr;
    // Only a browser on screen counts, so one that was built but never shown doesn't pass.
    for (QTextBrowser* browser : Frame().findChildren<QTextBrowser*>())
        if (browser->isVisible()) help = browser;
    ASSERT_NE(help, nullptr);
    KeepFromPainting(help);
    // Searched as plain text, so formatting inside a phrase can't hide it.
    const QString text = help->toPlainText();
    for (const char* topic :
         {"KESTRIX_PORT_DIR", "dialout", "cap_net_bind_service", "exception 2", "Data Timer",
          "Modbus Stats", "View > Devices", "View > Decoded", "Wrap Long Lines",
          "Browsing (End: follow)", "FROZEN", "same port: RS-485 bus", "No Answer Time-out"})
        EXPECT_TRUE(text.contains(QLatin1String(topic))) << topic;
    EXPECT_FALSE(Frame().View()->whatsThis().isEmpty());
    EXPECT_FALSE(Frame().ToolBar()->whatsThis().isEmpty());
}

TEST_F(FrameTest, ExitClosesTheWindow) {
    ASSERT_TRUE(Start());
    // The window is gone by the time trigger() returns; no events are processed in between.
    Frame().Action(ID_APP_EXIT)->trigger();
    EXPECT_FALSE(Frame().isVisible());
}

}  // namespace

namespace {

TEST_F(FrameTest, TermSignalClosesTheWindowAsExitDoes) {
    ASSERT_TRUE(Start());
    {
        KeepFromPainting(&Frame());
        // Lives only in this block, so it is gone before ExitInstance takes the window down.
        const SignalCloser closer(App());
        // Has to stop the test when it fails: with no handler in place, the SIGTERM raised next
        // would end the whole test program.
        ASSERT_TRUE(closer.Installed());
        ASSERT_EQ(::raise(SIGTERM), 0);
        // The window is closed from the event loop and not inside raise(), so events are processed
        // until it is hidden. The five seconds keep a window that stays open from hanging the run.
        QDeadlineTimer deadline(5000);
        while (Frame().isVisible() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_FALSE(Frame().isVisible());
    }
    App().ExitInstance();
    // Closing by signal leaves the application able to save its settings, as after File > Exit.
    EXPECT_TRUE(QFile::exists(QString::fromStdString(ConfigPath())));
}

}  // namespace
