// Screenshots of the main window for a look by eye (not a test):
//   KESTRIX_PORT_DIR=DIR app_shots CONFIG OUTDIR [SECONDS]
// Starts with CONFIG as the command-line file, runs Connect with every page
// accepted as it stands, lets SECONDS of traffic in, then saves the window,
// each Connect page as it is accepted, the screen with each menu open, the
// Devices view on the live line, the help window and the About box.
#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTimer>
#include <cstdio>

#include "about_dlg.h"
#include "device_stats.h"
#include "main_frame.h"
#include "modal_seams.h"
#include "tavrel_app.h"
#include "tavrel_view.h"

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
    frame.resize(1180, 620);
    Pump(300);
    const SerialSettings before = app.m_doc->m_serial;
    frame.Action(ID_CONNECT)->trigger();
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
