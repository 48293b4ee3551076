// Placeholder until the desktop window lands.
#include "desktop.h"

#include <cstdio>

int RunDesktop(int, char**) {
    std::fprintf(stderr, "tavrel: the desktop window is not built yet; use --headless\n");
    return 2;
}
