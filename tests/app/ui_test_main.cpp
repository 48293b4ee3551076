// One application object for the whole executable, on the offscreen
// platform, with its profile settings in a scratch directory.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdlib>

#include "tavrel_app.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QTemporaryDir settings;
    setenv("XDG_CONFIG_HOME", settings.path().toLocal8Bit().constData(), 1);
    CTavrelApp app(argc, argv);
    return RUN_ALL_TESTS();
}
