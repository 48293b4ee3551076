#include "tavrel_view.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QSocketNotifier>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <cstdlib>

#include "AnswerTimeoutDlg.h"
#include "ModbusStatsDlg.h"
#include "PointDefinitionDlg.h"
#include "StaleTimerDlg.h"
#include "connect_wizard.h"
#include "dialog_text.h"
#include "headless_text.h"
#include "modal_seams.h"
#include "port_diagnosis.h"
#include "statistics_text.h"
#include "user_texts.h"

namespace {

constexpr double kMaxRepaintsPerSecond = 30.0;

static_assert(kAnswerTimeoutMsMax == kAnswerTimeoutMaxMs);
constexpr const char* kAnswerTimeoutKey = "answerTimeoutMs";

// The user's no-answer time-out; the default when none is kept or it is out of range.
uint32_t StoredAnswerTimeout() {
    bool ok = false;
    const int value = QSettings().value(QLatin1String(kAnswerTimeoutKey)).toInt(&ok);
    if (!ok || value < kAnswerTimeoutMsMin || value > kAnswerTimeoutMsMax)
        return kDefaultAnswerTimeoutMs;
    return static_cast<uint32_t>(value);
}

}  // namespace

CTavrelView::CTavrelView(CTavrelDoc& doc, AppState& app, QWidget* parent,
                         MonitorEngine::CalendarClock now, TickClock tick)
    : QWidget(parent),
      m_doc(doc),
      m_app(app),
      m_session(std::make_unique<MonitorSession>(
          doc, app, MonitorSession::Clocks{std::move(now), std::move(tick)})) {
    MonitorEngine& engine = m_session->Engine();
    engine.SetAnswerTimeout(StoredAnswerTimeout());
    if (m_session->WakeFd() >= 0) {
        m_wake = std::make_unique<QSocketNotifier>(m_session->WakeFd(), QSocketNotifier::Read);
        connect(m_wake.get(), &QSocketNotifier::activated, this, &CTavrelView::DeliverPosted);
    }
    engine.SetMessageSink([this](std::unique_ptr<MonitorMessage> message) {
        // Frozen: the engine has counted and applied it; the list never sees it.
        if (!m_displayLive) return;
        AddMessage(std::move(message));
    });

    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setWhatsThis(QStringLiteral(
        "Captured messages, oldest at the top. Blue lines came from the master (M), black "
        "lines from the slaves (S); a red ! marks a failed check or an exception. Each line "
        "has the time of day, milliseconds, the frame's bytes in hexadecimal and, with View > "
        "Decoded, what the frame says. The list keeps the last 500 messages. PgUp, PgDn, Home "
        "and End scroll it; End follows the newest message again."));

    m_bar = new QScrollBar(Qt::Vertical, this);
    m_bar->setRange(0, 100);
    m_bar->setSingleStep(1);
    m_bar->setPageStep(10);
    m_bar->hide();
    connect(m_bar, &QScrollBar::actionTriggered, this, &CTavrelView::OnBarAction);
    connect(m_bar, &QScrollBar::sliderPressed, this, [this] { m_scroll.HoldThumb(); });
    connect(m_bar, &QScrollBar::sliderReleased, this, &CTavrelView::OnBarReleased);
    m_bar->installEventFilter(this);

    // Shown once a line is wider than the window, while lines don't wrap.
    m_hBar = new QScrollBar(Qt::Horizontal, this);
    m_hBar->setObjectName(QStringLiteral("sideways"));
    m_hBar->hide();
    connect(m_hBar, &QScrollBar::valueChanged, this, [this] { ScheduleRepaint(true); });

    // The screen shows a new picture at its refresh rate, so repainting more often is lost
    // work; and a list that moves more than 30 times a second can't be read any better.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double rate =
        std::min(screen != nullptr && screen->refreshRate() > 1.0 ? screen->refreshRate() : 60.0,
                 kMaxRepaintsPerSecond);
    m_repaintTimer = new QTimer(this);
    m_repaintTimer->setSingleShot(true);
    m_repaintTimer->setInterval(std::max(1, static_cast<int>(1000.0 / rate)));
    connect(m_repaintTimer, &QTimer::timeout, this, &CTavrelView::FlushRepaint);

    const QFontMetrics metrics(font());
    m_scroll.Create(width(), height(), metrics.ascent() + metrics.descent());
    SyncBar();

    m_staleTimer = new QTimer(this);
    m_staleTimer->setInterval(1000);
    connect(m_staleTimer, &QTimer::timeout, this, [this] {
        m_session->Tick();
        emit commandStateChanged();
    });
    m_staleTimer->start();

    m_replayTimer = new QTimer(this);
    m_replayTimer->setInterval(0);
    connect(m_replayTimer, &QTimer::timeout, this, &CTavrelView::ReplayBatch);
}

CTavrelView::~CTavrelView() {
    // Serial and server closed, blocks unregistered, before the list goes.
    m_session->Shutdown();
    m_wake.reset();
    m_messages.clear();
}

void CTavrelView::DeliverPosted() {
    m_session->TakePosted();
    // One at a time: a message box opened by one message runs a nested loop
    // that may come back here, and order must hold.
    bool frames = false;
    for (MonitorSession::Posted what{}; m_session->HandleNext(what);) {
        switch (what) {
            case MonitorSession::Posted::CaptureStopped:
                ShowMessage(this, QString::fromLatin1(kRecordingStoppedText), false,
                            QString::fromStdString(m_session->RecordingStatus().error));
                emit commandStateChanged();
                break;
            case MonitorSession::Posted::Frame: frames = true; break;
            case MonitorSession::Posted::ServerFailed: ShowServerFailure(); break;
            case MonitorSession::Posted::None: break;
        }
    }
    if (frames) emit commandStateChanged();
}

void CTavrelView::AddMessage(std::unique_ptr<MonitorMessage> message) {
    m_messages.push_back(std::move(message));
    for (int32_t drop = m_scroll.AddMessage(); drop > 0 && !m_messages.empty(); --drop) {
        m_messages.pop_front();
        ++m_dropped;
    }
    SyncBar();
    ScheduleRepaint(false);
}

void CTavrelView::OnVScroll(ScrollModel::Code code, int32_t thumbPosition) {
    const bool following = m_scroll.Following();
    if (!m_scroll.Scroll(code, thumbPosition)) return;
    SyncBar();
    ScheduleRepaint(true);
    if (following != m_scroll.Following()) emit commandStateChanged();
}

void CTavrelView::FollowNewest() {
    // As the box released at the bottom: the newest message on the last line.
    OnVScroll(ScrollModel::Code::ThumbReleased, 100);
    m_bar->setSliderPosition(m_scroll.m_barPos);
}

void CTavrelView::keyPressEvent(QKeyEvent* event) {
    const int sideways = 4 * fontMetrics().horizontalAdvance(QLatin1Char('0'));
    switch (event->key()) {
        case Qt::Key_PageUp: OnVScroll(ScrollModel::Code::PageUp); break;
        case Qt::Key_PageDown: OnVScroll(ScrollModel::Code::PageDown); break;
        case Qt::Key_Up: OnVScroll(ScrollModel::Code::LineUp); break;
        case Qt::Key_Down: OnVScroll(ScrollModel::Code::LineDown); break;
        case Qt::Key_Home: OnVScroll(ScrollModel::Code::ThumbReleased, 0); break;
        case Qt::Key_End: FollowNewest(); break;
        case Qt::Key_Left: m_hBar->setValue(m_hBar->value() - sideways); break;
        case Qt::Key_Right: m_hBar->setValue(m_hBar->value() + sideways); break;
        default: QWidget::keyPressEvent(event); return;
    }
    m_bar->setSliderPosition(m_scroll.m_barPos);
    event->accept();
}

void CTavrelView::SetShowDecoded(bool show) {
    if (m_showDecoded == show) return;
    m_showDecoded = show;
    ScheduleRepaint(true);
}

void CTavrelView::SetWrapLines(bool wrap) {
    if (m_wrapLines == wrap) return;
    m_wrapLines = wrap;
    if (wrap) m_hBar->setValue(0);
    m_hBar->setVisible(false);
    ApplyClientSize();
    if (m_scroll.Following()) m_scroll.ScrollToEnd();
    SyncBar();
    ScheduleRepaint(true);
}

void CTavrelView::ScheduleRepaint(bool everything) {
    m_repaintAll = m_repaintAll || everything;
    if (!m_repaintTimer->isActive()) m_repaintTimer->start();
}

bool CTavrelView::RepaintPending() const { return m_repaintTimer->isActive(); }

void CTavrelView::PaintNow() {
    m_repaintTimer->stop();
    FlushRepaint();
}

void CTavrelView::FlushRepaint() {
    if (!m_wrapLines) {
        const int overflow = VisibleWidth() - m_scroll.m_clientWidth;
        if (overflow > 0 && m_hBar->isHidden()) {
            // Once shown it stays until the size or the mode changes, so that a long line
            // scrolling out of view doesn't make the page jump by a line each time.
            m_hBar->show();
            ApplyClientSize();
            if (m_scroll.Following()) m_scroll.ScrollToEnd();
            SyncBar();
            m_repaintAll = true;
        }
        const QSignalBlocker blocker(m_hBar);
        const int before = m_hBar->value();
        m_hBar->setRange(0, std::max(overflow, 0));
        m_hBar->setPageStep(std::max(m_scroll.m_clientWidth, 1));
        m_hBar->setSingleStep(fontMetrics().horizontalAdvance(QLatin1Char('0')));
        if (m_hBar->value() != before) m_repaintAll = true;
    }
    const int32_t lineHeight = m_scroll.m_lineHeight;
    const int32_t page = m_scroll.LinesPerPage();
    const int64_t top = m_dropped + m_scroll.m_topLine;
    const auto count = static_cast<int32_t>(m_messages.size());
    const int32_t lines = std::clamp(count - m_scroll.m_topLine, 0, page);
    const QRect area(0, 0, m_scroll.m_clientWidth, page * lineHeight);
    const int64_t shift = top - m_paintedTop;
    if (m_repaintAll || m_wrapLines || m_paintedTop < 0 || shift < 0 || shift >= page) {
        m_lastRepaint = rect();
        repaint();
    } else {
        // The lines that stay move up in the backing store; only those that show a
        // message they didn't show before are painted.
        if (shift > 0) scroll(0, -static_cast<int>(shift) * lineHeight, area);
        const int32_t kept = std::max(m_paintedLines - static_cast<int32_t>(shift), 0);
        m_lastRepaint = QRegion();
        if (lines > kept) {
            m_lastRepaint =
                QRect(0, kept * lineHeight, m_scroll.m_clientWidth, (lines - kept) * lineHeight);
            repaint(m_lastRepaint);
        }
    }
    m_paintedTop = top;
    m_paintedLines = lines;
    m_repaintAll = false;
}

int CTavrelView::VisibleWidth() const { return m_painter.VisibleWidth(PageShown()); }

ListPainter::Page CTavrelView::PageShown() const {
    return {font(), m_messages, m_scroll, m_hBar->value(), m_showDecoded, m_wrapLines};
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
        ScheduleRepaint(true);
    }
}

void CTavrelView::ApplyClientSize() {
    const int barWidth = m_bar->sizeHint().width();
    const int barHeight = m_hBar->isHidden() ? 0 : m_hBar->sizeHint().height();
    const int clientWidth = m_scroll.m_barVisible ? width() - barWidth : width();
    m_bar->setGeometry(width() - barWidth, 0, barWidth, height() - barHeight);
    m_hBar->setGeometry(0, height() - barHeight, clientWidth, barHeight);
    m_scroll.Resize(clientWidth, height() - barHeight);
}

void CTavrelView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (!m_hBar->isHidden() && event->size().width() != event->oldSize().width()) {
        m_hBar->hide();  // the next repaint shows it again when a line is still too wide
        m_hBar->setValue(0);
    }
    ApplyClientSize();
    ScheduleRepaint(true);
}

void CTavrelView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    // The backing store is double-buffered, so clearing first can't flicker; only the
    // part asked for is cleared and drawn.
    const QRect area = event->rect() & QRect(0, 0, m_scroll.m_clientWidth, m_scroll.m_clientHeight);
    // The corner between the two bars belongs to neither.
    if (!m_hBar->isHidden())
        painter.fillRect(
            QRect(m_scroll.m_clientWidth, m_scroll.m_clientHeight, width() - m_scroll.m_clientWidth,
                  height() - m_scroll.m_clientHeight),
            palette().window());
    painter.fillRect(area, Qt::white);
    m_painter.Paint(painter, area, PageShown());
}

// ---- Commands -------------------------------------------------------------

void CTavrelView::OnConnect() {
    if (m_session->ReplayRunning()) {
        // Cut short: it can't go on in the line's mode, which the pages show.
        m_replayTimer->stop();
        m_session->StopReplay();
        m_session->EndCaptureCounts();
    }
    StoreConnectSettings(
        RunConnectPages(ConnectSettingsOf(m_doc), !Engine().ServerOpen(), RunModal, this), m_doc);
    const MonitorEngine::ConnectResult result = m_session->Engine().Connect();
    // A capture played to its end stays shown, on its own clock and counts, until the line
    // is open: a failed Connect must not expire its points by the wall clock.
    if (result.serialOpened) {
        m_session->StopReplay();
        m_session->EndCaptureCounts();
        m_session->NoteConnected();
    }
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
    m_session->Engine().OnDisconnect();
    emit commandStateChanged();
}

void CTavrelView::OnFreezeDisplay() {
    m_displayLive = !m_displayLive;
    emit commandStateChanged();
}

void CTavrelView::OnModbusStats() {
    CModbusStatsDlg dialog(m_app.m_stats, this);
    // Reset restarts the device table too, so that both screens count from one moment.
    dialog.SetCounts([this] { m_session->ResetCounts(); },
                     [this] { return CountsOriginText().toStdString(); });
    RunModal(dialog);
}

QString CTavrelView::CountsOriginText() const {
    const CountsOrigin& origin = m_session->Origin();
    const QString clock =
        QDateTime::fromSecsSinceEpoch(origin.second).toString(QStringLiteral("HH:mm:ss"));
    return QString::fromStdString(::CountsOriginText(origin, clock.toStdString()));
}

void CTavrelView::OnDataTimer() {
    CStaleTimerDlg dialog(this);
    dialog.m_seconds = m_doc.m_staleSeconds;
    if (RunModal(dialog) == QDialog::Accepted) m_doc.m_staleSeconds = dialog.m_seconds;
}

void CTavrelView::OnAnswerTimeout() {
    CAnswerTimeoutDlg dialog(this);
    dialog.m_milliseconds = static_cast<int32_t>(Engine().AnswerTimeout());
    if (RunModal(dialog) != QDialog::Accepted) return;
    m_session->Engine().SetAnswerTimeout(static_cast<uint32_t>(dialog.m_milliseconds));
    QSettings().setValue(QLatin1String(kAnswerTimeoutKey), dialog.m_milliseconds);
}

void CTavrelView::OnData() {
    // Copies made under the point lock; the browser shows them while the
    // engine goes on applying responses and expiring blocks.
    std::vector<std::unique_ptr<PointBlock>> snapshot = m_session->Engine().Snapshot();
    CPointDefinitionDlg dialog(this);
    for (const auto& block : snapshot)
        if (block) dialog.m_points.push_back(block.get());  // a copy that failed is left out
    if (dialog.m_points.empty()) return;
    RunModal(dialog);
    dialog.m_points.clear();
}

bool CTavrelView::CanConnect() const { return !Engine().Connected(); }

bool CTavrelView::CanDisconnect() const { return Engine().Connected(); }

bool CTavrelView::CanShowData() const { return m_session->Engine().HasPoints(); }

bool CTavrelView::CanOpenCapture() const { return !Engine().Connected() && !Replaying(); }

bool CTavrelView::StartRecording(const QString& path, QString& error) {
    StopRecording();
    std::string why;
    if (!m_session->StartRecording(capture::SettingsFor(m_doc, path.toStdString(), {}), why)) {
        error = QString::fromStdString(why);
        return false;
    }
    emit commandStateChanged();
    return true;
}

void CTavrelView::StopRecording() {
    if (!m_session->HasRecorder()) return;
    m_session->StopRecording();
    emit commandStateChanged();
}

bool CTavrelView::Recording() const { return m_session->Recording(); }

capture::RecorderStatus CTavrelView::RecordingStatus() const {
    return m_session->RecordingStatus();
}

bool CTavrelView::OpenCapture(const QString& path, QString& error) {
    if (!CanOpenCapture()) {
        error = QStringLiteral("Disconnect before playing a capture.");
        return false;
    }
    std::string why;
    if (!m_session->OpenReplay(capture::ReplayFiles(path.toStdString()), why)) {
        error = QString::fromStdString(why);
        return false;
    }
    m_session->BeginCaptureCounts(QFileInfo(path).fileName().toStdString());
    m_replayTimer->start();
    emit commandStateChanged();
    return true;
}

void CTavrelView::ReplayBatch() {
    constexpr size_t kBatch = 256;  // frames between two looks at the user
    if (!m_session->HasReplay() || m_session->FeedReplay(INT64_MAX, 0, kBatch) >= 0) return;
    m_replayTimer->stop();
    emit commandStateChanged();
}

QString CTavrelView::FreezeDisplayText() const {
    return m_displayLive ? QStringLiteral("Freeze &Display") : QStringLiteral("Release &Display");
}
