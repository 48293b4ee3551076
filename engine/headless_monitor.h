// tavrel --headless [FILE]: the whole monitoring job without a display.
#pragma once

int RunHeadless(int argc, char** argv);
