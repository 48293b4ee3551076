// tavrel --headless [OPTION...] [FILE]: the whole monitoring job without a
// display, beside the desktop front end (desktop.h).
#pragma once

#include <string>

// The build without Qt has no window: every run is headless.
#ifdef TAVREL_NO_GUI
inline constexpr bool kProgramHasWindow = false;
#else
inline constexpr bool kProgramHasWindow = true;
#endif

// The version line, then the package this program comes in and the
// library in use, a line each.
std::string VersionText();

// argv[1] is "--headless". Returns the exit status (headless_options.h).
int RunHeadless(int argc, char** argv);
