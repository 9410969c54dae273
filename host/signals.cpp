// The cleanup signals of xpspipe: their handlers, and holding them back.
#include "host/signals.h"

#include <pthread.h>
#include <unistd.h>

namespace xpspipe {

char g_tempPath[4096];
volatile sig_atomic_t g_tempSet = 0;

namespace {

// Signals that end the process while a named temporary output exists.
constexpr int kCleanupSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGUSR1, SIGUSR2,
                                   SIGALRM, SIGXFSZ, SIGXCPU, SIGVTALRM, SIGPROF};

void OnSignal(int sig) {
    if (g_tempSet) ::unlink(g_tempPath);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

void InstallCleanupHandlers() {
    for (int sig : kCleanupSignals) {
        struct sigaction now {};
        if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        struct sigaction handler {};
        handler.sa_handler = OnSignal;
        sigemptyset(&handler.sa_mask);
        ::sigaction(sig, &handler, nullptr);
    }
}

SignalsHeld::SignalsHeld() {
    sigset_t block;
    sigemptyset(&block);
    for (int sig : kCleanupSignals) sigaddset(&block, sig);
    ::pthread_sigmask(SIG_BLOCK, &block, &previous_);
}

SignalsHeld::~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace xpspipe
