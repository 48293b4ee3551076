#include "tavrel_view.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QTimer>
#include <QWheelEvent>
#include <cstdlib>
#include <ctime>

#include "ModbusStatsDlg.h"
#include "PointDefinitionDlg.h"
#include "StaleTimerDlg.h"
#include "connect_wizard.h"
#include "headless_text.h"
#include "modal_seams.h"
#include "port_diagnosis.h"
#include "user_texts.h"

CTavrelView::CTavrelView(CTavrelDoc& doc, AppState& app, QWidget* parent,
                         MonitorEngine::CalendarClock now)
    : QWidget(parent), m_doc(doc), m_app(app), m_now(std::move(now)) {
    if (!m_now) m_now = [] { return static_cast<int64_t>(std::time(nullptr)); };
    // After a capture is played, its clock stays the engine's until Connect,
    // so that what it left is not expired at once by the wall clock.
    m_engine = std::make_unique<MonitorEngine>(m_doc, m_app, m_queue.Window(), [this] {
        return m_replayer != nullptr ? m_replayer->Second() : m_now();
    });
    if (m_queue.Fd() >= 0) {
        m_wake = std::make_unique<QSocketNotifier>(m_queue.Fd(), QSocketNotifier::Read);
        connect(m_wake.get(), &QSocketNotifier::activated, this, &CTavrelView::DeliverPosted);
    }
    m_engine->SetMessageSink([this](std::unique_ptr<MonitorMessage> message) {
        // Frozen: the engine has counted and applied it; the list never sees it.
        if (!m_displayLive) return;
        AddMessage(std::move(message));
    });

    setAttribute(Qt::WA_OpaquePaintEvent);
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setWhatsThis(
        QStringLiteral("Captured messages, oldest at the top. Blue lines came from the master, "
                       "black lines from the slaves: time of day, milliseconds, then the frame's "
                       "bytes in hexadecimal. The list keeps the last 500 messages."));

    m_bar = new QScrollBar(Qt::Vertical, this);
    m_bar->setRange(0, 100);
    m_bar->setSingleStep(1);
    m_bar->setPageStep(10);
    m_bar->hide();
    connect(m_bar, &QScrollBar::actionTriggered, this, &CTavrelView::OnBarAction);
    connect(m_bar, &QScrollBar::sliderPressed, this, [this] { m_scroll.HoldThumb(); });
    connect(m_bar, &QScrollBar::sliderReleased, this, &CTavrelView::OnBarReleased);
    m_bar->installEventFilter(this);

    const QFontMetrics metrics(font());
    m_scroll.Create(width(), height(), metrics.ascent() + metrics.descent());
    SyncBar();

    m_staleTimer = new QTimer(this);
    m_staleTimer->setInterval(1000);
    connect(m_staleTimer, &QTimer::timeout, this, [this] {
        if (m_replayer == nullptr) m_engine->OnStaleTimer();  // a replay expires on its own
        emit commandStateChanged();
    });
    m_staleTimer->start();

    m_replayTimer = new QTimer(this);
    m_replayTimer->setInterval(0);
    connect(m_replayTimer, &QTimer::timeout, this, &CTavrelView::ReplayBatch);
}

CTavrelView::~CTavrelView() {
    // Serial and server closed, blocks unregistered, before the list goes.
    m_engine->Shutdown();
    m_wake.reset();
    m_messages.clear();
}

void CTavrelView::DeliverPosted() {
    for (PostedMessage& posted : m_queue.TakeAll()) m_pending.push_back(std::move(posted));
    // One at a time from a member queue: a message box opened by one message
    // runs a nested loop that may come back here, and order must hold.
    bool frames = false;
    while (!m_pending.empty()) {
        PostedMessage posted = std::move(m_pending.front());
        m_pending.pop_front();
        if (posted.message == capture::kCaptureStoppedMessage) {
            const std::string why = m_recorder ? m_recorder->Status().error : std::string();
            ShowMessage(this, QString::fromLatin1(kRecordingStoppedText), false,
                        QString::fromStdString(why));
            emit commandStateChanged();
            continue;
        }
        switch (m_engine->HandleMessage(posted.message, posted.wParam, std::move(posted.frame))) {
            case MonitorEngine::Event::Frame: frames = true; break;
            case MonitorEngine::Event::ServerFailed: ShowServerFailure(); break;
            case MonitorEngine::Event::None: break;
        }
    }
    if (frames) emit commandStateChanged();
}

void CTavrelView::AddMessage(std::unique_ptr<MonitorMessage> message) {
    m_messages.push_back(std::move(message));
    for (int32_t drop = m_scroll.AddMessage(); drop > 0 && !m_messages.empty(); --drop)
        m_messages.pop_front();
    SyncBar();
    update();
}

void CTavrelView::OnVScroll(ScrollModel::Code code, int32_t thumbPosition) {
    if (!m_scroll.Scroll(code, thumbPosition)) return;
    SyncBar();
    update();
}

void CTavrelView::OnBarAction(int action) {
    switch (action) {
        case QAbstractSlider::SliderSingleStepAdd: OnVScroll(ScrollModel::Code::LineDown); break;
        case QAbstractSlider::SliderSingleStepSub: OnVScroll(ScrollModel::Code::LineUp); break;
        case QAbstractSlider::SliderPageStepAdd: OnVScroll(ScrollModel::Code::PageDown); break;
        case QAbstractSlider::SliderPageStepSub: OnVScroll(ScrollModel::Code::PageUp); break;
        default:
            // Dragging moves only the box; the list moves when it is released.
            if (m_bar->isSliderDown()) return;
            break;
    }
    // The bar applies its own step after this signal; make it ours instead.
    m_bar->setSliderPosition(m_scroll.m_barPos);
}

void CTavrelView::OnBarReleased() {
    OnVScroll(ScrollModel::Code::ThumbReleased, m_bar->sliderPosition());
    m_bar->setSliderPosition(m_scroll.m_barPos);
}

void CTavrelView::wheelEvent(QWheelEvent* event) { OnWheel(event); }

bool CTavrelView::eventFilter(QObject* watched, QEvent* event) {
    // The bar would move only its box on a wheel turn; scroll the list instead.
    if (watched == m_bar && event->type() == QEvent::Wheel) {
        OnWheel(static_cast<QWheelEvent*>(event));
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void CTavrelView::OnWheel(QWheelEvent* event) {
    // Three lines a notch, each as one line up or down.
    m_wheelRemainder += event->angleDelta().y();
    while (m_wheelRemainder >= 40) {
        m_wheelRemainder -= 40;
        OnVScroll(ScrollModel::Code::LineUp);
    }
    while (m_wheelRemainder <= -40) {
        m_wheelRemainder += 40;
        OnVScroll(ScrollModel::Code::LineDown);
    }
    event->accept();
}

void CTavrelView::SyncBar() {
    const QSignalBlocker blocker(m_bar);
    // Setting the value would move the box out from under the user's pointer.
    if (!m_bar->isSliderDown()) m_bar->setValue(m_scroll.m_barPos);
    if (m_bar->isHidden() == m_scroll.m_barVisible) {
        m_bar->setVisible(m_scroll.m_barVisible);
        // Showing or hiding the bar changes the client area, as a resize does.
        ApplyClientSize();
        update();
    }
}

void CTavrelView::ApplyClientSize() {
    const int barWidth = m_bar->sizeHint().width();
    m_bar->setGeometry(width() - barWidth, 0, barWidth, height());
    const int clientWidth = m_scroll.m_barVisible ? width() - barWidth : width();
    m_scroll.Resize(clientWidth, height());
}

void CTavrelView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    ApplyClientSize();
    update();
}

void CTavrelView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The backing store is double-buffered, so clearing first can't flicker;
    // lines still clear their own remainder as they would on a bare surface.
    painter.fillRect(QRect(0, 0, m_scroll.m_clientWidth, height()), Qt::white);
    painter.setBackgroundMode(Qt::OpaqueMode);
    painter.setBackground(Qt::white);
    const QFontMetrics metrics(font());
    const int32_t lineHeight = m_scroll.m_lineHeight;
    const int32_t page = m_scroll.LinesPerPage();
    const auto count = static_cast<int32_t>(m_messages.size());
    for (int32_t i = 0; i < page; ++i) {
        const int32_t index = m_scroll.m_topLine + i;
        if (index < 0 || index >= count) continue;
        const MonitorMessage& message = *m_messages[static_cast<size_t>(index)];
        const QString text = QString::fromStdString(message.FormatLine());
        painter.setPen(message.m_fromMaster != 0 ? QColor(0, 0, 255) : QColor(0, 0, 0));
        const int y = i * lineHeight;
        painter.drawText(0, y + metrics.ascent(), text);
        const int w = metrics.horizontalAdvance(text);
        if (w < m_scroll.m_clientWidth)
            painter.fillRect(QRect(w, y, m_scroll.m_clientWidth - w, lineHeight), Qt::white);
    }
}

// ---- Commands -------------------------------------------------------------

void CTavrelView::OnConnect() {
    StoreConnectSettings(
        RunConnectPages(ConnectSettingsOf(m_doc), !m_engine->ServerOpen(), RunModal, this), m_doc);
    if (m_replayer != nullptr) {
        // The line again: the wall clock is the engine's once more.
        m_replayTimer->stop();
        if (!m_replayer->Finished()) m_doc.m_mode = m_modeBeforeReplay;
        m_replayer.reset();
    }
    const MonitorEngine::ConnectResult result = m_engine->Connect();
    emit commandStateChanged();
    if (!result.serialOpened) {
        const std::string details =
            SerialFailureDetails(m_doc, result.masterFailed, result.slaveFailed);
        ShowMessage(this, QString::fromLatin1(kSerialPortsFailedText), true,
                    QString::fromStdString(details).trimmed());
        return;
    }
    if (result.serverFailed) ShowServerFailure();
}

void CTavrelView::ShowServerFailure() {
    const uint16_t port = m_doc.m_tcpPort;
    const std::string program = QCoreApplication::applicationFilePath().toStdString();
    const std::string details = ServerFailureDetails(port, ServerFailureReason(port, program));
    ShowMessage(this, QString::fromLatin1(kServerFailedText), true,
                QString::fromStdString(details).trimmed());
}

void CTavrelView::OnDisconnect() {
    m_engine->OnDisconnect();
    emit commandStateChanged();
}

void CTavrelView::OnFreezeDisplay() {
    m_displayLive = !m_displayLive;
    emit commandStateChanged();
}

void CTavrelView::OnModbusStats() {
    CModbusStatsDlg dialog(m_app.m_stats, this);
    RunModal(dialog);
}

void CTavrelView::OnDataTimer() {
    CStaleTimerDlg dialog(this);
    dialog.m_seconds = m_doc.m_staleSeconds;
    if (RunModal(dialog) == QDialog::Accepted) m_doc.m_staleSeconds = dialog.m_seconds;
}

void CTavrelView::OnData() {
    // Copies made under the point lock; the browser shows them while the
    // engine goes on applying responses and expiring blocks.
    std::vector<std::unique_ptr<PointBlock>> snapshot = m_engine->Snapshot();
    CPointDefinitionDlg dialog(this);
    for (const auto& block : snapshot)
        if (block) dialog.m_points.push_back(block.get());  // a copy that failed is left out
    if (dialog.m_points.empty()) return;
    RunModal(dialog);
    dialog.m_points.clear();
}

bool CTavrelView::CanConnect() const { return !m_engine->Connected(); }

bool CTavrelView::CanDisconnect() const { return m_engine->Connected(); }

bool CTavrelView::CanShowData() const { return m_engine->HasPoints(); }

bool CTavrelView::CanOpenCapture() const { return !m_engine->Connected() && !Replaying(); }

bool CTavrelView::StartRecording(const QString& path, QString& error) {
    StopRecording();
    // On the writer thread: only a post; the message box comes from here.
    auto recorder = std::make_unique<capture::CaptureRecorder>(
        capture::SettingsFor(m_doc, path.toStdString(), {}), nullptr,
        [queue = &m_queue](const std::string&) {
            queue->Post(capture::kCaptureStoppedMessage, 0, 0);
        });
    std::string why;
    if (!recorder->Start(why)) {
        error = QString::fromStdString(why);
        return false;
    }
    m_recorder = std::move(recorder);
    m_engine->SetFrameObserver(capture::RecordingObserver(*m_recorder));
    emit commandStateChanged();
    return true;
}

void CTavrelView::StopRecording() {
    if (m_recorder == nullptr) return;
    m_engine->SetFrameObserver({});
    m_recorder->Stop();
    emit commandStateChanged();
}

bool CTavrelView::Recording() const {
    return m_recorder != nullptr && m_recorder->Status().recording;
}

capture::RecorderStatus CTavrelView::RecordingStatus() const {
    return m_recorder != nullptr ? m_recorder->Status() : capture::RecorderStatus{};
}

bool CTavrelView::OpenCapture(const QString& path, QString& error) {
    if (!CanOpenCapture()) {
        error = QStringLiteral("Disconnect before playing a capture.");
        return false;
    }
    auto replayer = std::make_unique<capture::Replayer>(m_doc, m_app);
    std::string why;
    if (!replayer->Open(capture::ReplayFiles(path.toStdString()), why)) {
        error = QString::fromStdString(why);
        return false;
    }
    if (m_replayer == nullptr || m_replayer->Finished()) m_modeBeforeReplay = m_doc.m_mode;
    m_replayer = std::move(replayer);
    m_replayTimer->start();
    emit commandStateChanged();
    return true;
}

void CTavrelView::ReplayBatch() {
    constexpr size_t kBatch = 256;  // frames between two looks at the user
    if (m_replayer == nullptr || m_replayer->Feed(*m_engine, INT64_MAX, 0, kBatch) >= 0) return;
    m_replayTimer->stop();
    m_doc.m_mode = m_modeBeforeReplay;
    emit commandStateChanged();
}

QString CTavrelView::FreezeDisplayText() const {
    return m_displayLive ? QStringLiteral("Freeze &Display") : QStringLiteral("Release &Display");
}
