// CPU of the whole window on a live line, as a plant user runs it: connected,
// the list following, the Devices dock open, at the size of a desktop.
//
//   KESTRIX_PORT_DIR=DIR window_cpu CONFIG [SECONDS]
//
// CONFIG and DIR come from linesim play --config-out (run.sh does it all,
// under Xvfb). Connect runs with every page accepted as it stands; after two
// seconds of warm-up the process's CPU time (every thread: the link
// library's readers, the engine, the painting) is read over SECONDS (default
// 20) and printed as % of one core with the frames that came in meanwhile.
#include <sys/resource.h>

#include <QAction>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>

#include "main_frame.h"
#include "modal_seams.h"
#include "tavrel_app.h"
#include "tavrel_view.h"

namespace {

// The event loop proper, sleeping between events: a loop of processEvents calls
// would spin and measure itself.
void Pump(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

uint64_t Frames(const CTavrelApp& app) {
    return uint64_t{app.m_state.m_stats.m_frameCount[0]} + app.m_state.m_stats.m_frameCount[1];
}

}  // namespace

int main(int argc, char** argv) {
    CTavrelApp app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: window_cpu CONFIG [SECONDS]\n");
        return 2;
    }
    const int seconds = args.size() > 2 ? args.at(2).toInt() : 20;
    Hooks().runDialog = [](QDialog& dialog) {
        QTimer::singleShot(0, &dialog, &QDialog::accept);
        return dialog.exec();
    };
    bool failed = false;
    Hooks().message = [&failed](QWidget*, const QString& text, bool, const QString& details) {
        std::fprintf(stderr, "message: %s %s\n", qPrintable(text), qPrintable(details));
        failed = true;
    };
    if (!app.InitInstance({}, args.at(1))) return 1;
    CMainFrame& frame = *app.m_pMainFrame;
    frame.resize(1600, 1000);
    Pump(300);
    frame.Action(ID_CONNECT)->trigger();
    if (failed) return 1;
    frame.Action(ID_VIEW_DEVICES)->setChecked(true);
    Pump(2000);

    const uint64_t framesBefore = Frames(app);
    const double cpuBefore = CpuSeconds();
    QElapsedTimer wall;
    wall.start();
    Pump(seconds * 1000);
    const double cpu = CpuSeconds() - cpuBefore;
    const double elapsed = static_cast<double>(wall.nsecsElapsed()) / 1e9;
    const uint64_t frames = Frames(app) - framesBefore;
    std::printf("%.1f s: %llu frames (%.0f/s), CPU %.2f s = %.1f%% of one core, %.1f us a frame\n",
                elapsed, static_cast<unsigned long long>(frames),
                static_cast<double>(frames) / elapsed, cpu, 100.0 * cpu / elapsed,
                frames != 0 ? 1e6 * cpu / static_cast<double>(frames) : 0.0);
    app.ExitInstance();
    return 0;
}
