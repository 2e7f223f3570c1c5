// Shared pieces of the libFuzzer targets under tests/fuzz.
//
// Every target is started in a working directory of its own (tests/fuzz/run
// gives each one a scratch directory) and never touches a fixed place: its
// files lie below a fresh directory made there at start-up, named by
// absolute paths (the working directory stays as it is, so that libFuzzer
// finds relative corpus and artifact paths); the few routines that work
// relative to the working directory run inside InWorkDir.
// Standard input reads /dev/null (prompts that wait for Return get the end
// of input at once) and standard output goes to /dev/null (the library
// prints messages there); libFuzzer reports on standard error.
#ifndef KAVEL_FUZZ_SUPPORT_H
#define KAVEL_FUZZ_SUPPORT_H

#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "utils.h"

namespace fuzz {

// The directory the target works in (absolute), made at start-up.
inline std::string& WorkDir()
{
    static std::string dir;
    return dir;
}

// Makes <cwd>/<name>.XXXXXX and quiets standard input and output.  Ends the
// process when the scratch directory cannot be made.
inline void Setup(const char* name)
{
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == NULL) {
        perror("getcwd");
        exit(1);
    }
    std::string templ = std::string(cwd) + "/" + name + ".XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == NULL) {
        perror("mkdtemp");
        exit(1);
    }
    WorkDir() = buf.data();
    if (freopen("/dev/null", "r", stdin) == NULL || freopen("/dev/null", "w", stdout) == NULL) {
        perror("/dev/null");
        exit(1);
    }
    static std::string prog = std::string("fuzz_") + name;
    my_name = SaveStr_(prog.c_str());
    flUseLog = 0;  // no setup log: the log would live at a fixed place
}

// <scratch>/<name>
inline std::string Path(const std::string& name)
{
    return WorkDir() + "/" + name;
}

// While it lives, the working directory is the scratch directory.
class InWorkDir {
public:
    InWorkDir() : fd_(open(".", O_RDONLY | O_DIRECTORY))
    {
        if (fd_ < 0 || chdir(WorkDir().c_str()) != 0) {
            perror("chdir");
            abort();
        }
    }
    ~InWorkDir()
    {
        if (fchdir(fd_) != 0)
            abort();
        close(fd_);
    }
    InWorkDir(const InWorkDir&) = delete;
    InWorkDir& operator=(const InWorkDir&) = delete;

private:
    int fd_;
};

// Writes the bytes to a file (created or truncated).
inline void WriteFile(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == NULL) {
        perror(path.c_str());
        abort();
    }
    if (size > 0 && fwrite(data, 1, size, f) != size) {
        perror(path.c_str());
        abort();
    }
    fclose(f);
}

// The input as text: cut at its first NUL.
inline std::string Text(const uint8_t* data, size_t size)
{
    std::string s(reinterpret_cast<const char*>(data), size);
    size_t nul = s.find('\0');
    if (nul != std::string::npos)
        s.resize(nul);
    return s;
}

// The input split into its first `n` lines (at line feeds); the last field
// takes the rest of the text.  Missing fields are empty.
inline std::vector<std::string> Fields(const std::string& text, size_t n)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (out.size() + 1 < n) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            break;
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    out.push_back(pos <= text.size() ? text.substr(pos) : std::string());
    while (out.size() < n)
        out.push_back(std::string());
    return out;
}

// A heap copy of exactly the text and its NUL, so that AddressSanitizer sees
// every byte written or read past it (pool memory is rounded to 32 bytes).
struct Buf {
    std::vector<char> v;
    explicit Buf(const std::string& s) : v(s.begin(), s.end()) { v.push_back('\0'); v.shrink_to_fit(); }
    char* get() { return v.data(); }
};

// A fault the sanitizers cannot see: report it and stop as a crash would.
#define FUZZ_CHECK(cond)                                                          \
    do {                                                                          \
        if (!(cond)) {                                                            \
            fprintf(stderr, "FUZZ_CHECK failed at %s:%d: %s\n", __FILE__, __LINE__, \
                    #cond);                                                       \
            abort();                                                              \
        }                                                                         \
    } while (0)

}  // namespace fuzz

#endif
