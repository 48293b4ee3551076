// Named points in the window: the Devices dock with a profile, and File >
// Open Profile, remembered for the next start.
#include <gtest/gtest.h>

#include <QAction>
#include <QSettings>
#include <QTableView>
#include <fstream>

#include "devices_view.h"
#include "engine_core/frames.h"
#include "main_frame.h"
#include "tavrel_app.h"
#include "tavrel_view.h"
#include "test_support.h"

namespace {

using testframes::ReadPoll;
using testframes::RegisterResponse;
using testframes::Rtu;
using Row = std::vector<std::string>;

// The tests share this text, once parsed directly and once read from a file. The points are laid
// out so that flow fits one register at address 0 while energy, 32 bits wide, takes addresses 1
// and 2.
constexpr const char* kProfile = R"(devices:
  - device: 8
    name: boiler
    points:
      - {name: flow, table: holding, address: 0, type: int16, scale: 0.1, unit: "°C"}
      - {name: energy, table: holding, address: 1, type: uint32}
)";

class ProfileView : public ::testing::Test {
protected:
    // Runs before the members go, so the hooks and the scratch directory still exist while the
    // application shuts down. Removing the setting keeps one test's profile out of the next test's
    // start.
    void TearDown() override {
        QSettings().remove(QStringLiteral("profile"));
        CTavrelApp::Instance()->ExitInstance();
    }
    // The stream is a temporary that closes at the end of its statement, so the text is on disk
    // before the path is returned.
    QString Write(const char* name, const char* text) {
        const QString path = m_dir.filePath(QString::fromLatin1(name));
        std::ofstream(path.toStdString()) << text;
        return path;
    }

    RecordingHooks m_hooks;
    QTemporaryDir m_dir;
};

TEST_F(ProfileView, TheDockNamesTheDeviceAndShowsItsNamedPointsAboveTheRawOnes) {
    AppState& state = CTavrelApp::Instance()->m_state;
    CTavrelDoc doc(state, m_dir.filePath(QStringLiteral("tavrel.cfg")).toStdString());
    int64_t now = 1'000'000;
    // The view reads its time through a reference to now, so the test ages the data by changing
    // the variable instead of waiting.
    CTavrelView view(doc, state, nullptr, [&now] { return now; });
    CDevicesView dock(view.Engine());
    std::string error;
    auto loaded = profile::ParseProfile(kProfile, "p.yaml", error);
    ASSERT_TRUE(loaded) << error;
    dock.SetProfile(std::make_shared<const profile::Profile>(std::move(*loaded)));
    KxWindow* window = view.Window();
    window->post(window, WM_MASTER_FRAME, 0, MakeFrame(Rtu(ReadPoll(8, 3, 0, 2)), 7000));
    // 0xFF16 read as int16 is -234, and the scale of 0.1 makes it -23.4; read unsigned it would be
    // 6530.2.
    window->post(window, WM_SLAVE_FRAME, 0,
                 MakeFrame(Rtu(RegisterResponse(8, 3, {0xFF16, 1})), 7010));
    // Posted frames are handled by the event loop. The clock may move only after the answer is
    // stored, or the age below would not be 3 s.
    ASSERT_TRUE(WaitUntil([&] { return !view.Engine().m_pointDatabase.empty(); }));
    now += 3;
    dock.Refresh();
    ASSERT_EQ(dock.DeviceModel().rowCount(), 1);
    EXPECT_EQ(dock.DeviceModel().Cells()[0][0], "8 boiler");
    // energy needs address 2, which no block holds: a dash, no age.
    EXPECT_EQ(dock.NamedModel().Cells(),
              (TableCells{Row{"flow", "-23.4", "°C", "3 s"}, Row{"energy", "-", "", ""}}));
    // The dock is never shown, so isVisible would be false in either case; isHidden tells whether
    // the table itself was hidden.
    EXPECT_FALSE(dock.findChild<QTableView*>(QStringLiteral("namedTable"))->isHidden());
    EXPECT_EQ(dock.PointModel().rowCount(), 2);
    // Without a profile: no names, no named table.
    dock.SetProfile(nullptr);
    // Cells is read without another Refresh: changing the profile must rebuild the tables by
    // itself.
    EXPECT_EQ(dock.DeviceModel().Cells()[0][0], "8");
    EXPECT_TRUE(dock.findChild<QTableView*>(QStringLiteral("namedTable"))->isHidden());
}

TEST_F(ProfileView, OpenProfileSaysWhereABadOneIsAndRemembersAGoodOne) {
    CTavrelApp& app = *CTavrelApp::Instance();
    QSettings().remove(QStringLiteral("profile"));
    ASSERT_TRUE(app.InitInstance(m_dir.filePath(QStringLiteral("tavrel.cfg")).toStdString()));
    CMainFrame* frame = app.m_pMainFrame;
    KeepFromPainting(frame);
    const QString bad = Write("bad.yaml", "devices:\n  - device: 0\n");
    const QString good = Write("good.yaml", kProfile);
    QString chosen = bad;
    // The hook holds chosen by reference, so assigning to it later changes the file the next
    // trigger opens.
    Hooks().openProfileFileName = [&chosen](QWidget*) { return chosen; };
    frame->Action(ID_FILE_OPEN_PROFILE)->trigger();
    ASSERT_EQ(m_hooks.details.size(), 1);
    EXPECT_EQ(
        m_hooks.details[0],
        bad + QStringLiteral(":2:13: device must be a whole number from 1 to 247, not \"0\""));
    EXPECT_FALSE(QSettings().contains(QStringLiteral("profile")));
    chosen = good;
    frame->Action(ID_FILE_OPEN_PROFILE)->trigger();
    EXPECT_EQ(m_hooks.details.size(), 1);
    EXPECT_EQ(QSettings().value(QStringLiteral("profile")).toString(), good);
    // The next start loads it again.
    app.ExitInstance();
    ASSERT_TRUE(app.InitInstance(m_dir.filePath(QStringLiteral("tavrel.cfg")).toStdString()));
    // The second start has its own main frame, so the pointer is fetched again and painting turned
    // off once more.
    frame = app.m_pMainFrame;
    KeepFromPainting(frame);
    KxWindow* window = frame->View()->Window();
    window->post(window, WM_MASTER_FRAME, 0, MakeFrame(Rtu(ReadPoll(8, 3, 0, 1)), 7000));
    window->post(window, WM_SLAVE_FRAME, 0, MakeFrame(Rtu(RegisterResponse(8, 3, {234})), 7010));
    // Each pass refreshes the dock first, so the check doesn't wait on the dock's own timing.
    // Register 234 times 0.1 gives 23.4, which only a loaded profile can show.
    ASSERT_TRUE(WaitUntil([&] {
        frame->Devices()->Refresh();
        const TableCells& named = frame->Devices()->NamedModel().Cells();
        return !named.empty() && named[0][1] == "23.4";
    }));
    EXPECT_EQ(m_hooks.details.size(), 1);
}

}  // namespace
