// The signals that end xpspipe while a named temporary output exists: each removes it first.
#pragma once

#include <csignal>

namespace xpspipe {

// The named temporary output, removed when a cleanup signal ends the process. Set and cleared
// only while the signals are held.
extern char g_tempPath[4096];
extern volatile sig_atomic_t g_tempSet;

// Handlers of the cleanup signals that remove the temporary output and end the process with the
// signal. A signal the caller ignores (nohup) stays ignored.
void InstallCleanupHandlers();

// Holds back the cleanup signals while a temporary output is named but not yet recorded, or
// recorded but not yet renamed.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous_;
};

}  // namespace xpspipe
