// quillmoor-command-supervisor: runs one shell command for run_command and, when told to stop,
// ends every process the command started.
//
// Usage: quillmoor-command-supervisor [--parent <pid>] <shell> -c <command>
//
// The supervisor is a child subreaper, so descendants orphaned by their parents (daemons that
// made their own session or process group included) become its children instead of init's. It
// starts the shell in a session of its own and exits as soon as the shell does, with the shell's
// status (a shell ended by a signal ends the supervisor with the same signal); what the command
// left running in the background then keeps running. On SIGTERM it sends SIGTERM to every living
// descendant, waits a short grace, then sends SIGKILL until none is left, and exits with 143.
// Given --parent, it does the same when that process (the application) ends in any way, a crash
// or SIGKILL included, so no command outlives the application; the parent must start it from a
// thread that lives until the supervisor has exited, as the parent-death signal follows the thread.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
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
        if (livingDescendants().empty())
            return;
        sleepMs(10);
    }
    // Killed processes cannot start new ones, and the orphans they leave become our children.
    const long giveUp = nowMs() + kGiveUpMs;
    for (;;) {
        const std::vector<pid_t> living = livingDescendants();
        if (living.empty() || nowMs() > giveUp)
            return;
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

// The pid given with --parent, or 0 when none is (or it is not a number).
pid_t parentArgument(int& argc, char**& argv)
{
    if (argc < 3 || std::strcmp(argv[1], "--parent") != 0)
        return 0;
    char* end = nullptr;
    const long pid = std::strtol(argv[2], &end, 10);
    argc -= 2;
    argv += 2;
    return pid > 0 && *end == '\0' ? pid_t(pid) : 0;
}

} // namespace

int main(int argc, char** argv)
{
    const pid_t parent = parentArgument(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: quillmoor-command-supervisor [--parent <pid>] <program> [arguments...]\n");
        return 127;
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        std::perror("quillmoor-command-supervisor: PR_SET_CHILD_SUBREAPER");

    // Signals are taken one at a time from the queue, so none is lost between checks.
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    sigaddset(&watched, SIGTERM);
    sigset_t original;
    ::sigprocmask(SIG_BLOCK, &watched, &original);

    // The parent's end arrives as SIGTERM, queued like the one sent on timeout or stop. A parent
    // already gone before this point is seen by its pid: nothing is started then.
    if (parent != 0) {
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
            std::perror("quillmoor-command-supervisor: PR_SET_PDEATHSIG");
        if (::getppid() != parent)
            return 128 + SIGTERM;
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

    for (;;) {
        const int sig = ::sigwaitinfo(&watched, nullptr);
        if (sig == SIGTERM) {
            endDescendants(shell);
            return 128 + SIGTERM;
        }
        int status = 0;
        if (sig == SIGCHLD && reapChildren(shell, status))
            exitLike(status);
    }
}
