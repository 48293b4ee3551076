// The message list at a day's length, on the offscreen platform.
//
//   list_bench rss N       RSS of the window with N messages in its list (half polls of ten
//                          registers, half their answers), above the empty window's
//   list_bench old-rss N   the same N messages kept as the list kept them before, one
//                          MonitorMessage (frame block and decoded fields) per row
//   list_bench scroll N    with N messages, following: the time of Home (scroll to the
//                          top) and its repaint, of End and its repaint, of a filter on one
//                          device over all N rows and back, and of a find that has to look
//                          at every row
//
// Run each in a process of its own: freed memory isn't given back to the system, so one
// run's figure would carry into the next.
#include <unistd.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <string>

#include "engine_core/frames.h"
#include "frame_decode.h"
#include "monitor_message.h"
#include "support/frame_block.h"
#include "tavrel_app.h"
#include "tavrel_view.h"

namespace {

using testframes::Rtu;

// Resident set size in MB, from /proc/self/statm.
double RssMb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// Message i of the line, decoded as the engine decodes it.
class Line {
public:
    explicit Line(const TimeBase& base) : m_base(base) {}

    std::unique_ptr<MonitorMessage> Next(int64_t i) {
        const bool master = i % 2 == 0;
        const auto device = static_cast<uint8_t>(1 + (i / 2) % 8);
        std::vector<uint8_t> bytes;
        if (master) {
            bytes = Rtu({device, 0x03, 0x00, 0x64, 0x00, 0x0A});
        } else {
            bytes = {device, 0x03, 20};
            for (int k = 0; k < 10; ++k) {
                bytes.push_back(static_cast<uint8_t>(k));
                bytes.push_back(static_cast<uint8_t>(i + k));
            }
            bytes = Rtu(bytes);
        }
        m_tick += master ? 40 : 15;
        auto message = std::make_unique<MonitorMessage>();
        message->Attach(0, AdoptFrame(tsupport::FrameBlockOf(bytes, m_tick)), m_base);
        message->m_fromMaster = master;
        message->m_decoded = DecodeFrame(message->m_bytes, bytes.size(), MODE_RTU,
                                         master ? FrameSide::Master : FrameSide::Slave,
                                         master ? nullptr : &m_poll, m_tick, 1000);
        message->m_decoded.checkOk = true;
        const DecodedFrame& f = message->m_decoded;
        m_poll = master ? PendingPoll{true, f.device, f.function, f.address, f.quantity, m_tick}
                        : PendingPoll{};
        return message;
    }

private:
    TimeBase m_base;
    PendingPoll m_poll;
    uint32_t m_tick = 1000;
};

double Ms(const QElapsedTimer& timer) { return static_cast<double>(timer.nsecsElapsed()) / 1e6; }

void Key(CTavrelView& view, Qt::Key key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &press);
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QTemporaryDir settings;
    setenv("XDG_CONFIG_HOME", settings.path().toLocal8Bit().constData(), 1);
    CTavrelApp app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: list_bench rss|old-rss|scroll N\n");
        return 2;
    }
    const std::string mode = argv[1];
    const int64_t count = std::atoll(argv[2]);
    AppState& state = app.m_state;
    CTavrelDoc doc(state, settings.filePath(QStringLiteral("tavrel.cfg")).toStdString());
    doc.m_mode = MODE_RTU;
    CTavrelView view(doc, state);
    view.resize(1600, 900);
    view.show();
    view.SetListLength(kListLengthMax);
    QCoreApplication::processEvents();
    view.PaintNow();
    Line line(state.m_timeBase);
    const double before = RssMb();

    if (mode == "old-rss") {
        std::deque<std::unique_ptr<MonitorMessage>> old;
        for (int64_t i = 0; i < count; ++i) old.push_back(line.Next(i));
        const double after = RssMb();
        std::printf("old storage, %lld messages: %.1f MB (%.0f bytes a message)\n",
                    static_cast<long long>(count), after - before,
                    (after - before) * 1e6 / static_cast<double>(count));
        return 0;
    }
    QElapsedTimer fill;
    fill.start();
    for (int64_t i = 0; i < count; ++i) view.AddMessage(line.Next(i));
    const double fillMs = Ms(fill);
    view.PaintNow();
    const double after = RssMb();
    if (mode == "rss") {
        std::printf(
            "list, %lld messages: %.1f MB (%.0f bytes a message; the rows %.1f MB); filled "
            "in %.0f ms\n",
            static_cast<long long>(view.Rows().MessageCount()), after - before,
            (after - before) * 1e6 / static_cast<double>(count),
            static_cast<double>(view.Rows().Footprint()) / 1e6, fillMs);
        return 0;
    }
    QElapsedTimer timer;
    timer.start();
    Key(view, Qt::Key_Home);
    view.PaintNow();
    const double home = Ms(timer);
    timer.restart();
    Key(view, Qt::Key_End);
    view.PaintNow();
    const double end = Ms(timer);
    timer.restart();
    RowFilter device;
    device.device = 3;
    view.SetFilter(device);
    view.PaintNow();
    const double filter = Ms(timer);
    timer.restart();
    view.SetFilter(RowFilter{});
    view.PaintNow();
    const double unfilter = Ms(timer);
    timer.restart();
    view.SetFindText(QStringLiteral("no such text"));
    bool found = view.FindNext();
    // The longest the window waits for a step of the find, between events.
    double longestStep = Ms(timer);
    while (view.Searching()) {
        QElapsedTimer step;
        step.start();
        QCoreApplication::processEvents();
        longestStep = std::max(longestStep, Ms(step));
    }
    found = found || view.Selection().Current() >= 0;
    const double find = Ms(timer);
    std::printf(
        "%lld messages: Home and repaint %.2f ms, End and repaint %.2f ms, filter on a device "
        "%.0f ms, filter off %.0f ms, a find through every row %.0f ms (in steps of at most "
        "%.0f ms)%s\n",
        static_cast<long long>(view.Rows().MessageCount()), home, end, filter, unfilter, find,
        longestStep, found ? " (found?)" : "");
    return 0;
}
