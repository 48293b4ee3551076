#include "main_frame.h"

#include <QAction>
#include <QApplication>
#include <QStatusTipEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTextBrowser>
#include <QTimer>
#include <QToolBar>
#include <QWhatsThis>

#include "lock_keys.h"
#include "pictures.h"
#include "tavrel_app.h"
#include "tavrel_view.h"

namespace {
// The lock-key panes' names, which are also the texts they show when lit.
constexpr const char* LOCK_KEY_NAMES[3] = {"CAP", "NUM", "SCRL"};
}  // namespace

CMainFrame::CMainFrame(CTavrelApp& app, CTavrelDoc& doc, QWidget* parent)
    : QMainWindow(parent), m_app(app) {
    m_app.m_pMainFrame = this;
    setWindowIcon(ProgramIcon());
    m_view = new CTavrelView(doc, app.m_state, this);
    setCentralWidget(m_view);
    BuildMenus();
    BuildToolBar();
    BuildStatusBar();
    connect(m_view, &CTavrelView::commandStateChanged, this, &CMainFrame::UpdateCommands);
    // Enabled states from the start; the freeze item keeps its menu text
    // until the first update renames it.
    Action(ID_CONNECT)->setEnabled(m_view->CanConnect());
    Action(ID_DISCONNECT)->setEnabled(m_view->CanDisconnect());
    Action(ID_DATA)->setEnabled(m_view->CanShowData());
    resize(760, 520);
}

CMainFrame::~CMainFrame() {
    if (m_app.m_pMainFrame == this) m_app.m_pMainFrame = nullptr;
}

QAction* CMainFrame::Action(int id) const {
    const auto found = m_actions.find(id);
    return found == m_actions.end() ? nullptr : found->second;
}

QAction* CMainFrame::MakeAction(int id, const QString& text, const QString& prompt,
                                const QString& tip) {
    auto* action = new QAction(text, this);
    action->setData(id);
    action->setStatusTip(prompt);
    action->setIconVisibleInMenu(false);  // the button pictures are for the toolbar only
    if (!tip.isEmpty()) action->setToolTip(tip);
    m_actions[id] = action;
    return action;
}

void CMainFrame::BuildMenus() {
    QAction* connectAction = MakeAction(ID_CONNECT, QStringLiteral("&Connect"),
                                        QStringLiteral("Enable Serial Receivers"),
                                        QStringLiteral("Connect to Modbus"));
    QAction* disconnectAction = MakeAction(ID_DISCONNECT, QStringLiteral("&Disconnect"), {});
    QAction* exitAction =
        MakeAction(ID_APP_EXIT, QStringLiteral("E&xit"),
                   QStringLiteral("Quit the application; prompts to save documents"),
                   QStringLiteral("Exit"));
    QAction* dataTimer = MakeAction(ID_DATA_TIMER, QStringLiteral("&Data Timer"), {});
    QAction* stats = MakeAction(ID_MODBUS_STATS, QStringLiteral("&Modbus Stats"),
                                QStringLiteral("Show Modbus Message Statistics"),
                                QStringLiteral("Msg Stats"));
    QAction* freeze = MakeAction(ID_FREEZE_DISPLAY, QStringLiteral("Free&ze Display"),
                                 QStringLiteral("Inhibit Screen Update"),
                                 QStringLiteral("Stop/Start Display"));
    QAction* dataAction = MakeAction(ID_DATA, QStringLiteral("&Data"), {});
    QAction* helpTopics = MakeAction(ID_HELP_FINDER, QStringLiteral("&Help Topics"),
                                     QStringLiteral("List Help topics"),
                                     QStringLiteral("Help Topics"));
    QAction* about = MakeAction(
        ID_APP_ABOUT, QStringLiteral("&About Tavrel..."),
        QStringLiteral("Display program information, version number and copyright"),
        QStringLiteral("About"));

    connect(connectAction, &QAction::triggered, m_view, &CTavrelView::OnConnect);
    connect(disconnectAction, &QAction::triggered, m_view, &CTavrelView::OnDisconnect);
    connect(exitAction, &QAction::triggered, this, &QWidget::close);
    connect(dataTimer, &QAction::triggered, m_view, &CTavrelView::OnDataTimer);
    connect(stats, &QAction::triggered, m_view, &CTavrelView::OnModbusStats);
    connect(freeze, &QAction::triggered, m_view, &CTavrelView::OnFreezeDisplay);
    connect(dataAction, &QAction::triggered, m_view, &CTavrelView::OnData);
    connect(helpTopics, &QAction::triggered, this, &CMainFrame::ShowHelp);
    connect(about, &QAction::triggered, &m_app, &CTavrelApp::OnAppAbout);

    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    file->addAction(connectAction);
    file->addAction(disconnectAction);
    file->addSeparator();
    file->addAction(exitAction);

    QMenu* setup = menuBar()->addMenu(QStringLiteral("&Setup"));
    setup->addAction(dataTimer);

    // The toolbar and status bar toggles are made here so that the View menu
    // holds them in their places; they are wired when the bars exist.
    QAction* toolbarToggle = MakeAction(ID_VIEW_TOOLBAR, QStringLiteral("&Toolbar"),
                                        QStringLiteral("Show or hide the toolbar"),
                                        QStringLiteral("Toggle ToolBar"));
    QAction* statusToggle = MakeAction(ID_VIEW_STATUS_BAR, QStringLiteral("&Status Bar"),
                                       QStringLiteral("Show or hide the status bar"),
                                       QStringLiteral("Toggle StatusBar"));
    toolbarToggle->setCheckable(true);
    statusToggle->setCheckable(true);

    QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
    view->addAction(toolbarToggle);
    view->addAction(statusToggle);
    view->addSeparator();
    view->addAction(stats);
    view->addAction(freeze);
    view->addAction(dataAction);

    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    help->addAction(helpTopics);
    help->addSeparator();
    help->addAction(about);

    for (QMenu* menu : {file, setup, view, help})
        connect(menu, &QMenu::aboutToShow, this, &CMainFrame::UpdateCommands);

    // Keys without a menu item.
    QAction* helpKey = MakeAction(ID_HELP, QStringLiteral("Help"),
                                  QStringLiteral("Display help for current task or command"),
                                  QStringLiteral("Help"));
    helpKey->setShortcut(Qt::Key_F1);
    connect(helpKey, &QAction::triggered, this, &CMainFrame::ShowHelp);
    QAction* contextHelp =
        MakeAction(ID_CONTEXT_HELP, QStringLiteral("What's This?"),
                   QStringLiteral("Display help for clicked on buttons, menus and windows"),
                   QStringLiteral("Help"));
    contextHelp->setShortcut(Qt::SHIFT | Qt::Key_F1);
    connect(contextHelp, &QAction::triggered, this, [] { QWhatsThis::enterWhatsThisMode(); });
    QAction* newKey = MakeAction(ID_FILE_NEW, QStringLiteral("&New"),
                                 QStringLiteral("Create a new document"), QStringLiteral("New"));
    newKey->setShortcut(Qt::CTRL | Qt::Key_N);
    connect(newKey, &QAction::triggered, &m_app, &CTavrelApp::OnFileNew);
    QAction* openKey = MakeAction(ID_FILE_OPEN, QStringLiteral("&Open..."),
                                  QStringLiteral("Open an existing document"),
                                  QStringLiteral("Open"));
    openKey->setShortcut(Qt::CTRL | Qt::Key_O);
    connect(openKey, &QAction::triggered, &m_app, &CTavrelApp::OnFileOpen);
    QAction* saveKey = MakeAction(ID_FILE_SAVE, QStringLiteral("&Save"),
                                  QStringLiteral("Save the active document"),
                                  QStringLiteral("Save"));
    saveKey->setShortcut(Qt::CTRL | Qt::Key_S);
    connect(saveKey, &QAction::triggered, &m_app, &CTavrelApp::OnFileSave);
    for (QAction* key : {helpKey, contextHelp, newKey, openKey, saveKey}) {
        key->setShortcutContext(Qt::WindowShortcut);
        addAction(key);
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
    m_toolBar->setWhatsThis(QStringLiteral(
        "Connect starts monitoring, Freeze stops and restarts the list's updates, "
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

void CMainFrame::BuildStatusBar() {
    QStatusBar* bar = statusBar();
    auto* idle = new QLabel(QStringLiteral("For Help, press F1"), bar);
    idle->setObjectName(QStringLiteral("messagePane"));
    bar->addWidget(idle, 1);
    int index = 0;
    for (const char* name : LOCK_KEY_NAMES) {
        auto* pane = new QLabel(bar);
        m_keyPanes[index++] = pane;
        pane->setObjectName(QString::fromLatin1(name));
        pane->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        pane->setAlignment(Qt::AlignCenter);
        pane->setMinimumWidth(pane->fontMetrics().horizontalAdvance(QStringLiteral("SCRL")) + 10);
        bar->addPermanentWidget(pane);
    }
    bar->setWhatsThis(QStringLiteral(
        "The status bar shows what the command under the pointer does."));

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
        const QString text = on[i] ? QString::fromLatin1(LOCK_KEY_NAMES[i]) : QString();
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
