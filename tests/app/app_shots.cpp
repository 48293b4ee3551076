// Screenshots of the main window for a look by eye (not a test):
//   KESTRIX_PORT_DIR=DIR app_shots CONFIG OUTDIR [SECONDS]
// Starts with CONFIG as the command-line file, runs Connect with every page
// accepted as it stands, lets SECONDS of traffic in, then saves the window,
// each Connect page as it is accepted, the screen with each menu open, the
// Devices view on the live line, the statistics dialog, an error box, the
// line's recording played back as a capture, the help window and the About box.
#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <cstdio>

#include "about_dlg.h"
#include "device_stats.h"
#include "headless_text.h"
#include "main_frame.h"
#include "modal_seams.h"
#include "tavrel_app.h"
#include "tavrel_view.h"
#include "user_texts.h"

namespace {

void Pump(int milliseconds) {
    QDeadlineTimer deadline(milliseconds);
    while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

}  // namespace

int main(int argc, char** argv) {
    CTavrelApp app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: app_shots CONFIG OUTDIR [SECONDS]\n");
        return 2;
    }
    const QString out = args.at(2);
    const int seconds = args.size() > 3 ? args.at(3).toInt() : 4;
    int page = 0;
    Hooks().runDialog = [&out, &page](QDialog& dialog) {
        QTimer::singleShot(300, &dialog, [&dialog, &out, &page] {
            dialog.grab().save(out + QStringLiteral("/page-%1.png").arg(++page));
            dialog.accept();
        });
        return dialog.exec();
    };
    Hooks().message = [](QWidget*, const QString& text, bool, const QString&) {
        std::fprintf(stderr, "message: %s\n", qPrintable(text));
    };
    const std::string config = (out + QStringLiteral("/tavrel.cfg")).toStdString();
    if (!app.InitInstance(config, args.at(1))) return 1;
    CMainFrame& frame = *app.m_pMainFrame;
    frame.resize(1600, 1000);
    Pump(300);
    const SerialSettings before = app.m_doc->m_serial;
    frame.Action(ID_CONNECT)->trigger();
    QString recordError;
    const QString recording = out + QStringLiteral("/line.pcapng");
    if (!frame.View()->StartRecording(recording, recordError))
        std::fprintf(stderr, "record: %s\n", qPrintable(recordError));
    const SerialSettings& after = app.m_doc->m_serial;
    std::printf("line before: %u %u %u %u mode %d; after: %u %u %u %u\n", before.baudRate,
                before.dataBits, before.parity, before.stopBits, app.m_doc->m_mode, after.baudRate,
                after.dataBits, after.parity, after.stopBits);
    Pump(seconds * 1000);
    frame.UpdateCommands();
    Pump(100);
    frame.grab().save(out + QStringLiteral("/main.png"));
    std::printf("messages: %lld\n", static_cast<long long>(frame.View()->Rows().MessageCount()));
    // The status bar may cut the connection line; its whole text.
    if (auto* pane = frame.findChild<QLabel*>(QStringLiteral("connectionPane")))
        std::printf("connection: %s\n", qPrintable(pane->text()));

    // Each menu open in turn (the View menu, index 2, also as screen-menu.png).
    const QList<QAction*> menus = frame.menuBar()->actions();
    for (int i = 0; i < menus.size(); ++i) {
        QMenu* menu = menus.at(i)->menu();
        menu->popup(frame.mapToGlobal(frame.menuBar()->actionGeometry(menus.at(i)).bottomLeft()));
        Pump(400);
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QPixmap shot = screen->grabWindow(0);
            shot.save(out + QStringLiteral("/screen-menu-%1.png").arg(i));
            if (i == 2) shot.save(out + QStringLiteral("/screen-menu.png"));
        }
        menu->hide();
    }

    frame.Action(ID_VIEW_DEVICES)->trigger();
    Pump(1500);
    frame.grab().save(out + QStringLiteral("/devices-live.png"));
    std::printf("%s", DeviceTableText(frame.View()->Engine().Devices()).c_str());

    const auto dialogs = Hooks().runDialog;
    Hooks().runDialog = [&out](QDialog& dialog) {
        QTimer::singleShot(1200, &dialog, [&dialog, &out] {
            dialog.grab().save(out + QStringLiteral("/stats.png"));
            dialog.accept();
        });
        return dialog.exec();
    };
    frame.Action(ID_MODBUS_STATS)->trigger();
    Hooks().runDialog = dialogs;
    {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Tavrel"),
                        QString::fromLatin1(kSerialPortsFailedText), QMessageBox::Ok, &frame);
        box.setInformativeText(
            QString::fromStdString(SerialFailureDetails(*app.m_doc, true, false)).trimmed());
        WidenForLines(box);
        box.show();
        Pump(300);
        box.grab().save(out + QStringLiteral("/error.png"));
    }

    // The recording played back: its own counts, and the caption names it.
    frame.View()->StopRecording();
    frame.Action(ID_DISCONNECT)->trigger();
    Hooks().openCaptureFileName = [&recording](QWidget*) { return recording; };
    frame.Action(ID_FILE_OPEN_CAPTURE)->trigger();
    QDeadlineTimer played(20000);
    while (frame.View()->Replaying() && !played.hasExpired()) Pump(100);
    Pump(1500);
    frame.grab().save(out + QStringLiteral("/capture.png"));
    std::printf("capture title: %s\n%s\n", qPrintable(frame.windowTitle()),
                qPrintable(frame.View()->CountsOriginText()));

    frame.ShowHelp();
    Pump(300);
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && window->windowTitle() == QStringLiteral("Tavrel Help"))
            window->grab().save(out + QStringLiteral("/help.png"));
    {
        CAboutDlg about(&frame);
        about.show();
        Pump(300);
        about.grab().save(out + QStringLiteral("/about.png"));
    }
    app.ExitInstance();
    return 0;
}
