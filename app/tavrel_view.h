// The message list view: a window over the monitoring session (the engine,
// the queue the library posts into, recording and replay) and the list
// painter. It scrolls the captured messages and runs the view's commands
// (the Connect pages are connect_wizard.h's).
#pragma once

#include <QEvent>
#include <QRegion>
#include <QString>
#include <QWidget>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "capture_recorder.h"
#include "kestrix.h"
#include "list_painter.h"
#include "list_rows.h"
#include "monitor_engine.h"
#include "monitor_session.h"
#include "scroll_model.h"

class QComboBox;
class QHeaderView;
class QLabel;
class QLineEdit;
class QScrollBar;
class QSocketNotifier;
class QSpinBox;
class QTimer;

class CTavrelView : public QWidget {
    Q_OBJECT
public:
    // Milliseconds, as the library's frame ticks (KxTickCount).
    using TickClock = MonitorSession::TickClock;
    // now: the engine's calendar clock (tests inject one); none: the system's.
    // tick: what the no-answer time-out is checked against; none: KxTickCount.
    CTavrelView(CTavrelDoc& doc, AppState& app, QWidget* parent = nullptr,
                MonitorEngine::CalendarClock now = {}, TickClock tick = {});
    ~CTavrelView() override;

    // Appends a message to the list, which keeps it as a compact row (the
    // message itself goes).
    void AddMessage(std::unique_ptr<MonitorMessage> message);
    // Appends a marker row ("Disconnected", ...).
    void AddMarker(const std::string& text);

    // Commands.
    void OnConnect();
    void OnDisconnect();
    void OnFreezeDisplay();
    void OnModbusStats();
    void OnDataTimer();
    // Setup > No Answer Time-out: the engine's time-out, kept in the user's
    // settings (not in tavrel.cfg, whose layout stays as it is).
    void OnAnswerTimeout();
    void OnData();
    // File > Record: records every frame the engine takes into path (with
    // the document's line settings) until StopRecording; false with the
    // reason when the file cannot be written. A failure later stops the
    // recording with a message; monitoring goes on.
    bool StartRecording(const QString& path, QString& error);
    void StopRecording();
    bool Recording() const;
    capture::RecorderStatus RecordingStatus() const;
    // File > Open Capture: plays the recording into the view at full speed
    // (a batch of frames at a time, the window stays live), with expiry on
    // the recording's clock; false with the reason when it cannot be read.
    // Not while connected.
    bool OpenCapture(const QString& path, QString& error);
    bool Replaying() const { return m_session->ReplayRunning(); }

    // Update rules.
    bool CanConnect() const;
    bool CanDisconnect() const;
    bool CanShowData() const;
    bool CanOpenCapture() const;
    QString FreezeDisplayText() const;

    // View > Decoded: the decoded text beside each line (on by default).
    void SetShowDecoded(bool show);
    bool ShowDecoded() const { return m_showDecoded; }
    // View > Wrap Long Lines: a long line goes on below instead of scrolling sideways.
    void SetWrapLines(bool wrap);
    bool WrapLines() const { return m_wrapLines; }
    // Lines wrap now: asked for, and the plain lines shown (the columns never wrap).
    bool Wrapping() const { return m_wrapLines && !m_showDecoded; }
    // Back to following the newest message (End, or a click on the status pane).
    void FollowNewest();

    // View > List Length: how many messages the list keeps (500 to 1000000), kept in the
    // user's settings, not in tavrel.cfg.
    void OnListLength();
    void SetListLength(int32_t messages);
    int32_t ListLength() const { return m_rows.Limit(); }
    // The filter bar (View > Filter Bar) and what it lets through.
    void ShowFilterBar(bool show);
    bool FilterBarShown() const;
    void SetFilter(const RowFilter& filter);
    void FilterByDevice(uint8_t device);  // a click on a device in the Devices dock
    const RowFilter& Filter() const { return m_shown.Filter(); }
    // Edit > Find (the find bar), Find Next (F3), Find Previous and Next Error: the row
    // found is selected and scrolled into view; false when none is.
    // A find through a long list goes on in steps between events ("Searching..."), and
    // FindNext then returns false; Searching() tells whether one is under way.
    void OnFind();
    bool FindNext(bool forward = true);
    void SetFindText(const QString& text);
    bool Searching() const { return m_search.has_value(); }
    // Rows a find looks at between events (a test makes a short list take several steps).
    void SetFindStep(int64_t rows) { m_findStep = rows; }
    bool NextError();
    // Edit > Copy: the selected rows, a line each (the columns tab-separated; the plain
    // lines with View > Decoded off). The context menu copies their bytes or decoded text.
    QString SelectedText() const;
    QString SelectedBytesHex() const;
    QString SelectedDecodedText() const;
    void CopySelection() const;
    void SelectAll();
    bool HasSelection() const { return !m_selection.Empty(); }
    // File > Export List: the shown rows as CSV; false with the reason.
    bool ExportList(const QString& path, QString& error) const;
    void OnExportList();
    // Repaints waiting for the next screen refresh; PaintNow does them at once.
    bool RepaintPending() const;
    void PaintNow();
    // What the last repaint asked to be painted afresh (in the view's coordinates); lines
    // moved within the backing store are not in it.
    QRegion LastRepaintRegion() const { return m_lastRepaint; }

    // Where the library posts its frames and messages (the view's window).
    KxWindow* Window() { return m_session->Window(); }

    // Read-only views of the state, for the frame and for tests.
    const MonitorEngine& Engine() const { return m_session->Engine(); }
    // The counts' origin and whether a capture's counts are shown.
    const MonitorSession& Session() const { return *m_session; }
    // "Counting since Connect at 06:12:03", in the user's local time.
    QString CountsOriginText() const;
    const RowStore& Rows() const { return m_rows; }
    const ShownRows& Shown() const { return m_shown; }
    const RowSelection& Selection() const { return m_selection; }
    QHeaderView* Header() const { return m_header; }
    QWidget* FindBar() const { return m_findBar; }
    QWidget* FilterBar() const { return m_filterBar; }
    const ScrollModel& Scroll() const { return m_scroll; }
    QScrollBar* ScrollBar() const { return m_bar; }
    QScrollBar* HorizontalBar() const { return m_hBar; }
    QTimer* StaleTimer() const { return m_staleTimer; }
    bool DisplayLive() const { return m_displayLive; }

signals:
    // Something that a command's update rule reads may have changed.
    void commandStateChanged();  // NOLINT(readability-identifier-naming): Qt names signals so
    // A short note for the status bar ("No more errors", ...).
    void notice(const QString& text);  // NOLINT(readability-identifier-naming)

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // Handles what the library posted so far, in posting order.
    void DeliverPosted();
    // Scroll event with the model's codes (the bar's actions map onto these).
    void OnVScroll(ScrollModel::Code code, int32_t thumbPosition = 0);
    void OnWheel(QWheelEvent* event);
    void OnBarAction(int action);
    void OnBarReleased();
    // Puts the bar where the model says and gives the model the client size.
    void SyncBar();
    void ApplyClientSize();
    // "Failed to open MBAP Network Server", with the port and why.
    void ShowServerFailure();
    void ReplayBatch();
    // Repaint at most once a screen refresh, and only the lines that changed.
    void ScheduleRepaint(bool everything);
    void FlushRepaint();
    // Widest visible line (gutter, text and decoded column), for the sideways bar.
    int VisibleWidth() const;
    // What the painter is to show: the list as it is scrolled now.
    ListPainter::Page PageShown() const;
    // After a row went into m_rows, dropped rows having left at the front.
    void RowAppended(int64_t dropped);
    // The rows left at the front of the store dropped out of the shown list too.
    void AfterDrop();
    void BuildHeader();
    void BuildFilterBar();
    void BuildFindBar();
    void ApplyFilterBar();
    void UpdateColumns();
    // The shown position under a point of the view; -1 when no row is there.
    int64_t PositionAt(QPoint point) const;
    // Selects the row at position (extend: from the anchor) and scrolls it into view.
    void SelectPosition(int64_t position, bool extend);
    void EnsureVisible(int64_t position);
    int64_t CurrentPosition() const;
    template <typename Text>
    QString SelectedLines(Text text) const;
    bool Find(bool forward);
    bool ContinueFind();
    void CancelFind();
    void CloseFindBar();  // Esc or its close button
    void Relayout();
    CTavrelDoc& m_doc;
    AppState& m_app;
    // The library's threads post into the session's queue (a mutex and an
    // eventfd), and m_wake reads it on this thread: no Qt object crosses
    // between threads. Declared in this order so that the notifier goes
    // before the session.
    std::unique_ptr<MonitorSession> m_session;
    std::unique_ptr<QSocketNotifier> m_wake;
    RowStore m_rows;
    ShownRows m_shown;
    RowSelection m_selection;
    ListPainter::Columns m_columns;
    QHeaderView* m_header = nullptr;
    int m_listTop = 0;  // the first line's y: below the filter bar and the header
    QWidget* m_filterBar = nullptr;
    QSpinBox* m_filterDevice = nullptr;
    QComboBox* m_filterFunction = nullptr;
    QComboBox* m_filterSide = nullptr;
    QComboBox* m_filterOutcome = nullptr;
    QWidget* m_findBar = nullptr;
    QLineEdit* m_findEdit = nullptr;
    QLabel* m_findStatus = nullptr;
    std::optional<RowSearch> m_search;
    QTimer* m_findTimer = nullptr;
    int64_t m_findStep = 20'000;  // about 20 ms of a find
    uint64_t m_unshown = 0;       // messages not shown while frozen
    QString m_captureFile;        // the capture being played, for its markers
    ScrollModel m_scroll;
    bool m_displayLive = true;  // false: the display is frozen
    QScrollBar* m_bar = nullptr;
    QTimer* m_staleTimer = nullptr;
    int m_wheelRemainder = 0;
    QTimer* m_replayTimer = nullptr;
    ListPainter m_painter;
    bool m_showDecoded = true;
    bool m_wrapLines = false;
    QScrollBar* m_hBar = nullptr;  // sideways, while lines don't wrap
    QTimer* m_repaintTimer = nullptr;
    bool m_repaintAll = true;
    int64_t m_dropped = 0;       // shown rows dropped from the front so far
    int64_t m_paintedTop = -1;   // m_dropped + m_topLine at the last repaint
    int32_t m_paintedLines = 0;  // lines holding a message at the last repaint
    QRegion m_lastRepaint;
};
