#include "app_state.h"

#include <ctime>

AppState AppState::Start() {
    AppState state;
    state.m_timeBase.m_startTime = static_cast<int64_t>(std::time(nullptr));
    state.m_timeBase.m_startTick = KxTickCount();
    return state;
}
