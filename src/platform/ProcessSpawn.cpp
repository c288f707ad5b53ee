/*
 * Starts a program by a double fork: the caller waits only for an intermediate child, which forks
 * the grandchild and exits, so no process here has to wait for the grandchild. A close-on-exec
 * pipe carries back an errno from a failed chdir, exec or second fork; an exec that succeeds
 * closes the pipe with nothing written.
 */
#include "platform/ProcessSpawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessaro::platform {
namespace {

// Only async-signal-safe calls from here on: the caller may have threads.
[[noreturn]] void RunGrandchild(char* const* argv, const char* folder, int reportFd) {
    // A new session has no controlling terminal, so signals of the caller's terminal do not reach
    // the program.
    setsid();
    const int devNull = open("/dev/null", O_RDWR);
    if (devNull >= 0) {
        dup2(devNull, 0);
        dup2(devNull, 1);
        dup2(devNull, 2);
        // When descriptor 0, 1 or 2 was free, open returned it, and it must stay open as that
        // stream.
        if (devNull > 2) {
            close(devNull);
        }
    }
    if (folder != nullptr && chdir(folder) != 0) {
        const int error = errno;
        (void)!write(reportFd, &error, sizeof error);
        _exit(127);
    }
    execv(argv[0], argv);
    const int error = errno;
    (void)!write(reportFd, &error, sizeof error);
    _exit(127);
}

}  // namespace

std::string SpawnDetached(const TSpawnRequest& request) {
    // The argument vector is built before forking, so the children need not allocate.
    std::vector<std::string> words{request.program};
    words.insert(words.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const char* folder = request.workingFolder.empty() ? nullptr : request.workingFolder.c_str();

    // The grandchild reports a failed exec through this pipe; a successful
    // exec closes it empty.
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return std::string("no pipe: ") + std::strerror(errno);
    }
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        close(pipeFds[0]);
        close(pipeFds[1]);
        return std::string("fork failed: ") + std::strerror(error);
    }
    if (child == 0) {
        close(pipeFds[0]);
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            RunGrandchild(argv.data(), folder, pipeFds[1]);
        }
        if (grandchild < 0) {
            const int error = errno;
            (void)!write(pipeFds[1], &error, sizeof error);
        }
        _exit(0);
    }
    close(pipeFds[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got = 0;
    // Returns only once every write end is closed: the intermediate child's at its _exit, the
    // grandchild's at exec or _exit; a whole int read means failure.
    do {
        got = read(pipeFds[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(pipeFds[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        return "could not start " + request.program + ": " + std::strerror(error);
    }
    return {};
}

}  // namespace tessaro::platform
