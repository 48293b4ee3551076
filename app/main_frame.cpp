#include "main_frame.h"

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyCombination>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSettings>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTextBrowser>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QWhatsThis>
#include <algorithm>
#include <functional>
#include <memory>
#include <span>

#include "connection_text.h"
#include "devices_view.h"
#include "document_commands.h"
#include "lock_keys.h"
#include "modal_seams.h"
#include "pictures.h"
#include "profile.h"
#include "statistics_text.h"
#include "tavrel_view.h"
#include "user_texts.h"

namespace {

// The lock-key panes' names, which are also the texts they show when lit.
constexpr const char* kLockKeyNames[3] = {"CAP", "NUM", "SCRL"};
// The user's setting: the profile File > Open Profile loaded last.
constexpr const char* kProfileKey = "profile";

// A command: its menu text, status-bar prompt (empty: none), tooltip
// (empty: the text) and key. Made in this order.
struct ActionEntry {
    int id;
    const char* text;
    const char* prompt;
    const char* tip;
    QKeyCombination key;  // Qt::Key_unknown: none
    bool checkable;
};

constexpr QKeyCombination kNoKey = Qt::Key_unknown;

constexpr ActionEntry kActions[] = {
    {ID_CONNECT, "&Connect", "Enable Serial Receivers", "Connect to Modbus", Qt::Key_F5, false},
    {ID_DISCONNECT, "&Disconnect", "", "", Qt::SHIFT | Qt::Key_F5, false},
    {ID_APP_EXIT, "E&xit", "Quit the application; prompts to save documents", "Exit", kNoKey,
     false},
    {ID_FILE_RECORD, "&Record...", "Record the line to a capture file for Wireshark", "Record",
     Qt::CTRL | Qt::Key_R, false},
    {ID_FILE_OPEN_CAPTURE, "Open Ca&pture...", "Play a capture file into the view", "Open Capture",
     kNoKey, false},
    {ID_FILE_EXPORT_LIST, "&Export List...", "Write the rows the list shows to a CSV file",
     "Export List", kNoKey, false},
    {ID_EDIT_COPY, "&Copy", "Copy the selected rows as text", "Copy", Qt::CTRL | Qt::Key_C, false},
    {ID_EDIT_SELECT_ALL, "Select &All", "Select every row the list shows", "Select All",
     Qt::CTRL | Qt::Key_A, false},
    {ID_EDIT_FIND, "&Find...", "Find text in the list", "Find", Qt::CTRL | Qt::Key_F, false},
    {ID_EDIT_FIND_NEXT, "Find &Next", "Find the next row with the text", "Find Next", Qt::Key_F3,
     false},
    {ID_EDIT_FIND_PREVIOUS, "Find &Previous", "Find the row before with the text", "Find Previous",
     Qt::SHIFT | Qt::Key_F3, false},
    {ID_EDIT_NEXT_ERROR, "Next &Error", "Go to the next bad frame or exception", "Next Error",
     Qt::Key_F8, false},
    {ID_FILE_OPEN_PROFILE, "Open Pro&file...", "Name the line's points from a profile (YAML)",
     "Open Profile", kNoKey, false},
    {ID_DATA_TIMER, "&Data Timer", "", "", kNoKey, false},
    {ID_ANSWER_TIMEOUT, "&No Answer Time-out...",
     "Set how long a poll waits for its answer before it counts as no answer", "", kNoKey, false},
    {ID_MODBUS_STATS, "&Modbus Stats", "Show Modbus Message Statistics", "Msg Stats", kNoKey,
     false},
    {ID_VIEW_DEVICES, "De&vices", "Show each device's answers, response times and points",
     "Devices", kNoKey, true},
    // Checked while frozen, so that the toolbar button shows the state.
    {ID_FREEZE_DISPLAY, "Free&ze Display", "Inhibit Screen Update", "Stop/Start Display",
     Qt::Key_F9, true},
    {ID_DATA, "&Data", "", "", kNoKey, false},
    {ID_VIEW_DECODED, "D&ecoded", "Show what each frame says beside its bytes", "Decoded", kNoKey,
     true},
    {ID_VIEW_WRAP, "&Wrap Long Lines", "Wrap lines wider than the window instead of scrolling",
     "Wrap", kNoKey, true},
    {ID_VIEW_FILTER_BAR, "&Filter Bar", "Show only the rows of a device, function, side or outcome",
     "Filter", kNoKey, true},
    {ID_VIEW_LIST_LENGTH, "List &Length...", "Set how many messages the list keeps", "", kNoKey,
     false},
    {ID_HELP_FINDER, "&Help Topics", "List Help topics", "Help Topics", kNoKey, false},
    {ID_APP_ABOUT, "&About Tavrel...", "Display program information, version number and copyright",
     "About", kNoKey, false},
    {ID_VIEW_TOOLBAR, "&Toolbar", "Show or hide the toolbar", "Toggle ToolBar", kNoKey, true},
    {ID_VIEW_STATUS_BAR, "&Status Bar", "Show or hide the status bar", "Toggle StatusBar", kNoKey,
     true},
    // Keys without a menu item.
    {ID_HELP, "Help", "Display help for current task or command", "Help", Qt::Key_F1, false},
    {ID_CONTEXT_HELP, "What's This?", "Display help for clicked on buttons, menus and windows",
     "Help", Qt::SHIFT | Qt::Key_F1, false},
    {ID_FILE_NEW, "&New", "Create a new document", "New", Qt::CTRL | Qt::Key_N, false},
    {ID_FILE_OPEN, "&Open...", "Open an existing document", "Open", Qt::CTRL | Qt::Key_O, false},
    {ID_FILE_SAVE, "&Save", "Save the active document", "Save", Qt::CTRL | Qt::Key_S, false},
};

// The menu bar: each menu's title and its items, kSeparator between groups.
constexpr int kSeparator = 0;

// The user's settings (not tavrel.cfg, whose layout stays as it is).
constexpr const char* kGeometryKey = "window/geometry";
constexpr const char* kDevicesWidthKey = "window/devicesWidth";

// The client count costs a read of the system's socket tables: not per message.
constexpr qint64 kClientsReadMs = 1000;
constexpr int kFileMenu[] = {ID_CONNECT,          ID_DISCONNECT,        kSeparator,
                             ID_FILE_RECORD,      ID_FILE_OPEN_CAPTURE, ID_FILE_OPEN_PROFILE,
                             ID_FILE_EXPORT_LIST, kSeparator,           ID_APP_EXIT};
constexpr int kEditMenu[] = {ID_EDIT_COPY,      ID_EDIT_SELECT_ALL, kSeparator,
                             ID_EDIT_FIND,      ID_EDIT_FIND_NEXT,  ID_EDIT_FIND_PREVIOUS,
                             ID_EDIT_NEXT_ERROR};
constexpr int kSetupMenu[] = {ID_DATA_TIMER, ID_ANSWER_TIMEOUT};
constexpr int kViewMenu[] = {ID_VIEW_TOOLBAR, ID_VIEW_STATUS_BAR, kSeparator,
                             ID_MODBUS_STATS, ID_VIEW_DEVICES,    ID_FREEZE_DISPLAY,
                             ID_DATA,         kSeparator,         ID_VIEW_DECODED,
                             ID_VIEW_WRAP,    ID_VIEW_FILTER_BAR, ID_VIEW_LIST_LENGTH};
constexpr int kHelpMenu[] = {ID_HELP_FINDER, kSeparator, ID_APP_ABOUT};

struct MenuEntry {
    const char* title;
    std::span<const int> items;
};

constexpr MenuEntry kMenus[] = {
    {"&File", kFileMenu}, {"&Edit", kEditMenu}, {"&Setup", kSetupMenu},
    {"&View", kViewMenu}, {"&Help", kHelpMenu},
};

}  // namespace

CMainFrame::CMainFrame(DocumentCommands& commands, CTavrelDoc& doc, AppState& state,
                       QWidget* parent)
    : QMainWindow(parent), m_commands(commands), m_doc(doc), m_state(state) {
    setWindowIcon(ProgramIcon());
    m_view = new CTavrelView(doc, state, this);
    setCentralWidget(m_view);
    BuildMenus();
    BuildToolBar();
    BuildStatusBar();
    BuildDevicesDock();
    // The profile of the last run; a bad one says so once the window is up.
    if (const QString profilePath = QSettings().value(QLatin1String(kProfileKey)).toString();
        !profilePath.isEmpty())
        QTimer::singleShot(0, this, [this, profilePath] { LoadProfile(profilePath); });
    connect(m_view, &CTavrelView::commandStateChanged, this, &CMainFrame::UpdateCommands);
    connect(m_view, &CTavrelView::notice, this,
            [this](const QString& text) { statusBar()->showMessage(text, 4000); });
    // Enabled states from the start; the freeze item keeps its menu text
    // until the first update renames it.
    Action(ID_CONNECT)->setEnabled(m_view->CanConnect());
    Action(ID_DISCONNECT)->setEnabled(m_view->CanDisconnect());
    Action(ID_DATA)->setEnabled(m_view->CanShowData());
    Action(ID_VIEW_DECODED)->setChecked(m_view->ShowDecoded());
    Action(ID_VIEW_WRAP)->setChecked(m_view->WrapLines());
    Action(ID_VIEW_FILTER_BAR)->setChecked(m_view->FilterBarShown());
    UpdateStatePanes();
    UpdateTrafficPane();
    m_view->setFocus();
    // The first size shows the status bar's panes whole; later the user's own.
    const QByteArray geometry = QSettings().value(QLatin1String(kGeometryKey)).toByteArray();
    if (geometry.isEmpty() || !restoreGeometry(geometry)) {
        QSize size(std::max(1100, statusBar()->sizeHint().width() + 40), 720);
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            size = size.boundedTo(screen->availableSize());
        resize(size);
    }
}

CMainFrame::~CMainFrame() {
    QSettings settings;
    settings.setValue(QLatin1String(kGeometryKey), saveGeometry());
    if (m_devicesShown) settings.setValue(QLatin1String(kDevicesWidthKey), m_devices->width());
}

QAction* CMainFrame::Action(int id) const {
    const auto found = m_actions.find(id);
    return found == m_actions.end() ? nullptr : found->second;
}

void CMainFrame::MakeActions() {
    for (const ActionEntry& entry : kActions) {
        auto* action = new QAction(QString::fromLatin1(entry.text), this);
        action->setData(entry.id);
        action->setStatusTip(QString::fromLatin1(entry.prompt));
        action->setIconVisibleInMenu(false);  // the button pictures are for the toolbar only
        if (*entry.tip != '\0') action->setToolTip(QString::fromLatin1(entry.tip));
        action->setCheckable(entry.checkable);
        if (entry.key != kNoKey) {
            action->setShortcut(entry.key);
            action->setShortcutContext(Qt::WindowShortcut);
            addAction(action);
        }
        m_actions[entry.id] = action;
    }
}

void CMainFrame::ConnectCommands() {
    // Routing: the view's commands to the view, About, New, Open and Save to
    // the document commands, help to the frame. The bar toggles are wired with the bars.
    struct Route {
        int id;
        QObject* receiver;
        std::function<void()> handler;
    };
    CTavrelView* view = m_view;
    DocumentCommands* commands = &m_commands;
    const Route routes[] = {
        {ID_CONNECT, view, [view] { view->OnConnect(); }},
        {ID_DISCONNECT, view, [view] { view->OnDisconnect(); }},
        {ID_APP_EXIT, this, [this] { close(); }},
        {ID_FILE_RECORD, this, [this] { OnRecord(); }},
        {ID_FILE_OPEN_CAPTURE, this, [this] { OnOpenCapture(); }},
        {ID_FILE_OPEN_PROFILE, this, [this] { OnOpenProfile(); }},
        {ID_DATA_TIMER, view, [view] { view->OnDataTimer(); }},
        {ID_ANSWER_TIMEOUT, view, [view] { view->OnAnswerTimeout(); }},
        {ID_MODBUS_STATS, view, [view] { view->OnModbusStats(); }},
        {ID_FREEZE_DISPLAY, view, [view] { view->OnFreezeDisplay(); }},
        {ID_DATA, view, [view] { view->OnData(); }},
        {ID_VIEW_DECODED, view,
         [this, view] { view->SetShowDecoded(Action(ID_VIEW_DECODED)->isChecked()); }},
        {ID_VIEW_WRAP, view,
         [this, view] { view->SetWrapLines(Action(ID_VIEW_WRAP)->isChecked()); }},
        {ID_FILE_EXPORT_LIST, view, [view] { view->OnExportList(); }},
        {ID_EDIT_COPY, view, [view] { view->CopySelection(); }},
        {ID_EDIT_SELECT_ALL, view, [view] { view->SelectAll(); }},
        {ID_EDIT_FIND, view, [view] { view->OnFind(); }},
        {ID_EDIT_FIND_NEXT, view, [view] { view->FindNext(true); }},
        {ID_EDIT_FIND_PREVIOUS, view, [view] { view->FindNext(false); }},
        {ID_EDIT_NEXT_ERROR, view, [view] { view->NextError(); }},
        {ID_VIEW_FILTER_BAR, view,
         [this, view] { view->ShowFilterBar(Action(ID_VIEW_FILTER_BAR)->isChecked()); }},
        {ID_VIEW_LIST_LENGTH, view, [view] { view->OnListLength(); }},
        {ID_HELP_FINDER, this, [this] { ShowHelp(); }},
        {ID_APP_ABOUT, this, [commands] { commands->OnAppAbout(); }},
        {ID_HELP, this, [this] { ShowHelp(); }},
        {ID_CONTEXT_HELP, this, [] { QWhatsThis::enterWhatsThisMode(); }},
        {ID_FILE_NEW, this, [commands] { commands->OnFileNew(); }},
        {ID_FILE_OPEN, this, [commands] { commands->OnFileOpen(); }},
        {ID_FILE_SAVE, this, [commands] { commands->OnFileSave(); }},
    };
    for (const Route& route : routes)
        connect(Action(route.id), &QAction::triggered, route.receiver, route.handler);
}

void CMainFrame::BuildMenus() {
    MakeActions();
    ConnectCommands();
    for (const MenuEntry& entry : kMenus) {
        QMenu* menu = menuBar()->addMenu(QString::fromLatin1(entry.title));
        for (const int id : entry.items) {
            if (id == kSeparator)
                menu->addSeparator();
            else
                menu->addAction(Action(id));
        }
        connect(menu, &QMenu::aboutToShow, this, &CMainFrame::UpdateCommands);
    }
}

void CMainFrame::BuildToolBar() {
    m_toolBar = new QToolBar(QStringLiteral("Toolbar"), this);
    m_toolBar->setObjectName(QStringLiteral("toolbar"));
    m_toolBar->setMovable(true);
    m_toolBar->setFloatable(true);
    m_toolBar->setAllowedAreas(Qt::AllToolBarAreas);
    m_toolBar->setIconSize(QSize(64, 15));
    m_toolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    m_toolBar->setWhatsThis(
        QStringLiteral("Connect starts monitoring, Freeze stops and restarts the list's updates, "
                       "Stats shows the message statistics, ? shows the program's version."));
    setDockOptions(dockOptions() | QMainWindow::AllowTabbedDocks);
    addToolBar(Qt::TopToolBarArea, m_toolBar);

    Action(ID_CONNECT)->setIcon(WordPicture(QStringLiteral("Connect")));
    Action(ID_FREEZE_DISPLAY)->setIcon(WordPicture(QStringLiteral("Freeze")));
    Action(ID_MODBUS_STATS)->setIcon(WordPicture(QStringLiteral("Stats")));
    Action(ID_APP_ABOUT)->setIcon(QuestionPicture());
    m_toolBar->addAction(Action(ID_CONNECT));
    m_toolBar->addSeparator();
    m_toolBar->addAction(Action(ID_FREEZE_DISPLAY));
    m_toolBar->addAction(Action(ID_MODBUS_STATS));
    m_toolBar->addSeparator();
    m_toolBar->addAction(Action(ID_APP_ABOUT));

    QAction* toggle = Action(ID_VIEW_TOOLBAR);
    toggle->setChecked(true);
    connect(toggle, &QAction::toggled, m_toolBar, &QWidget::setVisible);
    // Closing a floating toolbar hides it: the check mark follows.
    connect(m_toolBar, &QToolBar::visibilityChanged, this, [this](bool visible) {
        if (!isVisible()) return;  // the whole window is hidden, not the bar
        Action(ID_VIEW_TOOLBAR)->setChecked(visible);
    });
}

void CMainFrame::BuildDevicesDock() {
    m_devices = new CDevicesView(m_view->Engine(), this);
    addDockWidget(Qt::RightDockWidgetArea, m_devices);
    m_devices->hide();
    connect(m_devices, &CDevicesView::deviceClicked, m_view, &CTavrelView::FilterByDevice);
    QAction* toggle = Action(ID_VIEW_DEVICES);
    connect(toggle, &QAction::toggled, this, [this](bool shown) {
        m_devices->setVisible(shown);
        if (!shown) return;
        // Opens wide enough for its columns (or wider, as the user left it), leaving the
        // list most of the window.
        const int kept = QSettings().value(QLatin1String(kDevicesWidthKey), 0).toInt();
        const int wanted = std::min(std::max(kept, m_devices->PreferredWidth()), width() * 3 / 5);
        // Once the layout has taken the dock in: before, the request goes nowhere.
        if (!m_devicesShown)
            QTimer::singleShot(
                0, this, [this, wanted] { resizeDocks({m_devices}, {wanted}, Qt::Horizontal); });
        m_devicesShown = true;
    });
    // Closing the dock clears the check mark; tabbed behind another, it stays.
    connect(m_devices, &QDockWidget::visibilityChanged, this, [this] {
        if (!isVisible()) return;  // the whole window is hidden, not the dock
        Action(ID_VIEW_DEVICES)->setChecked(!m_devices->isHidden());
    });
}

void CMainFrame::BuildStatusBar() {
    QStatusBar* bar = statusBar();
    auto* idle = new QLabel(QStringLiteral("For Help, press F1"), bar);
    idle->setObjectName(QStringLiteral("messagePane"));
    bar->addWidget(idle, 1);
    m_connectionPane = new QLabel(bar);
    m_connectionPane->setObjectName(QStringLiteral("connectionPane"));
    m_connectionPane->setTextInteractionFlags(Qt::TextSelectableByMouse);
    bar->addPermanentWidget(m_connectionPane);
    m_followPane = new QToolButton(bar);
    m_followPane->setObjectName(QStringLiteral("followPane"));
    m_followPane->setAutoRaise(true);
    m_followPane->setToolTip(QStringLiteral("Click or press End to follow the newest message"));
    connect(m_followPane, &QToolButton::clicked, m_view, &CTavrelView::FollowNewest);
    bar->addPermanentWidget(m_followPane);
    m_freezePane = new QLabel(bar);
    m_freezePane->setObjectName(QStringLiteral("freezePane"));
    bar->addPermanentWidget(m_freezePane);
    m_trafficPane = new QLabel(bar);
    m_trafficPane->setObjectName(QStringLiteral("trafficPane"));
    m_trafficPane->setToolTip(
        QStringLiteral("Frames heard on both sides, frames per second over the last second, and "
                       "frames that failed their check (as in Modbus Stats)"));
    bar->addPermanentWidget(m_trafficPane);
    auto* trafficPoll = new QTimer(this);
    connect(trafficPoll, &QTimer::timeout, this, &CMainFrame::UpdateTrafficPane);
    trafficPoll->start(1000);
    m_recordPane = new QLabel(bar);
    m_recordPane->setObjectName(QStringLiteral("recordPane"));
    bar->addPermanentWidget(m_recordPane);
    auto* recordPoll = new QTimer(this);
    connect(recordPoll, &QTimer::timeout, this, &CMainFrame::UpdateRecordingPane);
    recordPoll->start(500);
    int index = 0;
    for (const char* name : kLockKeyNames) {
        auto* pane = new QLabel(bar);
        m_keyPanes[index++] = pane;
        pane->setObjectName(QString::fromLatin1(name));
        pane->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        pane->setAlignment(Qt::AlignCenter);
        pane->setMinimumWidth(pane->fontMetrics().horizontalAdvance(QStringLiteral("SCRL")) + 10);
        bar->addPermanentWidget(pane);
    }
    bar->setWhatsThis(
        QStringLiteral("The status bar shows what the command under the pointer does."));

    QAction* toggle = Action(ID_VIEW_STATUS_BAR);
    toggle->setChecked(true);
    connect(toggle, &QAction::toggled, bar, &QWidget::setVisible);

    if (ReadLockKeys()) {
        // The server sends no event for a lock key pressed in another
        // window, so look a few times a second.
        auto* poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, &CMainFrame::UpdateLockKeys);
        poll->start(250);
        UpdateLockKeys();
    }
}

void CMainFrame::UpdateLockKeys() {
    const std::optional<LockKeyState> keys = ReadLockKeys();
    const bool on[3] = {keys && keys->caps, keys && keys->num, keys && keys->scroll};
    for (int i = 0; i < 3; ++i) {
        const QString text = on[i] ? QString::fromLatin1(kLockKeyNames[i]) : QString();
        if (m_keyPanes[i]->text() != text) m_keyPanes[i]->setText(text);
    }
}

bool CMainFrame::event(QEvent* event) {
    // An item without a prompt leaves the message pane empty while it is
    // highlighted; Qt would clear the message and so bring back the idle text.
    if (event->type() == QEvent::StatusTip &&
        static_cast<QStatusTipEvent*>(event)->tip().isEmpty()) {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            QAction* active = menu->activeAction();
            if (active != nullptr && !active->isSeparator() && active->menu() == nullptr) {
                statusBar()->showMessage(QStringLiteral(" "));
                return true;
            }
        }
    }
    return QMainWindow::event(event);
}

void CMainFrame::UpdateCommands() {
    Action(ID_CONNECT)->setEnabled(m_view->CanConnect());
    Action(ID_DISCONNECT)->setEnabled(m_view->CanDisconnect());
    Action(ID_DATA)->setEnabled(m_view->CanShowData());
    Action(ID_FREEZE_DISPLAY)->setText(m_view->FreezeDisplayText());
    Action(ID_FREEZE_DISPLAY)->setChecked(!m_view->DisplayLive());
    Action(ID_FILE_RECORD)
        ->setText(m_view->Recording() ? QStringLiteral("Stop &Recording")
                                      : QStringLiteral("&Record..."));
    Action(ID_FILE_OPEN_CAPTURE)->setEnabled(m_view->CanOpenCapture());
    Action(ID_VIEW_FILTER_BAR)->setChecked(m_view->FilterBarShown());
    // The columns cut a long cell at its edge; only the plain lines wrap.
    Action(ID_VIEW_WRAP)->setEnabled(!m_view->ShowDecoded());
    UpdateRecordingPane();
    UpdateStatePanes();
    ShowCaptureTitle(m_view->Session().ShowsCaptureCounts());
    m_devices->SetCountsOrigin(m_view->CountsOriginText());
}

void CMainFrame::ShowCaptureTitle(bool shown) {
    if (shown) {
        if (!m_captureTitled) m_titleBeforeCapture = windowTitle();
        m_captureTitled = true;
        const QString title =
            m_captureFile + QStringLiteral(" (capture) - ") + m_titleBeforeCapture;
        if (windowTitle() != title) setWindowTitle(title);
    } else if (m_captureTitled) {
        m_captureTitled = false;
        setWindowTitle(m_titleBeforeCapture);
    }
}

void CMainFrame::UpdateTrafficPane() {
    const MessageStatistics& stats = m_state.m_stats;
    const uint32_t frames = stats.m_frameCount[0] + stats.m_frameCount[1];
    const uint64_t total = uint64_t{stats.m_frameCount[0]} + stats.m_frameCount[1];
    const uint64_t errors = uint64_t{stats.m_crcErrorCount[0]} + stats.m_crcErrorCount[1];
    const int64_t ms = m_trafficRead.isValid() ? m_trafficRead.restart() : 0;
    if (!m_trafficRead.isValid()) m_trafficRead.start();
    const double rate = FramesPerSecond(m_trafficFrames, frames, ms);
    m_trafficFrames = frames;
    const QString text = QString::fromStdString(TrafficText(total, rate, errors));
    if (m_trafficPane->text() != text) m_trafficPane->setText(text);
    m_devices->SetCountsOrigin(m_view->CountsOriginText());
}

void CMainFrame::UpdateStatePanes() {
    const MonitorEngine& engine = m_view->Engine();
    const CTavrelDoc& doc = m_doc;
    const ConnectionState state{engine.Connected(), engine.ServerOpen()};
    if (!state.serverOpen) {
        m_clients.reset();
        m_clientsRead.invalidate();
    } else if (!m_clientsRead.isValid() || m_clientsRead.elapsed() >= kClientsReadMs) {
        m_clients = ServiceClientCount(doc.m_tcpPort);
        m_clientsRead.start();
    }
    // Made again only when what it says may have changed: it looks at the devices.
    const std::string key =
        std::to_string(state.connected) + std::to_string(state.serverOpen) +
        std::to_string(doc.m_masterPortNumber) + ',' + std::to_string(doc.m_slavePortNumber) + ',' +
        std::to_string(doc.m_serial.baudRate) + ',' + std::to_string(doc.m_serial.dataBits) +
        std::to_string(doc.m_serial.parity) + std::to_string(doc.m_serial.stopBits) +
        std::to_string(doc.m_mode) + ',' + std::to_string(doc.m_tcpPort) + ',' +
        std::to_string(m_clients.value_or(-1));
    if (key != m_connectionKey) {
        m_connectionKey = key;
        const QString text = QString::fromStdString(ConnectionStatusText(doc, state, m_clients));
        m_connectionPane->setText(text);
        m_connectionPane->setToolTip(text);  // the whole line where the bar cuts it
    }
    const QString follow = !m_view->DisplayLive() ? QStringLiteral("FROZEN")
                           : m_view->Scroll().Following()
                               ? QStringLiteral("Following")
                               : QStringLiteral("Browsing (End: follow)");
    if (m_followPane->text() != follow) m_followPane->setText(follow);
    const QString freeze =
        m_view->DisplayLive() ? QStringLiteral("Live") : QStringLiteral("FROZEN");
    if (m_freezePane->text() != freeze) m_freezePane->setText(freeze);
}

void CMainFrame::OnRecord() {
    if (m_view->Recording()) {
        m_view->StopRecording();
        return;
    }
    const QString path = Hooks().recordFileName(this);
    if (path.isEmpty()) return;
    QString error;
    if (!m_view->StartRecording(path, error))
        ShowMessage(this, QString::fromLatin1(kCannotRecordText), false, error);
}

void CMainFrame::OnOpenCapture() {
    const QString path = Hooks().openCaptureFileName(this);
    if (path.isEmpty()) return;
    QString error;
    const QString before = m_captureFile;
    m_captureFile = QFileInfo(path).fileName();  // the caption names it as the view updates
    if (!m_view->OpenCapture(path, error)) {
        m_captureFile = before;
        ShowMessage(this, QString::fromLatin1(kCannotOpenCaptureText), false, error);
    }
}

void CMainFrame::OnOpenProfile() {
    const QString path = Hooks().openProfileFileName(this);
    if (!path.isEmpty() && LoadProfile(path))
        QSettings().setValue(QLatin1String(kProfileKey), path);
}

bool CMainFrame::LoadProfile(const QString& path) {
    std::string error;
    std::optional<profile::Profile> loaded = profile::LoadProfile(path.toStdString(), error);
    if (!loaded) {
        ShowMessage(this, QStringLiteral("The profile cannot be used."), false,
                    QString::fromStdString(error));
        return false;
    }
    m_devices->SetProfile(std::make_shared<const profile::Profile>(std::move(*loaded)));
    return true;
}

void CMainFrame::UpdateRecordingPane() {
    const capture::RecorderStatus status = m_view->RecordingStatus();
    QString text;
    if (status.recording)
        text = QStringLiteral("REC %1, %2 frames")
                   .arg(QString::fromStdString(status.file))
                   .arg(status.written);
    else if (!status.error.empty())
        text = QStringLiteral("Recording stopped: %1").arg(QString::fromStdString(status.error));
    if (status.dropped > 0) text += QStringLiteral(", %1 dropped").arg(status.dropped);
    if (m_recordPane->text() != text) m_recordPane->setText(text);
}

void CMainFrame::ShowHelp() {
    if (m_help == nullptr) {
        m_help = new QTextBrowser(this);
        m_help->setWindowFlag(Qt::Window);
        m_help->setWindowTitle(QStringLiteral("Tavrel Help"));
        m_help->setOpenExternalLinks(true);
        m_help->setSource(QUrl(QStringLiteral("qrc:/help/index.html")));
        m_help->resize(720, 640);
    }
    m_help->show();
    m_help->raise();
    m_help->activateWindow();
}
