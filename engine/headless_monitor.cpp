// Placeholder until the headless monitor lands.
#include "headless_monitor.h"

#include <cstdio>

int RunHeadless(int, char**) {
    std::fprintf(stderr, "tavrel: the headless monitor is not built yet\n");
    return 2;
}
