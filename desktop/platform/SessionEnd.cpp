/*
 * Turns SIGTERM and SIGINT into an ordinary close of the window by way of a local socket pair. The
 * handler only writes one byte to its write end. A notifier on the read end wakes the event loop,
 * drains the byte and closes the window. The pair is stored in signalPipe, which both sides share.
 */
#include "platform/SessionEnd.h"

#include <QSocketNotifier>
#include <QWidget>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void OnEndSignal(int)
{
    const char byte = 1;
    // write is one of the few calls a signal handler may make, and its result is ignored because a
    // failed write can only be dropped.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

void CloseOnSessionEnd(QWidget& Window)
{
    // Close-on-exec: the engine and EngineStop, started later, must not hold
    // the window's signal channel.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &Window);
    QObject::connect(notifier, &QSocketNotifier::activated, &Window, [&Window] {
        char byte;
        [[maybe_unused]] const ssize_t read = ::read(signalPipe[0], &byte, 1);
        Window.close();
    });
    struct sigaction action {};
    action.sa_handler = OnEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}
