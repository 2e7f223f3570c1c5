// Logging, errors and file-system operations: the error exits, the setup
// log, directory/file creation with mode, owner and group, removal and
// renaming through the command table, and the host probes.
#include "utils.h"
#include "SysCmd.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <dirent.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "SysCmd.h"
#include "SysCmd_internal.h"
#include "state_internal.h"

static char sz007[] = "ERROR: couldn't open %s\n";
static char sz034[] = "ERROR: unable to locate system command '%s'\n";
static char sz035[] = "ERROR";
static char sz116[] = "ERROR: %s\n";
char* common_007 = sz007;
char* common_034 = sz034;
char* common_035 = sz035;
char* common_116 = sz116;

char* my_name = nullptr;
unsigned char flUseLog = 0;
static char szTmp[] = "/tmp";
char* pLogPath = szTmp;
FILE* pLog = nullptr;
int LogFileMode = 0666;
int LogLost = 0;
int LogLostErrno = 0;

// ---------------------------------------------------------------------------
// error exits

void SysError(const char* format, ...) {
    int Err = errno;
    fflush(stdout);
    fprintf(stderr, "\n%s: ", my_name ? my_name : "");
    va_list Args;
    va_start(Args, format);
    vfprintf(stderr, format, Args);
    va_end(Args);
    fprintf(stderr, " : %s\n", strerror(Err));
    fflush(stderr);
    exit(1);
}

void errormsg(const char* format, ...) {
    fprintf(stderr, "%s: ", my_name ? my_name : "");
    va_list Args;
    va_start(Args, format);
    vfprintf(stderr, format, Args);
    va_end(Args);
    fputc('\n', stderr);
    fflush(stderr);
}

void ErrorMsg(int level, int status, const char* format, ...) {
    // Formatted aside first: the arguments may themselves point into Line.
    va_list Args;
    va_start(Args, format);
    std::string Msg = SysCmdVFormat(format, Args);
    va_end(Args);
    snprintf(Line, sizeof Line, "%s", Msg.c_str());
    if (level == 1) {
        fprintf(stderr, "WARNING: %s\n", Line);
        fflush(stderr);
    } else if (level == 2) {
        fflush(stdout);
        fprintf(stderr, common_116, Line);
        fflush(stderr);
        exit(status);
    }
}

void kavel_detail::exit_app(int status) { exit(status); }

// ---------------------------------------------------------------------------
// the setup log
//
// The log has a fixed, guessable name in a world-writable directory and is
// written by root, so it is only ever the file this run created (OpenLogFile,
// utils.h): whatever stands at its name beforehand is removed without
// following links and the log created afresh as a regular file (mode
// LogFileMode, 666 unless the program sets another).

// Removes what stands at a log's name.  A directory (whatever a user
// planted there, however deep) is first renamed aside in its own directory,
// which frees the name at once; the tree is then removed through
// descriptors opened without following links, so an entry swapped for a
// link while the tree is removed never leads the removal out of the tree.
// A tree deeper than a few descriptors' worth has its deep directories
// moved up to the top of the tree as it goes, so no depth is too deep and
// the descriptors open stay few.  The work is bounded: a tree that another
// user keeps growing stays aside, under its new name, and the log's name is
// free anyway.
enum { REMOVE_OPEN_DEPTH = 32, REMOVE_MAX_ENTRIES = 1000000 };

struct TreeRemoval {
    int TopFd;           // the top of the tree being removed
    long Left;           // entries that may still be looked at
    unsigned Moved;      // names handed out for directories moved up
};

// Removes the entries of the directory open as Fd (at depth Depth below
// the top); directories below REMOVE_OPEN_DEPTH are moved up to the top
// instead (their removal is then the caller's next pass).
static bool EmptyAt(TreeRemoval& T, int Fd, int Depth, bool& MovedUp) {
    const int Copy = dup(Fd);
    DIR* pDir = Copy >= 0 ? fdopendir(Copy) : nullptr;
    if (!pDir) {
        if (Copy >= 0) close(Copy);
        return false;
    }
    rewinddir(pDir);  // the copy shares the position of an earlier pass
    bool Ok = true;
    std::vector<std::string> Names;
    while (struct dirent* pEnt = readdir(pDir))
        if (strcmp(pEnt->d_name, ".") && strcmp(pEnt->d_name, "..")) Names.push_back(pEnt->d_name);
    closedir(pDir);
    for (const std::string& Name : Names) {
        if (--T.Left < 0) return false;
        if (unlinkat(Fd, Name.c_str(), 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR && errno != EPERM) {
            Ok = false;
            continue;
        }
        if (Depth >= REMOVE_OPEN_DEPTH) {
            // Up to the top, under a name of its own; removed in a later pass.
            bool Done = false;
            for (int Try = 0; Try < 100 && !Done; Try++) {
                std::string Up = "up." + std::to_string(++T.Moved);
                if (renameat(Fd, Name.c_str(), T.TopFd, Up.c_str()) == 0)
                    Done = true;
                else if (errno != EEXIST && errno != ENOTEMPTY)
                    break;
            }
            if (Done)
                MovedUp = true;
            else
                Ok = false;
            continue;
        }
        int Sub = openat(Fd, Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (Sub < 0) {
            Ok = false;
            continue;
        }
        bool SubOk = EmptyAt(T, Sub, Depth + 1, MovedUp);
        close(Sub);
        if (!SubOk || (unlinkat(Fd, Name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)) Ok = false;
    }
    return Ok;
}

// Removes the directory Name of the directory open as DirFd with
// everything in it.
static bool RemoveTreeAt(int DirFd, const char* pName) {
    int Fd = openat(DirFd, pName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (Fd < 0) return errno == ENOENT;
    TreeRemoval T{Fd, REMOVE_MAX_ENTRIES, 0};
    bool Ok = false;
    for (;;) {
        bool MovedUp = false;
        Ok = EmptyAt(T, Fd, 1, MovedUp);
        if (!MovedUp || T.Left < 0) break;  // moved-up directories: another pass
    }
    close(Fd);
    return Ok && (unlinkat(DirFd, pName, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

static int RemoveEntry(const char* pPath) {
    struct stat St;
    if (lstat(pPath, &St) != 0) return errno == ENOENT;
    if (!S_ISDIR(St.st_mode)) return unlink(pPath) == 0 || errno == ENOENT;
    std::string Path = pPath;
    size_t Slash = Path.rfind('/');
    std::string Parent = Slash == std::string::npos ? "." : Slash == 0 ? "/" : Path.substr(0, Slash);
    std::string Name = Slash == std::string::npos ? Path : Path.substr(Slash + 1);
    int Fd = open(Parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Fd < 0) return 0;
    // Aside first: the name is free whatever the tree holds.
    std::string Aside;
    for (int Try = 0; Try < 100; Try++) {
        std::string Name2 = "." + Name + ".removed~" + std::to_string(getpid()) + "." + std::to_string(Try);
        if (renameat2(Fd, Name.c_str(), Fd, Name2.c_str(), RENAME_NOREPLACE) == 0) {
            Aside = Name2;
            break;
        }
        if (errno != EEXIST) break;
    }
    bool Ok;
    if (Aside.empty()) {
        Ok = RemoveTreeAt(Fd, Name.c_str());
    } else {
        RemoveTreeAt(Fd, Aside.c_str());  // best effort: the name is free
        Ok = true;
    }
    close(Fd);
    return Ok;
}

// A usable log: a regular file with no other names.
static bool PlainFile(const struct stat& St) { return S_ISREG(St.st_mode) && St.st_nlink == 1; }

// The log files this run created, by path: the file is only ever written
// while the path still names that very file.
// Device and inode name the file; its owner tells it from a file of another
// user that got the inode number of ours after ours was removed.
struct LogRecord {
    std::string Path;
    dev_t Dev;
    ino_t Ino;
    uid_t Uid;
};
static std::vector<LogRecord> CreatedLogs;

static LogRecord* FindLog(const char* pPath) {
    for (LogRecord& R : CreatedLogs)
        if (R.Path == pPath) return &R;
    return nullptr;
}

static void Remember(const char* pPath, const struct stat& St) {
    LogRecord* R = FindLog(pPath);
    if (!R) {
        CreatedLogs.push_back(LogRecord{pPath, St.st_dev, St.st_ino, St.st_uid});
        return;
    }
    R->Dev = St.st_dev;
    R->Ino = St.st_ino;
    R->Uid = St.st_uid;
}

static void Forget(const char* pPath) {
    for (size_t i = 0; i < CreatedLogs.size(); i++)
        if (CreatedLogs[i].Path == pPath) {
            CreatedLogs.erase(CreatedLogs.begin() + static_cast<long>(i));
            return;
        }
}

static bool SameFile(const struct stat& St, const LogRecord& R) {
    return PlainFile(St) && St.st_dev == R.Dev && St.st_ino == R.Ino && St.st_uid == R.Uid &&
           St.st_uid == geteuid();
}

// Creates the log afresh; -1 with errno when that is not possible.
static int CreateLog(const char* pPath) {
    const mode_t Mode = static_cast<mode_t>(LogFileMode) & 0777;
    int Fd = open(pPath, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, Mode);
    if (Fd < 0) return -1;
    struct stat St;
    if (fchmod(Fd, Mode) != 0 || fstat(Fd, &St) != 0) {
        int Err = errno;
        close(Fd);
        errno = Err;
        return -1;
    }
    Remember(pPath, St);
    return Fd;
}

// Opens the plain file at the path for appending without following a link
// and without blocking on a FIFO; -1 unless it is a plain file (and, with a
// record, the recorded one).
static int OpenPlain(const char* pPath, const LogRecord* R) {
    int Fd = open(pPath, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (Fd < 0) return -1;
    struct stat Open;
    if (fstat(Fd, &Open) != 0 || !PlainFile(Open) || (R && !SameFile(Open, *R))) {
        close(Fd);
        errno = EEXIST;
        return -1;
    }
    int Flags = fcntl(Fd, F_GETFL);
    if (Flags >= 0) fcntl(Fd, F_SETFL, Flags & ~O_NONBLOCK);
    return Fd;
}

int OpenLogFile(const char* pPath, int Fresh) {
    if (!pPath || !*pPath) {
        errno = EINVAL;
        return -1;
    }
    for (int Try = 0; Try < 8; Try++) {
        struct stat St;
        bool Exists = lstat(pPath, &St) == 0;
        if (!Exists && errno != ENOENT) return -1;
        LogRecord* R = FindLog(pPath);
        if (Exists && R && SameFile(St, *R)) {
            // Ours, as created: append (or empty it for a fresh start).
            int Fd = OpenPlain(pPath, R);
            if (Fd < 0) {
                if (errno == ENOENT || errno == ELOOP || errno == EEXIST) continue;
                return -1;
            }
            if (Fresh && ftruncate(Fd, 0) != 0) {
                int Err = errno;
                close(Fd);
                errno = Err;
                return -1;
            }
            return Fd;
        }
        // Not a file this run created (or no longer it): whatever stands
        // there goes, and the file is made anew.
        if (R) Forget(pPath);
        if (!Exists) {
            int Fd = CreateLog(pPath);
            if (Fd >= 0 || errno != EEXIST) return Fd;
            continue;
        }
        if (RemoveEntry(pPath)) continue;
        // Not removable.  Root never writes a file it did not make; another
        // user, who may not remove an earlier run's log in a sticky
        // directory, may still append to a plain file that it can write.
        if (geteuid() == 0 || !PlainFile(St)) return -1;
        int Fd = OpenPlain(pPath, nullptr);
        if (Fd < 0) return -1;
        if (Fresh && ftruncate(Fd, 0) != 0) {
            int Err = errno;
            close(Fd);
            errno = Err;
            return -1;
        }
        struct stat Open;
        if (fstat(Fd, &Open) == 0) Remember(pPath, Open);
        return Fd;
    }
    errno = EAGAIN;
    return -1;
}

int LogFileReady(const char* pPath) {
    int Fd = OpenLogFile(pPath, 0);
    if (Fd < 0) return 0;
    close(Fd);
    return 1;
}

static std::string LogStarted;  // path of the log already begun in this run

int SysCmdLogReady(const char* pPath) { return LogFileReady(pPath); }

void PutLogMsg(const char* format, ...) {
    if (!flUseLog || !my_name) return;
    pLogPath = szTmp;
    std::string Path = std::string(pLogPath) + "/" + my_name + ".log";

    bool Fresh = LogStarted != Path;
    int Fd = OpenLogFile(Path.c_str(), Fresh);
    if (Fd >= 0) pLog = fdopen(Fd, "a");
    if (!pLog) {
        LogLostErrno = errno ? errno : EIO;
        LogLost++;
        if (Fd >= 0) close(Fd);
        fprintf(stderr, common_007, Path.c_str());
        fflush(stderr);
        return;
    }
    LogStarted = Path;
    va_list Args;
    va_start(Args, format);
    errno = 0;
    bool Written = vfprintf(pLog, format, Args) >= 0;
    va_end(Args);
    Written = fclose(pLog) == 0 && Written;
    pLog = nullptr;
    if (!Written) {
        // A full disk: the message did not reach the file.
        LogLostErrno = errno ? errno : EIO;
        LogLost++;
        fprintf(stderr, "ERROR: couldn't write %s: %s\n", Path.c_str(), strerror(LogLostErrno));
        fflush(stderr);
    }
}

// ---------------------------------------------------------------------------
// files

int CreateTextFile(const char* path, const char* mode, int permissions, const char* format, ...) {
    FILE* fp = path && mode ? fopen(path, mode) : nullptr;
    if (!fp) {
        fprintf(stderr, common_007, path ? path : "");
        fflush(stderr);
        return 0;
    }
    int Err = 0;
    if (format) {
        va_list Args;
        va_start(Args, format);
        if (vfprintf(fp, format, Args) < 0) Err = errno ? errno : EIO;
        va_end(Args);
    }
    if (!Err && permissions && fchmod(fileno(fp), static_cast<mode_t>(permissions)) != 0) Err = errno;
    // The text reaches the file at the close: a full disk shows only there.
    if (fclose(fp) != 0 && !Err) Err = errno ? errno : EIO;
    if (Err) {
        fprintf(stderr, "ERROR: couldn't write %s: %s\n", path, strerror(Err));
        fflush(stderr);
        return 0;
    }
    return 1;
}

int SysCmdP(int level, const char* format, ...) {
    char Cmd[512];
    va_list Args;
    va_start(Args, format);
    Cmd[0] = '\0';
    int Len = format ? vsnprintf(Cmd, sizeof Cmd, format, Args) : 0;
    va_end(Args);
    bool Reporting = level == 1 || level == 2;
    if (Len < 0 || Len >= static_cast<int>(sizeof Cmd)) {
        // A command line cut at its buffer would be another command: not run.
        if (Reporting) {
            fprintf(stderr, "%s: command line longer than %d characters, not run\n", common_035,
                    static_cast<int>(sizeof Cmd) - 1);
            fflush(stderr);
            if (level == 2) exit(1);
        }
        return -1;
    }
    if (Reporting) {
        printf("%s\n", Cmd);
    }
    fflush(stdout);
    fflush(stderr);
    errno = 0;
    int Status = SysCmdShell(Cmd);
    int Err = errno;
    if (Reporting && Status != 0 && !(Status == -1 && Err == EINTR)) {
        // The command's own result decides; the report names it.
        std::string Why;
        if (Status == -1)
            Why = strerror(Err ? Err : ECHILD);
        else if (WIFEXITED(Status))
            Why = "command failed with exit status " + std::to_string(WEXITSTATUS(Status));
        else if (WIFSIGNALED(Status))
            Why = "command killed by signal " + std::to_string(WTERMSIG(Status));
        else
            Why = "command ended abnormally";
        if (level == 2) {
            char Head[1024];
            snprintf(Head, sizeof Head, common_034, Cmd);
            size_t n = strlen(Head);
            while (n > 0 && Head[n - 1] == '\n') Head[--n] = '\0';
            fprintf(stderr, "%s: %s\n", Head, Why.c_str());
        } else {
            fprintf(stderr, "%s: %s\n", common_035, Why.c_str());
        }
        fflush(stderr);
        if (level == 2) exit(1);
    }
    sleep(1);
    return Status;
}

static bool Given(const char* p) { return p && *p; }

void CreateFile(const char* dir, const char* name, const char* mode, const char* owner, const char* group) {
    if (!Given(dir)) return;
    std::string Dir = StripFn(dir);
    if (!FindFile(Dir.c_str(), StripPath(dir))) SysCmd(CMD_MKDIR, SYSCMD_FATAL, "%s", dir);

    std::string Target = dir;
    if (Given(name)) {
        Target += "/";
        Target += name;
        SysCmd(CMD_TOUCH, SYSCMD_FATAL, "%s", Target.c_str());
    }
    if (Given(mode)) SysCmd(CMD_CHMOD, SYSCMD_FATAL, "%s %s", mode, Target.c_str());
    if (Given(owner)) SysCmd(CMD_CHOWN, SYSCMD_FATAL, "%s %s", owner, Target.c_str());
    if (Given(group)) SysCmd(CMD_CHGRP, SYSCMD_FATAL, "%s %s", group, Target.c_str());
}

void DeleteFile(const char* dir, const char* name) {
    if (!dir && !Given(name)) return;
    if (!FindFile(dir, name)) return;
    std::string Path;
    if (!dir)
        Path = name;
    else if (Given(name))
        Path = std::string(dir) + "/" + name;
    else
        Path = dir;
    SysCmd(CMD_RM_R, SYSCMD_WARN, "%s", Path.c_str());
}

void DeleteFile_(const char* path, const char* name) {
    if (!Given(path)) return;
    int Exists;
    if (!name) {
        std::string Dir = StripFn(path);
        Exists = FindFile(Dir.c_str(), StripPath(path));
    } else {
        Exists = FindFile(path, name);
    }
    if (!Exists) return;
    if (name)
        SysCmd(CMD_RM_R, SYSCMD_WARN, "%s/%s", path, name);
    else
        SysCmd(CMD_RM_R, SYSCMD_WARN, "%s", path);
}

void RenameFile(const char* dir, const char* oldName, const char* newName) {
    if (!Given(oldName) || !Given(newName)) return;
    if (dir) {
        if (FindFile(dir, oldName))
            SysCmd(-CMD_MV, SYSCMD_WARN, "%s/%s %s/%s", dir, oldName, dir, newName);
    } else if (FindFile(nullptr, oldName)) {
        // Without a directory both names are whole paths; the source decides.
        SysCmd(-CMD_MV, SYSCMD_WARN, "%s %s", oldName, newName);
    }
}

// ---------------------------------------------------------------------------
// host probes

static void CutAtLineBreak(char* p) { p[strcspn(p, "\r\n")] = '\0'; }

char* GetHostname(void) {
    char Name[256];
    if (gethostname(Name, sizeof Name - 1) != 0) return nullptr;
    Name[sizeof Name - 1] = '\0';
    CutAtLineBreak(Name);
    return SaveStr_(Name);
}

static char* UserFromId() {
    uid_t Uid = getuid();
    if (Uid == 0) return SaveStr_("root");
    return SaveStr("User ID:  %d", static_cast<int>(Uid));
}

char* GetUserName(void) {
    char* pCmd = GetCmd(CMD_WHOAMI);
    if (!pCmd) return UserFromId();
    fflush(stdout);
    FILE* fp = popen(pCmd, "r");
    PutMem(pCmd);
    if (!fp) return nullptr;
    char Name[256];
    bool Got = fgets(Name, sizeof Name, fp) != nullptr;
    pclose(fp);
    if (Got) CutAtLineBreak(Name);
    // whoami printed nothing: the user is named from the id instead.
    if (!Got || !Name[0]) return UserFromId();
    return SaveStr_(Name);
}

int SniffLprng(void) {
    if (!TestCmd(CMD_LPD)) return 0;
    ResponseLine* pList = GetCmdResponse(CMD_LPD, "LPRng", "%s", " -V 2>&1");
    int Found = 0;
    for (ResponseLine* p = pList; p; p = p->pNext)
        if (strstr(p->pLine, "LPRng")) Found = 1;
    FreeResponseList(pList);
    return Found;
}

int SniffCUPS(void) {
    char* p = CheckProcTableForExecs("cupsd");
    if (!p) return 0;
    PutMem(p);
    return 1;
}
