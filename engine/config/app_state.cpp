#include "app_state.h"

#include <ctime>

AppState AppState::Start() {
    AppState state;
    // With its milliseconds: whole seconds alone put every time of day up to a second behind.
    timespec realtime{}, monotonic{};
    clock_gettime(CLOCK_REALTIME, &realtime);
    clock_gettime(CLOCK_MONOTONIC, &monotonic);  // the clock of KxTickCount()
    state.m_timeBase = TimeBaseFrom(realtime, monotonic);
    return state;
}
