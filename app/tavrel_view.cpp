#include "tavrel_view.h"

#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QSocketNotifier>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "AnswerTimeoutDlg.h"
#include "ListLengthDlg.h"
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
static_assert(kListLengthDialogMin == kListLengthMin && kListLengthDialogMax == kListLengthMax);
constexpr const char* kAnswerTimeoutKey = "answerTimeoutMs";

constexpr const char* kListLengthKey = "listLength";
constexpr const char* kListColumnsKey = "listColumns";

// The user's list length; the default when none is kept or it is out of range.
int32_t StoredListLength() {
    bool ok = false;
    const int value = QSettings().value(QLatin1String(kListLengthKey)).toInt(&ok);
    if (!ok || value < kListLengthMin || value > kListLengthMax) return kListLengthMin;
    return value;
}

// Starting widths in characters of the fixed font; the bytes take what is left.
constexpr int kColumnChars[kColumnCount] = {8, 13, 7, 7, 30, 19, 5, 9, 12, 63, 30};
constexpr const char* kColumnTips[kColumnCount] = {
    "The row's number since the program started; a red ! marks a failed check or an exception",
    "Time of day the frame arrived, to the millisecond",
    "Master: a poll from the master's port; Slave: a response from the slaves' port",
    "The device address the frame names",
    "The Modbus function and its code",
    "The first address (0-based) and, in brackets, the point it is (address + 1)",
    "How many points the poll reads or writes",
    "From the poll's arrival to its response's",
    "How the transaction ended, as far as it is known when the frame is seen",
    "The frame's values, exception and what else it says",
    "The frame's bytes as received (an ASCII frame as its text)",
};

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
          doc, app, MonitorSession::Clocks{std::move(now), std::move(tick)})),
      m_rows(StoredListLength()) {
    MonitorEngine& engine = m_session->Engine();
    engine.SetAnswerTimeout(StoredAnswerTimeout());
    if (m_session->WakeFd() >= 0) {
        m_wake = std::make_unique<QSocketNotifier>(m_session->WakeFd(), QSocketNotifier::Read);
        connect(m_wake.get(), &QSocketNotifier::activated, this, &CTavrelView::DeliverPosted);
    }
    engine.SetMessageSink([this](std::unique_ptr<MonitorMessage> message) {
        // Frozen: the engine has counted and applied it; the list never sees it.
        if (!m_displayLive) {
            ++m_unshown;
            return;
        }
        AddMessage(std::move(message));
    });

    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setWhatsThis(QStringLiteral(
        "Captured messages, oldest at the top. Blue rows came from the master, black rows "
        "from the slaves; a red ! marks a failed check or an exception, and a failed check, "
        "an exception or a late answer colours its row. With View > Decoded the list shows "
        "columns (drag a header's edge to size one); without it, each message's time and "
        "bytes. Click, Shift+click and Ctrl+click select rows, Ctrl+C copies them. The list "
        "keeps the last 500 messages unless View > List Length says more. PgUp, PgDn, Home "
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
    connect(m_hBar, &QScrollBar::valueChanged, this, [this](int value) {
        m_header->setOffset(value);
        ScheduleRepaint(true);
    });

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

    BuildHeader();
    BuildFilterBar();
    BuildFindBar();

    const QFontMetrics metrics(font());
    m_scroll.Create(width(), height(), metrics.ascent() + metrics.descent());
    ApplyClientSize();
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
    RowAppended(m_rows.AddMessage(*message, m_doc.m_mode));
}

void CTavrelView::AddMarker(const std::string& text) { RowAppended(m_rows.AddMarker(text)); }

void CTavrelView::RowAppended(int64_t dropped) {
    const bool shown = m_shown.OnAppend(m_rows, m_rows.EndSeq() - 1);
    const int64_t shownDropped = m_shown.Filter().Active() ? m_shown.OnDropFront(m_rows) : dropped;
    if (dropped > 0) m_selection.DropBefore(m_rows.FirstSeq());
    m_dropped += shownDropped;
    m_scroll.AddRows(shown ? 1 : 0, static_cast<int32_t>(shownDropped));
    SyncBar();
    ScheduleRepaint(false);
}

void CTavrelView::AfterDrop() {
    const int64_t shownDropped = m_shown.Filter().Active()
                                     ? m_shown.OnDropFront(m_rows)
                                     : m_scroll.Count() - static_cast<int64_t>(m_rows.Size());
    m_selection.DropBefore(m_rows.FirstSeq());
    m_dropped += shownDropped;
    m_scroll.AddRows(0, static_cast<int32_t>(shownDropped));
    SyncBar();
    ScheduleRepaint(true);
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
    // With a row selected the keys move the selection (Shift: extend it), as in a list;
    // without one they scroll, as they always did.
    const int64_t current = CurrentPosition();
    const int64_t count = m_shown.Count(m_rows);
    if (current >= 0 && count > 0) {
        const bool extend = (event->modifiers() & Qt::ShiftModifier) != 0;
        const int64_t page = std::max(m_scroll.LinesPerPage() - 1, 1);
        int64_t to = -1;
        switch (event->key()) {
            case Qt::Key_Up: to = current - 1; break;
            case Qt::Key_Down: to = current + 1; break;
            case Qt::Key_PageUp: to = current - page; break;
            case Qt::Key_PageDown: to = current + page; break;
            case Qt::Key_Home: to = 0; break;
            case Qt::Key_End: to = count - 1; break;
            case Qt::Key_Escape:
                m_selection.Clear();
                ScheduleRepaint(true);
                event->accept();
                return;
            default: break;
        }
        if (to >= 0 || event->key() == Qt::Key_Up || event->key() == Qt::Key_PageUp) {
            SelectPosition(std::clamp(to, int64_t{0}, count - 1), extend);
            event->accept();
            return;
        }
    }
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
    m_header->setVisible(show);
    m_hBar->hide();  // the next repaint shows it again when the new width wants it
    m_hBar->setValue(0);
    Relayout();
}

void CTavrelView::SetWrapLines(bool wrap) {
    if (m_wrapLines == wrap) return;
    m_wrapLines = wrap;
    if (wrap) m_hBar->setValue(0);
    m_hBar->setVisible(false);
    Relayout();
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
    if (!Wrapping()) {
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
    const int64_t count = m_shown.Count(m_rows);
    const auto lines =
        static_cast<int32_t>(std::clamp<int64_t>(count - m_scroll.m_topLine, 0, page));
    const QRect area(0, m_listTop, m_scroll.m_clientWidth, page * lineHeight);
    const int64_t shift = top - m_paintedTop;
    if (m_repaintAll || Wrapping() || m_paintedTop < 0 || shift < 0 || shift >= page) {
        m_lastRepaint = rect();
        repaint();
    } else {
        // The lines that stay move up in the backing store; only those that show a
        // message they didn't show before are painted.
        if (shift > 0) scroll(0, -static_cast<int>(shift) * lineHeight, area);
        const int32_t kept = std::max(m_paintedLines - static_cast<int32_t>(shift), 0);
        m_lastRepaint = QRegion();
        if (lines > kept) {
            m_lastRepaint = QRect(0, m_listTop + kept * lineHeight, m_scroll.m_clientWidth,
                                  (lines - kept) * lineHeight);
            repaint(m_lastRepaint);
        }
    }
    m_paintedTop = top;
    m_paintedLines = lines;
    m_repaintAll = false;
}

int CTavrelView::VisibleWidth() const { return m_painter.VisibleWidth(PageShown()); }

ListPainter::Page CTavrelView::PageShown() const {
    return {font(),    m_rows,          m_shown,       m_scroll,   m_selection,
            m_columns, m_hBar->value(), m_showDecoded, m_wrapLines};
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
    // Escape in the find field closes the find bar.
    if (watched == m_findEdit && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Escape) {
            CloseFindBar();
            return true;
        }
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
    // From the top: the filter bar, the header, the lines; at the bottom the find bar,
    // with the sideways bar above it.
    int top = 0;
    if (!m_filterBar->isHidden()) {
        const int h = m_filterBar->sizeHint().height();
        m_filterBar->setGeometry(0, 0, width(), h);
        top += h;
    }
    if (!m_header->isHidden()) {
        const int h = m_header->sizeHint().height();
        m_header->setGeometry(0, top, clientWidth, h);
        top += h;
    }
    int bottom = height();
    if (!m_findBar->isHidden()) {
        const int h = m_findBar->sizeHint().height();
        m_findBar->setGeometry(0, bottom - h, width(), h);
        bottom -= h;
    }
    m_listTop = top;
    m_bar->setGeometry(width() - barWidth, top, barWidth, std::max(bottom - barHeight - top, 0));
    m_hBar->setGeometry(0, bottom - barHeight, clientWidth, barHeight);
    m_scroll.Resize(clientWidth, std::max(bottom - barHeight - top, 0));
    UpdateColumns();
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
    // Beside the header, above the upright bar: the window's colour.
    if (m_listTop > 0)
        painter.fillRect(
            QRect(m_scroll.m_clientWidth, 0, width() - m_scroll.m_clientWidth, m_listTop),
            palette().window());
    // The corner between the two bars belongs to neither.
    if (!m_hBar->isHidden())
        painter.fillRect(QRect(m_scroll.m_clientWidth, m_listTop + m_scroll.m_clientHeight,
                               width() - m_scroll.m_clientWidth, m_hBar->height()),
                         palette().window());
    // The backing store is double-buffered, so clearing first can't flicker; only the
    // part asked for is cleared and drawn. The painter counts from the first line.
    painter.translate(0, m_listTop);
    const QRect area = event->rect().translated(0, -m_listTop) &
                       QRect(0, 0, m_scroll.m_clientWidth, m_scroll.m_clientHeight);
    painter.setClipRect(area);
    painter.fillRect(area, Qt::white);
    m_painter.Paint(painter, area, PageShown());
}

// ---- Commands -------------------------------------------------------------

void CTavrelView::OnConnect() {
    if (m_session->ReplayRunning()) {
        // Cut short: it can't go on in the line's mode, which the pages show.
        AddMarker(CaptureEndMarker(m_captureFile.toStdString(), m_session->Replay()->Frames()));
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
        const SerialSettings& serial = m_doc.m_serial;
        AddMarker(
            ConnectedMarker({m_doc.m_masterPortNumber, m_doc.m_slavePortNumber, serial.baudRate,
                             serial.dataBits, serial.parity, serial.stopBits, m_doc.m_mode}));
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
    const bool connected = Engine().Connected();
    m_session->Engine().OnDisconnect();
    if (connected) AddMarker(DisconnectedMarker());
    emit commandStateChanged();
}

void CTavrelView::OnFreezeDisplay() {
    m_displayLive = !m_displayLive;
    // Where the list skipped messages, and how many.
    if (m_displayLive && m_unshown > 0) AddMarker(FrozenMarker(m_unshown));
    m_unshown = 0;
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
    m_captureFile = QFileInfo(path).fileName();
    AddMarker(CaptureStartMarker(m_captureFile.toStdString()));
    m_replayTimer->start();
    emit commandStateChanged();
    return true;
}

void CTavrelView::ReplayBatch() {
    constexpr size_t kBatch = 256;  // frames between two looks at the user
    if (!m_session->HasReplay() || m_session->FeedReplay(INT64_MAX, 0, kBatch) >= 0) return;
    m_replayTimer->stop();
    AddMarker(CaptureEndMarker(m_captureFile.toStdString(), m_session->Replay()->Frames()));
    emit commandStateChanged();
}

QString CTavrelView::FreezeDisplayText() const {
    return m_displayLive ? QStringLiteral("Freeze &Display") : QStringLiteral("Release &Display");
}

// ---- Columns, filter and find bars ------------------------------------------

void CTavrelView::BuildHeader() {
    auto* model = new QStandardItemModel(0, static_cast<int>(kColumnCount), this);
    for (size_t c = 0; c < kColumnCount; ++c) {
        auto* item = new QStandardItem(
            QString::fromUtf8(ColumnTitle(static_cast<Column>(c)).data(),
                              static_cast<qsizetype>(ColumnTitle(static_cast<Column>(c)).size())));
        item->setToolTip(QString::fromLatin1(kColumnTips[c]));
        model->setHorizontalHeaderItem(static_cast<int>(c), item);
    }
    m_header = new QHeaderView(Qt::Horizontal, this);
    m_header->setObjectName(QStringLiteral("listHeader"));
    m_header->setModel(model);
    m_header->setSectionsMovable(false);
    m_header->setSectionsClickable(false);
    m_header->setSectionResizeMode(QHeaderView::Interactive);
    m_header->setStretchLastSection(true);
    m_header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    const int charWidth = fontMetrics().horizontalAdvance(QLatin1Char('0'));
    m_header->setMinimumSectionSize(2 * charWidth);
    for (size_t c = 0; c < kColumnCount; ++c)
        m_header->resizeSection(static_cast<int>(c), kColumnChars[c] * charWidth + 8);
    // The widths the user gave the columns, kept per user.
    const QByteArray state = QSettings().value(QLatin1String(kListColumnsKey)).toByteArray();
    if (!state.isEmpty()) m_header->restoreState(state);
    connect(m_header, &QHeaderView::sectionResized, this, [this] {
        QSettings().setValue(QLatin1String(kListColumnsKey), m_header->saveState());
        UpdateColumns();
        ScheduleRepaint(true);
    });
    m_header->setVisible(m_showDecoded);
}

void CTavrelView::UpdateColumns() {
    for (size_t c = 0; c < kColumnCount; ++c) {
        m_columns.x[c] = m_header->sectionPosition(static_cast<int>(c));
        m_columns.width[c] = m_header->sectionSize(static_cast<int>(c));
    }
}

void CTavrelView::BuildFilterBar() {
    m_filterBar = new QWidget(this);
    m_filterBar->setObjectName(QStringLiteral("filterBar"));
    m_filterBar->setAutoFillBackground(true);
    auto* layout = new QHBoxLayout(m_filterBar);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->addWidget(new QLabel(QStringLiteral("Show only:"), m_filterBar));
    m_filterDevice = new QSpinBox(m_filterBar);
    m_filterDevice->setRange(0, 247);
    m_filterDevice->setSpecialValueText(QStringLiteral("All devices"));
    m_filterDevice->setPrefix(QStringLiteral("Device "));
    m_filterDevice->setToolTip(QStringLiteral("Rows of one device (or a click on it in Devices)"));
    layout->addWidget(m_filterDevice);
    m_filterFunction = new QComboBox(m_filterBar);
    m_filterFunction->addItem(QStringLiteral("All functions"), -1);
    for (int code = 1; code < 128; ++code) {
        const std::string_view name = FunctionName(static_cast<uint8_t>(code));
        if (!name.empty())
            m_filterFunction->addItem(
                QStringLiteral("%1 (%2)")
                    .arg(QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())))
                    .arg(code),
                code);
    }
    layout->addWidget(m_filterFunction);
    m_filterSide = new QComboBox(m_filterBar);
    m_filterSide->addItems({QStringLiteral("Both sides"), QStringLiteral("Master (polls)"),
                            QStringLiteral("Slave (responses)")});
    layout->addWidget(m_filterSide);
    m_filterOutcome = new QComboBox(m_filterBar);
    m_filterOutcome->addItems({QStringLiteral("Any outcome"), QStringLiteral("Faults"),
                               QStringLiteral("Answered"), QStringLiteral("Exception"),
                               QStringLiteral("No answer"), QStringLiteral("Check error")});
    m_filterOutcome->setToolTip(
        QStringLiteral("Faults: failed checks, exceptions, malformed frames and late answers"));
    layout->addWidget(m_filterOutcome);
    auto* clear = new QPushButton(QStringLiteral("Show All"), m_filterBar);
    layout->addWidget(clear);
    layout->addStretch(1);
    connect(m_filterDevice, &QSpinBox::valueChanged, this, &CTavrelView::ApplyFilterBar);
    for (QComboBox* box : {m_filterFunction, m_filterSide, m_filterOutcome})
        connect(box, &QComboBox::currentIndexChanged, this, &CTavrelView::ApplyFilterBar);
    connect(clear, &QPushButton::clicked, this, [this] { SetFilter(RowFilter{}); });
    m_filterBar->hide();
}

void CTavrelView::BuildFindBar() {
    m_findBar = new QWidget(this);
    m_findBar->setObjectName(QStringLiteral("findBar"));
    m_findBar->setAutoFillBackground(true);
    auto* layout = new QHBoxLayout(m_findBar);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->addWidget(new QLabel(QStringLiteral("Find:"), m_findBar));
    m_findEdit = new QLineEdit(m_findBar);
    m_findEdit->setPlaceholderText(QStringLiteral("text in any column"));
    m_findEdit->setMinimumWidth(30 * fontMetrics().horizontalAdvance(QLatin1Char('0')));
    layout->addWidget(m_findEdit);
    auto* next = new QPushButton(QStringLiteral("Next (F3)"), m_findBar);
    auto* previous = new QPushButton(QStringLiteral("Previous"), m_findBar);
    auto* close = new QToolButton(m_findBar);
    close->setText(QStringLiteral("×"));
    close->setToolTip(QStringLiteral("Close the find bar (Esc)"));
    m_findStatus = new QLabel(m_findBar);
    layout->addWidget(next);
    layout->addWidget(previous);
    layout->addWidget(m_findStatus, 1);
    layout->addWidget(close);
    connect(m_findEdit, &QLineEdit::returnPressed, this, [this] { FindNext(true); });
    // Other text is another find.
    connect(m_findEdit, &QLineEdit::textEdited, this, [this] { CancelFind(); });
    m_findTimer = new QTimer(this);
    m_findTimer->setSingleShot(true);
    m_findTimer->setInterval(0);
    connect(m_findTimer, &QTimer::timeout, this, [this] { ContinueFind(); });
    connect(next, &QPushButton::clicked, this, [this] { FindNext(true); });
    connect(previous, &QPushButton::clicked, this, [this] { FindNext(false); });
    connect(close, &QToolButton::clicked, this, &CTavrelView::CloseFindBar);
    m_findEdit->installEventFilter(this);
    m_findBar->hide();
}

void CTavrelView::CloseFindBar() {
    CancelFind();
    m_findBar->hide();
    ApplyClientSize();
    SyncBar();
    ScheduleRepaint(true);
    setFocus();
}

// The list's height changed (a bar or the header came or went): its lines
// again, the newest still at the bottom while following.
void CTavrelView::Relayout() {
    ApplyClientSize();
    if (m_scroll.Following()) m_scroll.ScrollToEnd();
    SyncBar();
    ScheduleRepaint(true);
}

void CTavrelView::ShowFilterBar(bool show) {
    if (show == FilterBarShown()) return;
    m_filterBar->setVisible(show);
    Relayout();
    emit commandStateChanged();
}

bool CTavrelView::FilterBarShown() const { return !m_filterBar->isHidden(); }

void CTavrelView::ApplyFilterBar() {
    RowFilter filter;
    if (m_filterDevice->value() > 0) filter.device = static_cast<uint8_t>(m_filterDevice->value());
    const int function = m_filterFunction->currentData().toInt();
    if (function > 0) filter.function = static_cast<uint8_t>(function);
    if (m_filterSide->currentIndex() == 1) filter.side = FrameSide::Master;
    if (m_filterSide->currentIndex() == 2) filter.side = FrameSide::Slave;
    filter.outcome = static_cast<RowFilter::Outcome>(std::max(m_filterOutcome->currentIndex(), 0));
    SetFilter(filter);
}

void CTavrelView::SetFilter(const RowFilter& filter) {
    // The bar shows the filter in force, whoever set it.
    {
        const QSignalBlocker b1(m_filterDevice), b2(m_filterFunction), b3(m_filterSide),
            b4(m_filterOutcome);
        m_filterDevice->setValue(filter.device ? *filter.device : 0);
        const int function = m_filterFunction->findData(filter.function ? *filter.function : -1);
        m_filterFunction->setCurrentIndex(std::max(function, 0));
        m_filterSide->setCurrentIndex(!filter.side ? 0 : *filter.side == FrameSide::Master ? 1 : 2);
        m_filterOutcome->setCurrentIndex(static_cast<int>(filter.outcome));
    }
    if (filter == m_shown.Filter()) return;
    CancelFind();  // it counted the rows the old filter showed
    // The row on the first line (or the selected one) stays in view where it can.
    const int64_t current = m_selection.Current();
    const int64_t topSeq = m_scroll.m_topLine < m_shown.Count(m_rows)
                               ? m_shown.SeqAt(m_rows, m_scroll.m_topLine)
                               : m_rows.EndSeq();
    m_shown.SetFilter(m_rows, filter);
    const auto count = static_cast<int32_t>(m_shown.Count(m_rows));
    if (!m_scroll.Following())
        m_scroll.m_topLine = static_cast<int32_t>(m_shown.PositionOf(m_rows, topSeq));
    m_scroll.SetCount(count);
    m_paintedTop = -1;
    if (current >= 0 && m_rows.Holds(current) && filter.Matches(m_rows.At(current)))
        EnsureVisible(m_shown.PositionOf(m_rows, current));
    SyncBar();
    ScheduleRepaint(true);
    emit commandStateChanged();
}

void CTavrelView::FilterByDevice(uint8_t device) {
    RowFilter filter = m_shown.Filter();
    filter.device = device;
    ShowFilterBar(true);
    SetFilter(filter);
}

void CTavrelView::OnFind() {
    if (m_findBar->isHidden()) {
        m_findBar->show();
        Relayout();
    }
    m_findEdit->setFocus();
    m_findEdit->selectAll();
}

void CTavrelView::SetFindText(const QString& text) { m_findEdit->setText(text); }

bool CTavrelView::FindNext(bool forward) {
    if (m_findEdit->text().isEmpty()) {
        OnFind();
        return false;
    }
    return Find(forward);
}

bool CTavrelView::Find(bool forward) {
    CancelFind();
    const int64_t current = CurrentPosition();
    const int64_t from =
        current >= 0 ? current : (forward ? int64_t{m_scroll.m_topLine} - 1 : m_scroll.m_topLine);
    m_search.emplace(m_rows, m_shown, from, m_findEdit->text().toStdString(), forward);
    return ContinueFind();
}

bool CTavrelView::ContinueFind() {
    if (!m_search) return false;
    const std::optional<int64_t> found = m_search->Step(m_rows, m_shown, m_findStep);
    if (!m_search->Done()) {
        m_findStatus->setText(QStringLiteral("Searching... %1%").arg(m_search->Percent()));
        m_findTimer->start();
        return false;
    }
    m_search.reset();
    m_findStatus->setText(found ? QString() : QStringLiteral("Not found"));
    if (!found) return false;
    SelectPosition(*found, false);
    return true;
}

void CTavrelView::CancelFind() {
    if (!m_search) return;
    m_search.reset();
    m_findTimer->stop();
    m_findStatus->clear();
}

bool CTavrelView::NextError() {
    const int64_t current = CurrentPosition();
    const std::optional<int64_t> found =
        FindError(m_rows, m_shown, current >= 0 ? current : int64_t{m_scroll.m_topLine} - 1);
    if (!found) {
        emit notice(QStringLiteral("No bad frame or exception in the list"));
        return false;
    }
    SelectPosition(*found, false);
    return true;
}

// ---- Selection, copy, export ------------------------------------------------

int64_t CTavrelView::PositionAt(QPoint point) const {
    const int32_t lineHeight = m_scroll.m_lineHeight;
    const int y = point.y() - m_listTop;
    if (lineHeight <= 0 || y < 0 || y >= m_scroll.m_clientHeight ||
        point.x() >= m_scroll.m_clientWidth || Wrapping())
        return -1;
    const int32_t line = y / lineHeight;
    if (line >= m_scroll.LinesPerPage()) return -1;
    const int64_t position = int64_t{m_scroll.m_topLine} + line;
    return position < m_shown.Count(m_rows) ? position : -1;
}

int64_t CTavrelView::CurrentPosition() const {
    const int64_t current = m_selection.Current();
    if (current < 0 || !m_rows.Holds(current)) return -1;
    if (m_shown.Filter().Active() && !m_shown.Filter().Matches(m_rows.At(current))) return -1;
    return m_shown.PositionOf(m_rows, current);
}

void CTavrelView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    const int64_t position = PositionAt(event->position().toPoint());
    if (event->button() != Qt::LeftButton) {
        // A right click on a row outside the selection selects it for the menu.
        if (position >= 0 && !m_selection.Contains(m_shown.SeqAt(m_rows, position)))
            SelectPosition(position, false);
        return;
    }
    if (position < 0) {
        QWidget::mousePressEvent(event);
        return;
    }
    const int64_t seq = m_shown.SeqAt(m_rows, position);
    if ((event->modifiers() & Qt::ShiftModifier) != 0)
        m_selection.ShiftClick(seq);
    else if ((event->modifiers() & Qt::ControlModifier) != 0)
        m_selection.CtrlClick(seq);
    else
        m_selection.Click(seq);
    ScheduleRepaint(true);
    event->accept();
}

void CTavrelView::mouseMoveEvent(QMouseEvent* event) {
    // Dragging with the button held extends the selection over the rows passed.
    if ((event->buttons() & Qt::LeftButton) == 0) return;
    const int64_t position = PositionAt(event->position().toPoint());
    if (position < 0) return;
    const int64_t seq = m_shown.SeqAt(m_rows, position);
    if (seq == m_selection.Current()) return;
    m_selection.ShiftClick(seq);
    ScheduleRepaint(true);
}

void CTavrelView::SelectPosition(int64_t position, bool extend) {
    const int64_t seq = m_shown.SeqAt(m_rows, position);
    if (extend)
        m_selection.ShiftClick(seq);
    else
        m_selection.Click(seq);
    EnsureVisible(position);
    ScheduleRepaint(true);
}

void CTavrelView::EnsureVisible(int64_t position) {
    const int32_t page = std::max(m_scroll.LinesPerPage(), 1);
    const bool following = m_scroll.Following();
    int64_t top = m_scroll.m_topLine;
    if (position < top) top = position;
    if (position >= top + page) top = position - page + 1;
    if (top == m_scroll.m_topLine) return;
    m_scroll.m_topLine = static_cast<int32_t>(top);
    // The last row on the last line follows again, as a scroll there does.
    m_scroll.Scroll(ScrollModel::Code::Other);
    SyncBar();
    ScheduleRepaint(true);
    if (following != m_scroll.Following()) emit commandStateChanged();
}

void CTavrelView::SelectAll() {
    const int64_t count = m_shown.Count(m_rows);
    if (count == 0) return;
    m_selection.Click(m_shown.SeqAt(m_rows, 0));
    m_selection.ShiftClick(m_shown.SeqAt(m_rows, count - 1));
    ScheduleRepaint(true);
}

template <typename Text>
QString CTavrelView::SelectedLines(Text text) const {
    std::string out;
    const int64_t count = m_shown.Count(m_rows);
    for (const auto& [first, last] : m_selection.Ranges()) {
        for (int64_t at = m_shown.PositionOf(m_rows, first); at < count; ++at) {
            const int64_t seq = m_shown.SeqAt(m_rows, at);
            if (seq > last) break;
            out += text(seq);
            out += '\n';
        }
    }
    return QString::fromStdString(out);
}

QString CTavrelView::SelectedText() const {
    if (!m_showDecoded)
        return SelectedLines([this](int64_t seq) { return m_rows.FormatLine(m_rows.At(seq)); });
    return SelectedLines([this](int64_t seq) { return RowCopyLine(RowColumns(m_rows, seq)); });
}

QString CTavrelView::SelectedBytesHex() const {
    return SelectedLines([this](int64_t seq) {
        const ListRow& row = m_rows.At(seq);
        return row.IsMarker() ? std::string() : BytesText(m_rows.BytesOf(row), false);
    });
}

QString CTavrelView::SelectedDecodedText() const {
    return SelectedLines([this](int64_t seq) {
        const ListRow& row = m_rows.At(seq);
        return row.IsMarker() ? m_rows.BytesOf(row) : DecodedText(m_rows.Decode(row));
    });
}

void CTavrelView::CopySelection() const {
    if (m_selection.Empty()) return;
    QGuiApplication::clipboard()->setText(SelectedText());
}

void CTavrelView::contextMenuEvent(QContextMenuEvent* event) {
    const int64_t position = PositionAt(event->pos());
    if (position >= 0 && !m_selection.Contains(m_shown.SeqAt(m_rows, position)))
        SelectPosition(position, false);
    QMenu menu(this);
    const bool any = !m_selection.Empty();
    menu.addAction(QStringLiteral("&Copy"), this, &CTavrelView::CopySelection)->setEnabled(any);
    menu.addAction(QStringLiteral("Copy &Bytes as Hex"), this,
                   [this] { QGuiApplication::clipboard()->setText(SelectedBytesHex()); })
        ->setEnabled(any);
    menu.addAction(QStringLiteral("Copy &Decoded Text"), this,
                   [this] { QGuiApplication::clipboard()->setText(SelectedDecodedText()); })
        ->setEnabled(any);
    if (position >= 0) {
        const ListRow& row = m_rows.At(m_shown.SeqAt(m_rows, position));
        if (!row.IsMarker()) {
            menu.addSeparator();
            const uint8_t device = row.device;
            const uint8_t function = row.function;
            menu.addAction(QStringLiteral("Show Only Device %1").arg(device), this,
                           [this, device] { FilterByDevice(device); });
            menu.addAction(QStringLiteral("Show Only Function %1").arg(function), this,
                           [this, function] {
                               RowFilter filter = m_shown.Filter();
                               filter.function = function;
                               ShowFilterBar(true);
                               SetFilter(filter);
                           });
        }
    }
    if (m_shown.Filter().Active())
        menu.addAction(QStringLiteral("Show &All"), this, [this] { SetFilter(RowFilter{}); });
    menu.exec(event->globalPos());
}

bool CTavrelView::ExportList(const QString& path, QString& error) const {
    std::ofstream out(path.toStdString(), std::ios::binary | std::ios::trunc);
    if (!out) {
        error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (!WriteCsv(out, m_rows, m_shown)) {
        error = QStringLiteral("%1: the file could not be written").arg(path);
        return false;
    }
    return true;
}

void CTavrelView::OnExportList() {
    const QString path = Hooks().exportFileName(this);
    if (path.isEmpty()) return;
    QString error;
    if (!ExportList(path, error))
        ShowMessage(this, QStringLiteral("Cannot export the list."), false, error);
}

void CTavrelView::OnListLength() {
    CListLengthDlg dialog(this);
    dialog.m_messages = ListLength();
    if (RunModal(dialog) != QDialog::Accepted) return;
    SetListLength(dialog.m_messages);
    QSettings().setValue(QLatin1String(kListLengthKey), dialog.m_messages);
}

void CTavrelView::SetListLength(int32_t messages) {
    if (m_rows.SetLimit(std::clamp(messages, kListLengthMin, kListLengthMax)) > 0) AfterDrop();
}
