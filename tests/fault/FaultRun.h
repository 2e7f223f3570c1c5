// Helpers of the unit tests that run a case under the fault-injection
// library (tests/fault/kavelfault.c, tests/README): the test program runs
// itself again with the library preloaded and only the test
// FaultChild.Entry selected, which performs the case named by
// KAVEL_FAULT_CASE; the parent then reads the record of calls.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../scratch.h"

namespace fault {

struct Call {
    int pid;
    std::string call, path, path2, result;
};

typedef std::vector<std::pair<std::string, std::string>> Env;

// The library to preload.  The loader splits LD_PRELOAD at blanks and
// colons, so from a build tree whose path holds one it is a copy under a
// name without them, made once in the run's scratch directory (or /tmp).
inline std::string Library()
{
    const std::string built = std::string(KAVEL_BINARY_DIR) + "/tests/kavelfault.so";
    if (built.find_first_of(" :") == std::string::npos)
        return built;
    static std::string copy;
    if (copy.empty()) {
        std::string dir = ScratchTemplate("kavelfault.XXXXXX");
        if (dir.find_first_of(" :") != std::string::npos)
            dir = "/tmp/kavelfault.XXXXXX";
        if (mkdtemp(&dir[0]) != nullptr) {
            std::ifstream in(built, std::ios::binary);
            std::ofstream out(dir + "/kavelfault.so", std::ios::binary);
            out << in.rdbuf();
            if (in && out)
                copy = dir + "/kavelfault.so";
        }
    }
    return copy.empty() ? built : copy;
}

// Runs case `name` in a child with the library and the given variables;
// the child's exit status (or 128 + signal).
inline pid_t StartChild(const std::string& name, const Env& env)
{
    const std::string library = Library();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("KAVEL_FAULT_CASE", name.c_str(), 1);
        for (const auto& kv : env)
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        setenv("LD_PRELOAD", library.c_str(), 1);
        // a sanitized program must accept a library loaded before its runtime
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
        int null = open("/dev/null", O_WRONLY);   // the child's gtest chatter
        if (null >= 0)
            dup2(null, 1);
        execl("/proc/self/exe", "fault-child", "--gtest_filter=FaultChild.Entry", "--gtest_brief=1",
              (char*)nullptr);
        _exit(127);
    }
    return pid;
}

// The child's exit status; a child still running after 30 s (blocked on a
// planted FIFO, say) is killed and counts as 124.
inline int Wait(pid_t pid)
{
    int status = 0;
    if (pid < 0)
        return -1;
    for (int i = 0; waitpid(pid, &status, WNOHANG) == 0; i++) {
        if (i == 3000) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the child hung";
            return 124;
        }
        usleep(10000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int RunChild(const std::string& name, const Env& env) { return Wait(StartChild(name, env)); }

// Waits (up to 20 s) until a paused child has written its note; true when it has.
inline bool WaitForNote(const std::string& note)
{
    for (int i = 0; i < 2000; i++) {
        if (access(note.c_str(), F_OK) == 0)
            return true;
        usleep(10000);
    }
    return false;
}

inline std::vector<Call> ReadLog(const std::string& path)
{
    std::vector<Call> calls;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        Call c;
        std::string pid;
        std::getline(f, pid, '\t');
        std::getline(f, c.call, '\t');
        std::getline(f, c.path, '\t');
        std::getline(f, c.path2, '\t');
        std::getline(f, c.result);
        c.pid = atoi(pid.c_str());
        calls.push_back(c);
    }
    return calls;
}

inline std::string DirOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The replacement of target in the record: the new content written to a
// temporary file, that file synced, renamed over target, and target's
// directory synced, in this order and nothing of it failed.
inline ::testing::AssertionResult Durable(const std::vector<Call>& calls, const std::string& target)
{
    long rename = -1;
    for (size_t i = 0; i < calls.size(); i++)
        if ((calls[i].call == "rename" || calls[i].call == "renameat") && calls[i].path2 == target &&
            calls[i].result == "0")
            rename = (long)i;
    if (rename < 0)
        return ::testing::AssertionFailure() << "no rename onto " << target;
    const std::string tmp = calls[rename].path;
    long lastWrite = -1, sync = -1, dirSync = -1;
    for (long i = 0; i < rename; i++) {
        if (calls[i].path != tmp)
            continue;
        if (calls[i].call == "write")
            lastWrite = i, sync = -1;     // a sync counts only after the last write
        if ((calls[i].call == "fsync" || calls[i].call == "fdatasync") && calls[i].result == "0")
            sync = i;
    }
    for (size_t i = rename + 1; i < calls.size() && dirSync < 0; i++)
        if (calls[i].call == "fsync" && calls[i].path == DirOf(target) && calls[i].result == "0")
            dirSync = (long)i;
    if (lastWrite < 0)
        return ::testing::AssertionFailure() << "nothing written to " << tmp << " before its rename";
    if (sync < 0)
        return ::testing::AssertionFailure() << tmp << " not synced between its last write and its rename";
    if (dirSync < 0)
        return ::testing::AssertionFailure() << "directory of " << target << " not synced after the rename";
    return ::testing::AssertionSuccess();
}

inline std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace fault
