// SIGINT and SIGTERM close the main window as Exit does, so that a logout
// or a kill still saves the settings, without waiting on any box the
// window shows. One instance at a time.
#pragma once

#include <memory>

class CTavrelApp;
class QSocketNotifier;

class SignalCloser {
public:
    explicit SignalCloser(CTavrelApp& app);
    ~SignalCloser();  // restores the default actions
    SignalCloser(const SignalCloser&) = delete;
    SignalCloser& operator=(const SignalCloser&) = delete;
    bool Installed() const { return m_notifier != nullptr; }

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
};
