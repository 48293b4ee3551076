// tavrel --headless [OPTION...] [FILE]: the whole monitoring job without a
// display, beside the desktop front end (desktop.h).
#pragma once

// argv[1] is "--headless". Returns the exit status (headless_options.h).
int RunHeadless(int argc, char** argv);
