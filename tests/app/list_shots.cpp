// Screenshots of the message list for a look by eye (not a test):
//   list_shots OUTDIR
// Plays a scripted line of four devices into a 1600x1000 window (answers with ten
// registers, exceptions, a missed poll, a bad check, an ASCII stretch, a freeze) and saves
// the list with its columns and markers (list.png), a selection (list-selection.png), the
// filter bar on one device with the find bar (list-filter.png) and the find bar on a match
// (list-find.png), and with View > Decoded off (list-plain.png).
#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QHeaderView>
#include <QMouseEvent>
#include <QScrollBar>
#include <cstdio>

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

void Click(CTavrelView& view, int line, Qt::KeyboardModifiers modifiers) {
    const int lineHeight = view.Scroll().m_lineHeight;
    const int top = view.Header()->isVisible() ? view.Header()->geometry().bottom() + 1 : 0;
    const QPointF at(200, top + line * lineHeight + lineHeight / 2);
    QMouseEvent press(QEvent::MouseButtonPress, at, view.mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, modifiers);
    QCoreApplication::sendEvent(&view, &press);
}

}  // namespace

int main(int argc, char** argv) {
    CTavrelApp app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: list_shots OUTDIR\n");
        return 2;
    }
    const QDir out(args.at(1));
    Hooks().message = [](QWidget*, const QString& text, bool, const QString&) {
        std::fprintf(stderr, "message: %s\n", qPrintable(text));
    };
    if (!app.InitInstance(out.filePath(QStringLiteral("tavrel.cfg")).toStdString())) return 1;
    CMainFrame& frame = *app.m_pMainFrame;
    frame.resize(1600, 1000);
    CTavrelView& view = *frame.View();
    CTavrelDoc& doc = *app.m_doc;
    doc.m_serial.baudRate = 19200;
    doc.m_serial.parity = 2;
    doc.m_serial.stopBits = 0;

    KxWindow* window = view.Window();
    const auto post = [window](uint32_t message, const Bytes& bytes, uint32_t tick) {
        window->post(window, message, 0, testframes::Block(bytes, tick));
    };
    view.AddMarker(ConnectedMarker({1, 2, 19200, 8, 2, 0, MODE_RTU}));
    uint32_t tick = KxTickCount() - 600'000;
    uint16_t value = 1160;
    for (int i = 0; i < 90; ++i) {
        const uint8_t device = static_cast<uint8_t>(i % 4 == 3 ? 17 : i % 4 + 1);
        post(WM_MASTER_FRAME, Rtu(ReadPoll(device, 3, static_cast<uint16_t>(device * 100), 10)),
             tick);
        const uint32_t ms = 14 + static_cast<uint32_t>((i * 7) % 23);
        if (i == 31 && i % 4 == 3) {
            // missed: the next poll ends it
        } else if (device == 3 && i % 5 == 2) {
            post(WM_SLAVE_FRAME, Rtu({3, 0x83, 0x02}), tick + ms);
        } else {
            std::vector<uint16_t> values;
            for (uint16_t k = 0; k < 10; ++k)
                values.push_back(static_cast<uint16_t>(value + k * 31));
            ++value;
            Bytes answer = Rtu(RegisterResponse(device, 3, values));
            if (i == 58) answer.back() ^= 0x5A;
            post(WM_SLAVE_FRAME, answer, tick + ms);
        }
        tick += ms + 60;
        if (i == 70) {
            Pump(300);
            view.OnFreezeDisplay();
        }
        if (i == 76) {
            Pump(300);
            view.OnFreezeDisplay();
        }
    }
    Pump(800);
    view.AddMarker(DisconnectedMarker());
    Pump(300);
    frame.UpdateCommands();
    frame.grab().save(out.filePath(QStringLiteral("list.png")));

    view.FollowNewest();
    Click(view, 8, Qt::NoModifier);
    Click(view, 11, Qt::ShiftModifier);
    Click(view, 14, Qt::ControlModifier);
    Pump(300);
    frame.grab().save(out.filePath(QStringLiteral("list-selection.png")));
    std::printf("copied:\n%s", qPrintable(view.SelectedText()));

    frame.Action(ID_VIEW_FILTER_BAR)->trigger();
    view.FilterByDevice(3);
    view.OnFind();
    view.SetFindText(QStringLiteral("check failed"));
    view.FindNext();
    Pump(300);
    frame.UpdateCommands();
    frame.grab().save(out.filePath(QStringLiteral("list-filter.png")));

    view.SetFilter(RowFilter{});
    frame.Action(ID_VIEW_FILTER_BAR)->trigger();
    view.OnFind();
    view.SetFindText(QStringLiteral("illegal data"));
    view.FindNext(false);
    Pump(300);
    frame.grab().save(out.filePath(QStringLiteral("list-find.png")));

    // A find under way, caught between two of its steps.
    view.SetFindStep(40);
    view.SetFindText(QStringLiteral("no such text"));
    view.FindNext();
    view.repaint();
    frame.grab().save(out.filePath(QStringLiteral("list-searching.png")));
    while (view.Searching()) QCoreApplication::processEvents();

    // View > Decoded off: the plain lines.
    frame.Action(ID_VIEW_DECODED)->trigger();
    Pump(300);
    frame.grab().save(out.filePath(QStringLiteral("list-plain.png")));
    app.ExitInstance();
    return 0;
}
