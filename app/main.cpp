// Tavrel: the desktop window, or with --headless the monitor without a display.
// Built without the window, the monitor alone: --headless may be left out.
#include <cstdio>
#include <cstring>
#include <vector>

#include "headless.h"
#include "headless_options.h"
#include "user_texts.h"
#ifndef TAVREL_NO_GUI
#include "desktop.h"
#endif

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--headless") == 0) return RunHeadless(argc, argv);
    // Answered before any window is tried, so they work without a display.
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(UsageText(argv[0], kProgramHasWindow).c_str(), stdout);
        return kExitStopped;
    }
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs(VersionText().c_str(), stdout);
        return kExitStopped;
    }
#ifdef TAVREL_NO_GUI
    // Built without the window, every command line is a headless one.
    std::vector<char*> args(argv, argv + argc);
    static char headless[] = "--headless";
    args.insert(args.begin() + 1, headless);
    args.push_back(nullptr);
    return RunHeadless(argc + 1, args.data());
#else
    return RunDesktop(argc, argv);
#endif
}
