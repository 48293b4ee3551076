// Tavrel: the desktop window, or with --headless the monitor without a display.
#include <cstring>
#include <cstdio>

#include "headless_monitor.h"
#ifndef TAVREL_NO_GUI
#include "desktop.h"
#endif

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--headless") == 0) return RunHeadless(argc, argv);
#ifdef TAVREL_NO_GUI
    std::fprintf(stderr, "tavrel: built without the desktop window; use --headless\n");
    return 2;
#else
    return RunDesktop(argc, argv);
#endif
}
