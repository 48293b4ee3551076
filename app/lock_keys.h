// Caps, Num and Scroll Lock as the display server tells them. Qt has no
// portable query; on X11 the keyboard extension answers, elsewhere nothing.
#pragma once

#include <optional>

struct LockKeyState {
    bool caps = false;
    bool num = false;
    bool scroll = false;
};

// nullopt when the platform doesn't tell (not X11, or no keyboard extension).
std::optional<LockKeyState> ReadLockKeys();
