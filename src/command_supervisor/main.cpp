// quillmoor-command-supervisor: runs one shell command for run_command and, when told to stop,
// ends every process the command started.
//
// Usage: quillmoor-command-supervisor [--parent <pid>] [--status-fd <fd>] <shell> -c <command>
//
// The supervisor is a child subreaper, so descendants orphaned by their parents (daemons that
// made their own session or process group included) become its children instead of init's. It
// starts the shell in a session of its own. Without --status-fd it exits as soon as the shell
// does, with the shell's status (a shell ended by a signal ends the supervisor with the same
// signal). With --status-fd it writes the shell's wait status there in decimal when the shell
// ends, closes that descriptor and its own standard streams, and stays while anything the
// command left running in the background (a dev server started with "&") lives, exiting once
// none is left. On SIGTERM it sends SIGTERM to every living descendant, waits a short grace,
// then sends SIGKILL until none is left, and exits with 143. Given --parent, it does the same
// when that process (the application) ends in any way, a normal quit, a crash or SIGKILL, so
// nothing the command started outlives the application.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <array>
#include <fcntl.h>
#include <ctime>
#include <dirent.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr long kGraceMs = 500;
constexpr long kGiveUpMs = 10000;

long nowMs()
{
    timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void sleepMs(long ms)
{
    timespec ts {ms / 1000, (ms % 1000) * 1000000};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

struct ProcessInfo {
    pid_t parent = 0;
    bool zombie = false;
};

// Every process of the machine with its parent, read from /proc.
std::unordered_map<pid_t, ProcessInfo> processTable()
{
    std::unordered_map<pid_t, ProcessInfo> table;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return table;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        FILE* file = std::fopen(path, "re");
        if (!file)
            continue;
        char line[1024];
        const size_t n = std::fread(line, 1, sizeof line - 1, file);
        std::fclose(file);
        line[n] = '\0';
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so parse after the last ')'.
        const char* close = std::strrchr(line, ')');
        char state = 0;
        long parent = 0;
        if (!close || std::sscanf(close + 1, " %c %ld", &state, &parent) != 2)
            continue;
        table[pid_t(pid)] = ProcessInfo{pid_t(parent), state == 'Z'};
    }
    ::closedir(proc);
    return table;
}

// The living descendants of this process.
std::vector<pid_t> livingDescendants()
{
    const auto table = processTable();
    std::unordered_map<pid_t, std::vector<pid_t>> children;
    for (const auto& [pid, info] : table)
        children[info.parent].push_back(pid);
    std::vector<pid_t> found;
    std::vector<pid_t> pending{::getpid()};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        for (pid_t child : children[parent]) {
            if (!table.at(child).zombie)
                found.push_back(child);
            pending.push_back(child);
        }
    }
    return found;
}

// Collects the exit of every child that has ended; returns whether `shell` was among them.
bool reapChildren(pid_t shell, int& shellStatus)
{
    bool shellEnded = false;
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return shellEnded;
        if (pid == shell) {
            shellStatus = status;
            shellEnded = true;
        }
    }
}

// Ends every descendant: SIGTERM, a grace for them to leave, then SIGKILL until none is left.
void endDescendants(pid_t shell)
{
    int ignored = 0;
    for (pid_t pid : livingDescendants())
        ::kill(pid, SIGTERM);
    const long graceEnd = nowMs() + kGraceMs;
    while (nowMs() < graceEnd) {
        reapChildren(shell, ignored);
        if (livingDescendants().empty()) {
            reapChildren(shell, ignored);
            return;
        }
        sleepMs(10);
    }
    // Killed processes cannot start new ones, and the orphans they leave become our children.
    const long giveUp = nowMs() + kGiveUpMs;
    for (;;) {
        const std::vector<pid_t> living = livingDescendants();
        if (living.empty() || nowMs() > giveUp) {
            reapChildren(shell, ignored); // no zombie is left to a reaper that may not collect it
            return;
        }
        for (pid_t pid : living)
            ::kill(pid, SIGKILL);
        sleepMs(5);
        reapChildren(shell, ignored);
    }
}

// Ends this process the way the shell ended.
[[noreturn]] void exitLike(int status)
{
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        std::signal(sig, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(sig);
    }
    std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// Takes "--<name> <number>" off the front of the arguments; -1 when it is not there (or not a
// number).
long numberOption(const char* name, int& argc, char**& argv)
{
    if (argc < 3 || std::strncmp(argv[1], "--", 2) != 0 || std::strcmp(argv[1] + 2, name) != 0)
        return -1;
    char* end = nullptr;
    const long value = std::strtol(argv[2], &end, 10);
    argc -= 2;
    argv += 2;
    return value >= 0 && *end == '\0' ? value : -1;
}

// A descriptor that becomes readable when `parent` ends, or -1 when it has ended already. The
// process, not the thread that started us: the application's thread may end long before it.
int watchParent(pid_t parent)
{
    const int fd = int(::syscall(SYS_pidfd_open, parent, 0));
    // Checked after opening: were the parent gone, our parent would be a reaper by now.
    if (fd < 0 || ::getppid() != parent) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Hands the shell's status to the application and lets go of everything it reads from us, so
// its pipes close once the command's own background processes close them.
void reportShellEnd(int statusFd, int status)
{
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%d\n", status);
    for (int written = 0; written < length;) {
        const ssize_t n = ::write(statusFd, text + written, size_t(length - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += int(n);
    }
    ::close(statusFd);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
}

// Whether any child lives; collects those that have ended on the way.
bool hasChildren()
{
    for (;;) {
        const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
        if (pid > 0)
            continue;
        return pid == 0 || (pid < 0 && errno == EINTR);
    }
}

} // namespace

int main(int argc, char** argv)
{
    pid_t parent = 0;
    int statusFd = -1;
    for (bool more = true; more;) {
        more = false;
        if (const long pid = numberOption("parent", argc, argv); pid > 0) {
            parent = pid_t(pid);
            more = true;
        }
        if (const long fd = numberOption("status-fd", argc, argv); fd > STDERR_FILENO) {
            statusFd = int(fd);
            more = true;
        }
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: quillmoor-command-supervisor [--parent <pid>] [--status-fd <fd>] <program> "
                             "[arguments...]\n");
        return 127;
    }
    if (statusFd >= 0)
        ::fcntl(statusFd, F_SETFD, FD_CLOEXEC); // the command never gets it
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        std::perror("quillmoor-command-supervisor: PR_SET_CHILD_SUBREAPER");

    // Signals are read one at a time from a descriptor, so none is lost between checks.
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    sigaddset(&watched, SIGTERM);
    sigset_t original;
    ::sigprocmask(SIG_BLOCK, &watched, &original);
    const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC);
    if (signals < 0) {
        std::perror("quillmoor-command-supervisor: signalfd");
        return 127;
    }

    // A parent already gone before this point is seen at once: nothing is started then.
    int parentEnd = -1;
    if (parent != 0) {
        parentEnd = watchParent(parent);
        if (parentEnd < 0)
            return 128 + SIGTERM;
        ::fcntl(parentEnd, F_SETFD, FD_CLOEXEC);
    }

    const pid_t shell = ::fork();
    if (shell < 0) {
        std::perror("quillmoor-command-supervisor: fork");
        return 127;
    }
    if (shell == 0) {
        ::sigprocmask(SIG_SETMASK, &original, nullptr);
        ::setsid(); // the command's own session and process group, as before
        ::execv(argv[1], argv + 1);
        std::fprintf(stderr, "quillmoor-command-supervisor: cannot run %s: %s\n", argv[1], std::strerror(errno));
        std::_Exit(127);
    }

    bool shellEnded = false;
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{signals, POLLIN, 0}, pollfd{parentEnd, POLLIN, 0}};
        if (::poll(fds.data(), parentEnd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR)
            return 127;
        if (fds[1].revents != 0) { // the application has ended
            endDescendants(shell);
            return 128 + SIGTERM;
        }
        if (fds[0].revents == 0)
            continue;
        signalfd_siginfo info {};
        if (::read(signals, &info, sizeof info) != ssize_t(sizeof info))
            continue;
        if (info.ssi_signo == SIGTERM) {
            endDescendants(shell);
            return 128 + SIGTERM;
        }
        int status = 0;
        if (reapChildren(shell, status)) {
            if (statusFd < 0)
                exitLike(status);
            reportShellEnd(statusFd, status);
            shellEnded = true;
        }
        if (shellEnded && !hasChildren())
            return 0;
    }
}
