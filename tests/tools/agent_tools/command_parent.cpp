// Stands in for the application in run_command's tests: runs one command under the supervisor
// from a thread of its own and waits for it, so a test can kill this process mid-command. With
// "then-wait" it goes on living after the command has returned (printing "returned"), until it
// is killed; with "then-quit" it ends normally once the command has returned.
//
// Usage: qm_command_parent <folder> <command> [then-wait | then-quit]

#include "platform/cancellation.h"
#include "tools/command_process.h"

#include <QDeadlineTimer>

#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: qm_command_parent <folder> <command> [then-wait | then-quit]\n");
        return 2;
    }
    const std::string then = argc == 4 ? argv[3] : "";
    // As in the application, the command runs on a thread that ends when it returns.
    int status = 0;
    std::thread([&] {
        const qm::CancellationToken cancel;
        status = qm::runSupervised(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QString::fromLocal8Bit(argv[2])},
                                QString::fromLocal8Bit(argv[1]), QDeadlineTimer(QDeadlineTimer::Forever), cancel, 1024,
                                1024).status;
    }).join();
    std::printf("returned\n");
    std::fflush(stdout);
    if (then == "then-wait") {
        for (;;)
            ::pause();
    }
    return status;
}
