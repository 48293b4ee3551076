// The main window: menu, toolbar and status bar around the message list view.
#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

class QAction;
class QLabel;
class QToolBar;
class QToolButton;
class QTextBrowser;
struct AppState;
class CTavrelDoc;
class DocumentCommands;
class CTavrelView;
class CDevicesView;

// Command identifiers, stored as each QAction's data.
enum CommandId : int {
    ID_FILE_NEW = 57600,
    ID_FILE_OPEN = 57601,
    ID_FILE_SAVE = 57603,
    ID_APP_ABOUT = 57664,
    ID_APP_EXIT = 57665,
    ID_HELP_FINDER = 57667,
    ID_CONTEXT_HELP = 57669,
    ID_HELP = 57670,
    ID_VIEW_TOOLBAR = 59392,
    ID_VIEW_STATUS_BAR = 59393,
    ID_CONNECT = 32771,
    ID_DISCONNECT = 32772,
    ID_FREEZE_DISPLAY = 32773,
    ID_MODBUS_STATS = 32774,
    ID_DATA_TIMER = 32775,
    ID_DATA = 32780,
    ID_FILE_RECORD = 32790,
    ID_FILE_OPEN_CAPTURE = 32791,
    ID_VIEW_DECODED = 32792,
    ID_VIEW_WRAP = 32793,
    ID_VIEW_DEVICES = 32810,
    ID_ANSWER_TIMEOUT = 32811,
    ID_EDIT_COPY = 32840,
    ID_EDIT_SELECT_ALL = 32841,
    ID_EDIT_FIND = 32842,
    ID_EDIT_FIND_NEXT = 32843,
    ID_EDIT_FIND_PREVIOUS = 32844,
    ID_EDIT_NEXT_ERROR = 32845,
    ID_VIEW_FILTER_BAR = 32846,
    ID_VIEW_LIST_LENGTH = 32847,
    ID_FILE_EXPORT_LIST = 32848,
    ID_FILE_OPEN_PROFILE = 32820,
};

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    // commands: where New, Open, Save and About go. It, the document and the
    // time base must outlive the frame.
    CMainFrame(DocumentCommands& commands, CTavrelDoc& doc, AppState& state,
               QWidget* parent = nullptr);
    // Keeps the window's size and place and the Devices dock's width in the user's settings.
    ~CMainFrame() override;

    CTavrelView* View() const { return m_view; }
    // View > Devices: the per-device dock, hidden until asked for.
    CDevicesView* Devices() const { return m_devices; }
    QAction* Action(int id) const;
    QToolBar* ToolBar() const { return m_toolBar; }
    // Runs every command's update rule.
    void UpdateCommands();
    void ShowHelp();
    // Shows the lock keys' state in the CAP, NUM and SCRL panes where the
    // platform tells it; they stay blank where it doesn't.
    void UpdateLockKeys();
    // File > Record (Stop Recording while one runs) and File > Open Capture.
    void OnRecord();
    void OnOpenCapture();
    // File > Open Profile: loads it for the Devices view and remembers it for
    // the next start; a bad one says where in a message and changes nothing.
    void OnOpenProfile();
    // Loads the profile at path; false (after the message) when it is bad.
    bool LoadProfile(const QString& path);
    // The recording pane: "REC file, N frames", why it stopped, or nothing.
    void UpdateRecordingPane();
    // The connection, following and freeze panes.
    void UpdateStatePanes();
    // The traffic pane (frames, frames per second, errors) and the counts' origin in the
    // Devices dock; once a second.
    void UpdateTrafficPane();

protected:
    bool event(QEvent* event) override;

private:
    QLabel* m_recordPane = nullptr;
    QLabel* m_connectionPane = nullptr;
    QToolButton* m_followPane = nullptr;  // a click follows the newest message again
    QLabel* m_freezePane = nullptr;
    QLabel* m_trafficPane = nullptr;
    uint32_t m_trafficFrames = 0;  // the frame count at the last reading
    QElapsedTimer m_trafficRead;
    // The caption while a capture is shown names its file; this is the one before.
    QString m_captureFile;
    QString m_titleBeforeCapture;
    bool m_captureTitled = false;
    bool m_devicesShown = false;  // the dock was shown in this run: its width is kept
    std::string m_connectionKey;  // what the connection pane was made from
    // Clients of the server, read from the system at most once a second.
    std::optional<int> m_clients;
    QElapsedTimer m_clientsRead;
    // The actions from the command table, then their handlers.
    void MakeActions();
    void ConnectCommands();
    void BuildMenus();
    void BuildToolBar();
    void BuildStatusBar();
    void BuildDevicesDock();

    void ShowCaptureTitle(bool shown);

    DocumentCommands& m_commands;
    CTavrelDoc& m_doc;
    AppState& m_state;
    CTavrelView* m_view = nullptr;
    CDevicesView* m_devices = nullptr;
    QToolBar* m_toolBar = nullptr;
    std::map<int, QAction*> m_actions;
    QTextBrowser* m_help = nullptr;
    QLabel* m_keyPanes[3] = {nullptr, nullptr, nullptr};
};
