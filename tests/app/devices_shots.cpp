// A screenshot of the Devices view for a look by eye (not a test):
//   devices_shots OUTDIR
// Plays a scripted line of four devices into the window (quick and slow
// answers, exceptions, missed polls, a bad check), opens View > Devices with
// the slow device selected and saves the window as OUTDIR/devices.png.
// With PROFILE (devices_shots OUTDIR PROFILE) the dock names them from it.
#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QGraphicsView>
#include <cstdio>

#include "devices_view.h"
#include "engine_core/frames.h"
#include "main_frame.h"
#include "modal_seams.h"
#include "tavrel_app.h"
#include "tavrel_view.h"

namespace {

using testframes::Bytes;
using testframes::ReadPoll;
using testframes::RegisterResponse;
using testframes::Rtu;

void Pump(int milliseconds) {
    QDeadlineTimer deadline(milliseconds);
    while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// A fixed sequence, so that every run shows the same picture.
uint32_t Next(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

}  // namespace

int main(int argc, char** argv) {
    CTavrelApp app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: devices_shots OUTDIR\n");
        return 2;
    }
    const QString out = args.at(1);
    Hooks().message = [](QWidget*, const QString& text, bool, const QString&) {
        std::fprintf(stderr, "message: %s\n", qPrintable(text));
    };
    if (!app.InitInstance(QDir(out).filePath(QStringLiteral("tavrel.cfg")).toStdString())) return 1;
    CMainFrame& frame = *app.m_pMainFrame;
    frame.resize(1280, 760);
    frame.Action(ID_VIEW_DEVICES)->trigger();
    frame.resizeDocks({frame.Devices()}, {820}, Qt::Horizontal);
    if (args.size() > 2 && !frame.LoadProfile(args.at(2))) return 1;

    KxWindow* window = frame.View()->Window();
    const auto post = [window](uint32_t message, const Bytes& bytes, uint32_t tick) {
        window->post(window, message, 0, testframes::Block(bytes, tick));
    };
    uint32_t state = 14;
    uint32_t tick = KxTickCount() - 3'000'000;
    uint16_t value = 100;
    for (int i = 0; i < 2400; ++i) {
        const uint8_t device = static_cast<uint8_t>(i % 4 == 3 ? 17 : i % 4 + 1);
        post(WM_MASTER_FRAME, Rtu(ReadPoll(device, 3, static_cast<uint16_t>(device * 10), 4)),
             tick);
        const uint32_t roll = Next(state) % 1000;
        // Device 1 answers in about 20 ms with a tail, 2 slowly, 3 refuses
        // now and then, 17 misses polls and once answers with a bad check.
        uint32_t ms = 12 + Next(state) % 10 + (roll < 80 ? Next(state) % 60 : 0);
        if (device == 2) ms = 60 + Next(state) % 90 + (roll < 100 ? Next(state) % 200 : 0);
        if (device == 3) ms = 25 + Next(state) % 15;
        if (device == 17) ms = 35 + Next(state) % 25;
        if (device == 3 && roll < 60) {
            post(WM_SLAVE_FRAME, Rtu({3, 0x83, static_cast<uint8_t>(roll < 20 ? 2 : 4)}),
                 tick + ms);
        } else if (device == 17 && roll < 150) {
            // no answer: the next poll ends it
        } else {
            ++value;
            Bytes answer = Rtu(RegisterResponse(
                device, 3,
                {value, static_cast<uint16_t>(device * 1000), 0xBEEF, static_cast<uint16_t>(i)}));
            if (device == 17 && roll > 995) answer.back() ^= 0x5A;
            post(WM_SLAVE_FRAME, answer, tick + ms);
        }
        tick += ms + 15;
    }
    // Device 9 answers once, then stops: offline, its row grey.
    post(WM_MASTER_FRAME, Rtu(ReadPoll(9, 3, 0, 1)), tick);
    post(WM_SLAVE_FRAME, Rtu(RegisterResponse(9, 3, {1})), tick + 20);
    for (int i = 1; i <= 4; ++i) post(WM_MASTER_FRAME, Rtu(ReadPoll(9, 3, 0, 1)), tick + i * 1000u);
    tick += 5000;
    Pump(1500);
    frame.Devices()->SelectDevice(2);
    frame.Devices()->Refresh();
    Pump(500);
    frame.grab().save(QDir(out).filePath(QStringLiteral("devices.png")));
    std::printf("devices: %d\n", frame.Devices()->DeviceModel().rowCount());

    // What the dock costs on a live line: a new answer of the selected device
    // before each refresh (its row, plot and points change), Qt painting what
    // changed; less the same line with the dock closed.
    CDevicesView& dock = *frame.Devices();
    const auto round = [&](int i, bool refresh) {
        post(WM_MASTER_FRAME, Rtu(ReadPoll(2, 3, 20, 4)), tick);
        post(WM_SLAVE_FRAME, Rtu(RegisterResponse(2, 3, {1, 2, 3, static_cast<uint16_t>(i)})),
             tick + 60 + static_cast<uint32_t>(i % 120));
        tick += 300;
        QCoreApplication::processEvents();
        if (refresh) dock.Refresh();
        QCoreApplication::processEvents();
    };
    const auto measure = [&](bool refresh) {
        constexpr int kRounds = 800;
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < kRounds; ++i) round(i, refresh);
        return static_cast<double>(timer.nsecsElapsed()) / kRounds / 1000.0;
    };
    dock.SelectDevice(2);
    const double open = measure(true);
    dock.hide();
    Pump(100);
    const double closed = measure(false);
    std::printf(
        "a round: %.0f us with the dock, %.0f us without: %.0f us a refresh, %.2f%% of a "
        "core at one refresh per %d ms\n",
        open, closed, open - closed, (open - closed) / 10.0 / CDevicesView::kRefreshMs,
        CDevicesView::kRefreshMs);
    app.ExitInstance();
    return 0;
}
