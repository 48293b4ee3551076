// Tavrel: the desktop window, or with --headless the monitor without a display.
#include <cstdio>
#include <cstring>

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
        std::fputs(UsageText(argv[0]).c_str(), stdout);
        return kExitStopped;
    }
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s\n", kVersionText);
        return kExitStopped;
    }
#ifdef TAVREL_NO_GUI
    std::fprintf(stderr, "tavrel: built without the desktop window; use --headless\n");
    return kExitUsage;
#else
    return RunDesktop(argc, argv);
#endif
}
