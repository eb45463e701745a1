#include "tools/command_process.h"

#include "model/tool_types.h"
#include "platform/cancellation.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace qm {

namespace {

constexpr int kPollMs = 50;
constexpr std::size_t kReadSize = 64 * 1024;
// Reads after the command exits: what it wrote before, not what a background child keeps writing.
constexpr int kDrainReads = 256;
// Where the supervisor finds the pipe for the shell's status, and how long that text may be.
constexpr int kStatusFd = 3;
constexpr qsizetype kStatusBytes = 32;
// The supervisor needs half a second of grace and a little more; past this it is killed itself.
constexpr int kSupervisorStopMs = 15000;

// A pipe whose read end we keep (non-blocking) and whose write end the child gets.
class Pipe final {
public:
    Pipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw ToolError(std::string("Could not run the command: ") + std::strerror(errno));
        m_read = fds[0];
        m_write = fds[1];
        ::fcntl(m_read, F_SETFL, ::fcntl(m_read, F_GETFL) | O_NONBLOCK);
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int readEnd() const { return m_read; }
    int writeEnd() const { return m_write; }
    // Gives up the read end (the caller closes it); -1 when it is closed already.
    int releaseRead() { return std::exchange(m_read, -1); }
    void closeRead() { closeFd(m_read); }
    void closeWrite() { closeFd(m_write); }

private:
    static void closeFd(int& fd)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    int m_read = -1;
    int m_write = -1;
};

// Reads what a pipe holds now into the buffer; closes the pipe at its end. At most `reads` reads.
void readAvailable(Pipe& pipe, HeadTailBuffer& buffer, int reads)
{
    std::array<char, kReadSize> chunk;
    while (pipe.readEnd() >= 0 && reads-- > 0) {
        const ssize_t n = ::read(pipe.readEnd(), chunk.data(), chunk.size());
        if (n > 0) {
            buffer.append(chunk.data(), n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            pipe.closeRead();
        return;
    }
}

// Reads and drops what the given pipes still carry, on a thread of its own, until every writer
// has closed them. A background child the command left running may write long after the call
// returned; were the pipes closed, its next write would end it with SIGPIPE.
void drainUntilClosed(std::vector<int> fds)
{
    std::erase(fds, -1);
    if (fds.empty())
        return;
    std::thread([fds = std::move(fds)]() mutable {
        std::vector<char> chunk(kReadSize);
        while (!fds.empty()) {
            std::vector<pollfd> polled;
            for (int fd : fds)
                polled.push_back(pollfd{fd, POLLIN, 0});
            if (::poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR)
                break;
            for (const pollfd& entry : polled) {
                if (entry.revents == 0)
                    continue;
                const ssize_t n = ::read(entry.fd, chunk.data(), chunk.size());
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    ::close(entry.fd);
                    std::erase(fds, entry.fd);
                }
            }
        }
        for (int fd : fds)
            ::close(fd);
    }).detach();
}

int statusNumber(int waitStatus)
{
    if (WIFSIGNALED(waitStatus))
        return WTERMSIG(waitStatus);
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

// The shell's wait status once the supervisor has written all of it (a line in decimal).
std::optional<int> shellStatusIn(const HeadTailBuffer& reported)
{
    const QString text = reported.text();
    if (!text.endsWith(QLatin1Char('\n')))
        return std::nullopt;
    bool ok = false;
    const int status = text.trimmed().toInt(&ok);
    return ok ? std::optional(status) : std::nullopt;
}

// A supervisor still watching what the command left in the background is collected when it
// exits (once those processes end, or with the application).
void collectWhenGone(pid_t pid)
{
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// Asks the supervisor to end everything the command started and waits for it.
void stopSupervisor(pid_t pid)
{
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int waited = 0; waited < kSupervisorStopMs; waited += 10) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return;
        ::usleep(10 * 1000);
    }
    ::kill(-pid, SIGKILL); // its own process group, in case it hangs
    ::waitpid(pid, &status, 0);
}

// The parts of posix_spawn's set-up, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

} // namespace

QString commandSupervisorProgram()
{
    static const QString name = QStringLiteral("quillmoor-command-supervisor");
    if (QCoreApplication::instance()) {
        const QFileInfo beside(QCoreApplication::applicationDirPath() + QLatin1Char('/') + name);
        if (beside.isFile() && beside.isExecutable())
            return beside.filePath();
    }
    return QStringLiteral(QM_COMMAND_SUPERVISOR);
}

CommandRun runSupervised(const QString& program, const QStringList& arguments, const QString& folder,
                         QDeadlineTimer deadline, const CancellationToken& cancel, qsizetype streamHead,
                         qsizetype streamTail)
{
    CommandRun run{CommandRun::End::exited, 0, HeadTailBuffer(streamHead, streamTail),
                   HeadTailBuffer(streamHead, streamTail)};
    Pipe out;
    Pipe err;
    Pipe shellEnd; // the supervisor writes the shell's wait status here when the shell ends

    const QByteArray supervisor = QFile::encodeName(commandSupervisorProgram());
    // The supervisor ends the command, and what it left in the background, when this process
    // ends in any way; it stays while such background processes live.
    std::vector<QByteArray> argumentBytes{supervisor,
                                          QByteArrayLiteral("--parent"),
                                          QByteArray::number(::getpid()),
                                          QByteArrayLiteral("--status-fd"),
                                          QByteArray::number(kStatusFd),
                                          QFile::encodeName(program)};
    for (const QString& argument : arguments)
        argumentBytes.push_back(argument.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& argument : argumentBytes)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const QByteArray folderBytes = QFile::encodeName(folder);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out.writeEnd(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err.writeEnd(), STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, shellEnd.writeEnd(), kStatusFd);
    posix_spawn_file_actions_addchdir_np(&setup.actions, folderBytes.constData());
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    // A session of its own: a terminal's signals never reach it, and it leads its process group.
    posix_spawnattr_setflags(&setup.attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int failure = ::posix_spawn(&pid, supervisor.constData(), &setup.actions, &setup.attributes, argv.data(),
                                      environ);
    if (failure != 0) {
        throw ToolError(QStringLiteral("Could not run the command in %1: %2")
                            .arg(folder, QString::fromLocal8Bit(std::strerror(failure)))
                            .toStdString());
    }
    out.closeWrite();
    err.closeWrite();
    shellEnd.closeWrite();

    HeadTailBuffer reported(kStatusBytes, 0);
    for (;;) {
        std::array<pollfd, 3> fds{pollfd{out.readEnd(), POLLIN, 0}, pollfd{err.readEnd(), POLLIN, 0},
                                  pollfd{shellEnd.readEnd(), POLLIN, 0}};
        const qint64 remaining = deadline.isForever() ? kPollMs : std::max<qint64>(deadline.remainingTime(), 0);
        ::poll(fds.data(), fds.size(), int(std::min<qint64>(kPollMs, remaining)));
        readAvailable(out, run.out, 16);
        readAvailable(err, run.err, 16);
        readAvailable(shellEnd, reported, 1);
        int supervisorStatus = 0;
        const bool supervisorGone = ::waitpid(pid, &supervisorStatus, WNOHANG) == pid;
        if (supervisorGone)
            readAvailable(shellEnd, reported, 1);
        const std::optional<int> shellStatus = shellStatusIn(reported);
        if (shellStatus || supervisorGone) {
            readAvailable(out, run.out, kDrainReads);
            readAvailable(err, run.err, kDrainReads);
            drainUntilClosed({out.releaseRead(), err.releaseRead()});
            run.status = statusNumber(shellStatus ? *shellStatus : supervisorStatus);
            if (!supervisorGone)
                collectWhenGone(pid);
            return run;
        }
        const bool cancelled = cancel.isCancelled();
        if (cancelled || deadline.hasExpired()) {
            stopSupervisor(pid);
            run.end = cancelled ? CommandRun::End::cancelled : CommandRun::End::timedOut;
            return run;
        }
    }
}

} // namespace qm
