// The message list view: shows the captured messages, owns the monitoring
// engine and handles the view's commands.
#pragma once

#include <QEvent>
#include <QString>
#include <QWidget>
#include <deque>
#include <memory>

#include "kestrix.h"
#include "monitor_engine.h"
#include "scroll_model.h"

class QScrollBar;
class QTimer;

// A library notification carried through Qt's event queue to the view.
class KxMessageEvent : public QEvent {
public:
    static QEvent::Type EventType();
    KxMessageEvent(uint32_t message, uintptr_t wParam, intptr_t lParam);
    // A frame block that nobody took (the view went first) is freed here.
    ~KxMessageEvent() override;
    // Hands the message over; the event owns nothing afterwards.
    void Take(uint32_t* message, uintptr_t* wParam, intptr_t* lParam);

private:
    uint32_t m_message;
    uintptr_t m_wParam;
    intptr_t m_lParam;
    bool m_taken = false;
};

class CTavrelView : public QWidget {
    Q_OBJECT
public:
    CTavrelView(CTavrelDoc& doc, AppState& app, QWidget* parent = nullptr);
    ~CTavrelView() override;

    // Appends a message and takes ownership of it.
    void AddMessage(std::unique_ptr<MonitorMessage> message);

    // Commands.
    void OnConnect();
    void OnDisconnect();
    void OnFreezeDisplay();
    void OnModbusStats();
    void OnDataTimer();
    void OnData();

    // Update rules.
    bool CanConnect() const;
    bool CanDisconnect() const;
    bool CanShowData();
    QString FreezeDisplayText() const;

    // Scroll event with the model's codes (the bar's actions map onto these).
    void OnVScroll(ScrollModel::Code code, int32_t thumbPosition = 0);

    MonitorEngine& Engine() { return *m_engine; }
    const std::deque<std::unique_ptr<MonitorMessage>>& Messages() const { return m_messages; }
    const ScrollModel& Scroll() const { return m_scroll; }
    QScrollBar* ScrollBar() const { return m_bar; }
    bool DisplayLive() const { return m_displayLive != 0; }

signals:
    // Something that a command's update rule reads may have changed.
    void commandStateChanged();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    struct PostWindow : KxWindow {
        QObject* target = nullptr;
    };
    static void Post(KxWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam);

    void OnBarAction(int action);
    void OnBarReleased();
    // Puts the bar where the model says and gives the model the client size.
    void SyncBar();
    void ApplyClientSize();

    CTavrelDoc& m_doc;
    AppState& m_app;
    PostWindow m_window;
    std::unique_ptr<MonitorEngine> m_engine;  // after m_window: goes first
    std::deque<std::unique_ptr<MonitorMessage>> m_messages;
    ScrollModel m_scroll;
    int32_t m_displayLive = 1;
    QScrollBar* m_bar = nullptr;
    QTimer* m_staleTimer = nullptr;
    int m_wheelRemainder = 0;
};
