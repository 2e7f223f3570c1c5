// The package list interpreter: carries out <work area>/pkg/pkg.list line by
// line (copies, touches, directory copies, existence and kernel-release
// guards, running-program checks, new directories) with the key-value pairs
// that set modes, owners and groups, write wrappers, make links, rename and
// edit the installed files.  Every change a line makes to the machine, and
// every question a later line asks about what an earlier one made, goes
// through the change interface (setup_change.h), so that a plan follows the
// list exactly as a run carries it out.
//
// What a list may hold.  CheckPkgList reads the whole list before its first
// line is carried out and refuses it, with the list's line number and
// nothing changed yet, when
//   - it holds a NUL byte, a physical line longer than the line input takes
//     in one piece (509 characters and its line feed), or a continued line
//     longer than the line buffer (4095 characters): the line input would
//     cut such a line into lines of its own;
//   - a word is as long as the tokenizer's buffer (254 characters or more):
//     it would be cut to another word;
//   - a word holds a line feed: a continuation ("\" at the end of a line)
//     that joins the last word of a line with the first of the next;
//   - a word that reaches a command is not safe for the shell
//     (IsShellSafeText, the command layer's one rule);
//   - a path argument (the command's argument, the value of "name", a "bat"
//     name) has a ".." component, or is absolute where it names a path
//     inside the application directory (the argument, "name").  The
//     destination of "dirto" and the path of "link" must be absolute (a
//     relative one would name a place below the work area), obey the
//     character rule, and must lie in directories that only root can change
//     and that can be written now (TrustedPath, SetupWritablePlace).  The command word, the operator and
//     release of "v", the keys and the values of unknown keys never reach a
//     command and are not checked;
//   - a path inside the package or the application directory (the argument,
//     "name") crosses a symbolic link: it is resolved one component at a
//     time without following links (openat2 with RESOLVE_NO_SYMLINKS, or
//     openat with O_NOFOLLOW per component), in the package directory and
//     in the application directory of an installation being upgraded;
//   - a sed value breaks the sed rule below, or sed in its sandbox mode
//     refuses it (it is read by sed, on empty input, before any change).
// The interpreter applies the same rules to every word it uses, and looks at
// each path again, without following links, as the line acts (the tree may
// have changed in between), so a list that was not checked first cannot get
// an unsafe word into a command, or act through a link, either.
//
// sed values.  The value of "sed" is split into words the way a shell splits
// plain text: blanks and tabs separate words; '...' holds any text as it
// stands (blanks too); "..." likewise, but may not hold "$", "`" or "\".
// Outside quotes every printable character stands for itself (a backslash
// stays a backslash), except the shell's command characters ; & | < > ( )
// and "`", and a "$" that would start an expansion ("$" followed by a name
// or one of { ( @ * # ? ! $ -); such a value is refused, as are control
// characters and an unbalanced quote.  The words may only be the options
// -e, -E, -r and -n, each a word of its own, the expression after each -e,
// or one script word when there is no -e: other options (-i, --in-place and
// its abbreviations, -f, -s ...) and words sed would read as files are
// refused.  sed runs with --sandbox, which refuses its e, r and w commands.
// Each word then reaches sed as
// one single-quoted word (ShellQuote), or as it is when it is safe as it
// stands, so s/a/b/, -e, anchors (^ $) and character classes ([a-z]) keep
// working and nothing of the value is ever interpreted by a shell.  sed
// writes into a temporary file of a name made unique when it is created
// (/tmp/<program name>.tmp.XXXXXX, O_EXCL), which then replaces the edited
// file through a temporary file beside it (mode and owner kept).
//
// Copies.  Every file that a line copies into place (c and the other copy
// words, dir, dirto) is written to a temporary name in its directory and
// renamed over the old one (SafeReplaceCopy with the source's mode and
// owner, as cp -p), so a full disk, a crash or a running program leaves the
// old file whole.  The files of one directory of a copy are written first,
// then made durable and renamed together (SafeReplaceCommitAll: each synced
// before it replaces its old one, the directory synced once after them).
// The log shows the cp row's command line as before.  A
// copy that fails ends the run: the failure is logged and printed, the work
// area removed, and the run ends with SetupFailureStatus().
//
// Directories: a directory that a copy or a "newdir" line makes is built at
// a temporary name (<name>.XXXXXX~), given its mode (for "newdir" also the
// line's mode, owner and group) and renamed into place, so that no run cut
// short leaves a half copied directory or one without its mode at its name.
// What such a run left at the temporary names of a file, link or directory
// about to be replaced is removed first (RemoveStaleTemps): names of
// exactly the form <name>.kvtmp~XXXXXX~ or <name>.kvtmp~<pid>.<n>~, never
// a user's own <name>.backup~, and only where nobody but root (or the owner
// the list gave a directory of the installation) can have made them.
//
// Repeatable upgrades: a link whose path already is a link to the wanted
// target is left alone, a link elsewhere (an old installation's) is
// replaced, also on a "newdir" line whose directory exists (whose other
// pairs are skipped); "name" moving a directory onto an existing directory merges into
// it instead of nesting the new copy inside; "dirto X D" into a D that
// already is the copy of X (D holds every entry of X, no D/X) copies into D.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include "setup_install.h"

static const char szPkgDelims[] = " \r\n";  // a tab is not a separator
static const char szPkgCommands[] = ",dir,dirto,t,c,m,#,v,s,newdir,checkps";
static const char szPkgKeys[] = ",mode,bat,owner,group,link,name,sed";
static const char szReleaseOps[] = ",<,<=,=,>,>=,";

enum { CMD_DIR = 1, CMD_DIRTO, CMD_TOUCH_, CMD_COPY, CMD_MODIFY, CMD_COMMENT, CMD_VERSION,
       CMD_SAME, CMD_NEWDIR, CMD_CHECKPS };
unsigned char flInstallComplete = 0;

// The lines of the list that install something (copies, touches, directory
// commands), counted by CheckPkgList for the progress line.
static int nPkgInstallLines = 0;

static bool InstallsFiles(int which)
{
    return which == CMD_DIR || which == CMD_DIRTO || which == CMD_TOUCH_ || which == CMD_COPY ||
           which == CMD_NEWDIR;
}

// On a terminal, "installing N of M files" in one line that is drawn again
// in place as the list goes on (the commands' dots behind it are wiped by
// the next drawing); elsewhere nothing, the dots stay what a script reads.
static void ShowPkgProgress(int done)
{
    static const bool terminal = [] {
        const char* term = getenv("TERM");
        return isatty(STDOUT_FILENO) && term != NULL && strcmp(term, "dumb") != 0;
    }();
    if (!terminal || nPkgInstallLines == 0)
        return;
    if (done == 0)
        SysCmdEndDots();
    printf("\r%s: installing %d of %d files\033[K", my_name ? my_name : "setup", done,
           nPkgInstallLines);
    fflush(stdout);
    flSysCmdDotOpen = 1;  // the next line of its own starts below it
}

enum { KEY_MODE = 1, KEY_BAT, KEY_OWNER, KEY_GROUP, KEY_LINK, KEY_NAME, KEY_SED };

// Scan position in the current package-list line.  Every word is taken with
// an explicit start, so the commands run in between (which tokenize texts of
// their own) cannot move it; the word is copied out of the tokenizer's buffer.
struct PkgCursor {
    const char* pos;

    bool Next(std::string& word)
    {
        char* w = GetToken(pos, szPkgDelims);
        pos = szTokenIn;
        if (w == NULL)
            return false;
        word = w;
        return true;
    }

    // The rest of the line up to a carriage return or line feed.
    std::string Rest()
    {
        const char* end = pos + strcspn(pos, "\r\n");
        std::string rest(pos, end);
        pos = end + strlen(end);
        return rest;
    }
};

// ---------------------------------------------------------------------------
// Word rules.  Each returns NULL for a word that may be used, else why not.

static bool HasDotDot(const std::string& w)
{
    size_t start = 0;
    for (;;) {
        size_t end = w.find('/', start);
        std::string part = w.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "..")
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

// Faults every word shares: joined by a continuation, cut by the tokenizer.
static const char* WordFault(const std::string& w)
{
    if (w.find('\n') != std::string::npos)
        return "joins two lines (a continuation inside a word)";
    if (w.size() >= TOKEN_BUF_SIZE - 1)
        return "is too long for a word (it would be cut)";
    return NULL;
}

static const char* ShellFault(const std::string& w)
{
    if (const char* why = WordFault(w))
        return why;
    if (!IsShellSafeText(w.c_str()))
        return "holds characters that the shell would interpret";
    return NULL;
}

// A path inside the application directory (or the package directory).
static const char* InsideFault(const std::string& w)
{
    if (const char* why = ShellFault(w))
        return why;
    if (w[0] == '/')
        return "is absolute where a path inside the application directory is meant";
    if (HasDotDot(w))
        return "leaves the application directory (a \"..\" component)";
    return NULL;
}

// A place outside the application directory that a line writes into (the
// destination of "dirto", the path of "link"): only an absolute path names
// it; a relative one would name a place below the work area.
static const char* DestFault(const std::string& w)
{
    if (const char* why = ShellFault(w))
        return why;
    if (w[0] != '/')
        return "is not an absolute path";
    return NULL;
}

// A name below /usr/bin ("bat").
static const char* BatFault(const std::string& w)
{
    if (const char* why = ShellFault(w))
        return why;
    if (HasDotDot(w))
        return "leaves /usr/bin (a \"..\" component)";
    return NULL;
}

static bool NameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The words of a sed value as sed will read them: only the options -e, -E,
// -r and -n, each spelled out as a word of its own; every other word is an
// expression, the one after each -e, or the script when no -e is given.  A
// word that sed would take for a file to read (a second script word, or any
// word beside -e expressions) and every other option (-i and --in-place in
// all their spellings, -f, -s, --expression=..., clusters like -ni) are
// refused: sed reads and writes the file of the line, and only that one.
static const char* SedWordsFault(const std::vector<std::string>& words)
{
    static std::string why;
    bool withE = false;
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "-e") {
            withE = true;
            ++i;  // its expression, whatever it looks like
        }
    }
    bool script = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "-e") {
            if (i + 1 == words.size())
                return "ends with -e and no expression after it";
            script = true;
            ++i;
            continue;
        }
        if (w == "-E" || w == "-r" || w == "-n")
            continue;
        if (w.size() > 1 && w[0] == '-' && w[1] != '-') {
            // A cluster of short options; e, f and l take the rest as argument.
            for (size_t k = 1; k < w.size(); ++k) {
                if (w[k] == 'i')
                    return "asks sed to edit files in place (-i)";
                if (w[k] == 'e' || w[k] == 'f' || w[k] == 'l')
                    break;
            }
        }
        if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
            // getopt takes any unambiguous abbreviation: --i, --in, --in-pl ...
            const std::string name = w.substr(2, w.find('=') == std::string::npos ? std::string::npos
                                                                                  : w.find('=') - 2);
            if (std::string("in-place").compare(0, name.size(), name) == 0)
                return "asks sed to edit files in place (--in-place)";
        }
        if (!w.empty() && w[0] == '-') {
            why = "gives sed the option \"" + w + "\" (only -e, -E, -r and -n are taken)";
            return why.c_str();
        }
        if (withE || script) {
            why = "names a file for sed to read (\"" + w +
                  "\"); sed edits the file of the line and only that one";
            return why.c_str();
        }
        script = true;
    }
    if (!script)
        return "holds no sed expression";
    return NULL;
}

// Splits a sed value into its words (see the header comment).  NULL when
// the value may be used, else why not.
static const char* SplitSedValue(const std::string& value, std::vector<std::string>& words)
{
    words.clear();
    std::string cur;
    bool inWord = false;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == ' ' || c == '\t') {
            if (inWord)
                words.push_back(cur);
            cur.clear();
            inWord = false;
            continue;
        }
        if ((unsigned char)c < 0x20 || c == 0x7f)
            return "holds a control character";
        inWord = true;
        if (c == '\'' || c == '"') {
            size_t end = value.find(c, i + 1);
            if (end == std::string::npos)
                return "holds an unbalanced quote";
            std::string part = value.substr(i + 1, end - i - 1);
            for (char q : part) {
                if ((unsigned char)q < 0x20 || q == 0x7f)
                    return "holds a control character";
                if (c == '"' && (q == '$' || q == '`' || q == '\\'))
                    return "holds \"$\", \"`\" or \"\\\" inside double quotes";
            }
            cur += part;
            i = end;
            continue;
        }
        if (strchr(";&|<>()`", c) != NULL)
            return "holds characters that the shell would interpret";
        if (c == '$' && i + 1 < value.size() &&
            (NameChar(value[i + 1]) || strchr("{(@*#?!$-", value[i + 1]) != NULL))
            return "holds a \"$\" that the shell would expand";
        cur += c;
    }
    if (inWord)
        words.push_back(cur);
    return SedWordsFault(words);
}

// ---------------------------------------------------------------------------
// Refusals.

// Physical line number of the line being carried out (0: unknown).
static int nPkgLine = 0;

static void ReportRefusal(int line, const char* what, const std::string& word, const char* why)
{
    std::string shown(word);
    for (char& c : shown)
        if ((unsigned char)c < 0x20 || c == 0x7f)
            c = '?';
    if (line > 0) {
        printf("ERROR: package list line %d: %s \"%s\" %s; refused\n", line, what, shown.c_str(), why);
        PutLogMsg("ERROR: package list line %d: %s \"%s\" %s; refused\n", line, what, shown.c_str(),
                  why);
    } else {
        printf("ERROR: package list: %s \"%s\" %s; refused\n", what, shown.c_str(), why);
        PutLogMsg("ERROR: package list: %s \"%s\" %s; refused\n", what, shown.c_str(), why);
    }
    fflush(stdout);
}

// The run ends: the work area goes, the status tells whether anything had
// been changed already.
[[noreturn]] static void EndPkgRun(int status = SetupFailureStatus())
{
    if (pKavelInstallDir != NULL)
        RemoveWorkArea(pKavelInstallDir);
    exit(status);
}

// Used by the interpreter: an unsafe word ends the run before it is used.
static const std::string& Require(const char* (*rule)(const std::string&), const char* what,
                                  const std::string& word)
{
    if (const char* why = rule(word)) {
        ReportRefusal(nPkgLine, what, word, why);
        EndPkgRun();
    }
    return word;
}

// ---------------------------------------------------------------------------
// Paths without links.  A path that a list line names below the application
// directory (or the package directory) is resolved one component at a time
// without following any symbolic link: a link may stay in the package, but
// no command acts through one.

// Whether <base>/<rel> crosses a symbolic link, as far as it exists.  0: no
// component that exists is a link (a missing one ends the look: nothing
// below it exists either); ELOOP with `at` set to the first component that
// is one (relative to base); another errno when base cannot be opened.  A
// missing base holds nothing and gives 0.
static int FindLinkIn(const std::string& base, const std::string& rel, std::string& at)
{
    at.clear();
    int dir = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return errno == ENOENT ? 0 : errno;
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
    {
        struct open_how how;
        memset(&how, 0, sizeof how);
        how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const int fd = (int)syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
        if (fd >= 0) {
            struct stat st;
            const bool link = fstat(fd, &st) == 0 && S_ISLNK(st.st_mode);
            close(fd);
            if (!link) {
                close(dir);
                return 0;
            }
        } else if (errno == ENOENT || errno == ENOTDIR) {
            close(dir);
            return 0;
        }
        // A link (ELOOP), or no openat2 here (ENOSYS, EPERM under a filter):
        // the walk below names the link, or does the whole look.
    }
#endif
    std::string prefix;
    int err = 0;
    for (const std::string& part : NameParts(rel)) {
        prefix += (prefix.empty() ? "" : "/") + part;
        const int fd = openat(dir, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            err = errno == ENOENT || errno == ENOTDIR ? 0 : errno;
            break;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            err = errno;
            close(fd);
            break;
        }
        close(dir);
        dir = fd;
        if (S_ISLNK(st.st_mode)) {
            at = prefix;
            err = ELOOP;
            break;
        }
        if (!S_ISDIR(st.st_mode))
            break;  // a file in the middle: the command fails by itself
    }
    close(dir);
    return err;
}

// Why <base>/<rel> may not be used (it crosses a link, or cannot be looked
// at), else NULL.
static const char* LinkFault(const std::string& base, const std::string& rel)
{
    static std::string why;
    std::string at;
    const int err = FindLinkIn(base, rel, at);
    if (err == 0)
        return NULL;
    if (err == ELOOP)
        why = "crosses the symbolic link " + base + "/" + at + " (no command acts through a link)";
    else
        why = "cannot be looked at in " + base + ": " + strerror(err);
    return why.c_str();
}

// At the time a line acts: a path that crosses a link ends the run.
static void RequireNoLink(const char* what, const std::string& base, const std::string& rel)
{
    if (const char* why = LinkFault(base, rel)) {
        ReportRefusal(nPkgLine, what, rel, why);
        EndPkgRun();
    }
}

// ---------------------------------------------------------------------------
// sed in its sandbox mode.  GNU sed's --sandbox rejects the commands e, r and
// w (and the e and w flags of s) when it reads the script: the value can
// neither run a command nor read or write another file.

// The environment of a program started here: a fixed PATH, the language.
static std::vector<std::string> ChildEnvironment()
{
    std::vector<std::string> env{"PATH=" SETUP_PATH};
    for (char** e = environ; e != NULL && *e != NULL; ++e)
        if (strncmp(*e, "LANG=", 5) == 0 || strncmp(*e, "LC_", 3) == 0)
            env.push_back(*e);
    return env;
}

// Runs sed --sandbox with the words on empty input (no file operand: the
// words were checked), its output discarded; its first error line in
// `message`.  The exit status, or -1 when it could not be run.
static int RunSedOnNothing(const std::vector<std::string>& words, std::string& message)
{
    message.clear();
    char* sed = GetCmdNoFlags(CMD_SED);
    if (sed == NULL) {
        message = "sed is not found";
        return -1;
    }
    const std::string path(sed);
    PutMem(sed);
    std::vector<std::string> args{path, "--sandbox"};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(NULL);
    std::vector<std::string> env = ChildEnvironment();
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(NULL);

    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        message = strerror(errno);
        return -1;
    }
    fflush(NULL);
    const pid_t pid = fork();
    if (pid < 0) {
        message = strerror(errno);
        close(pipefd[0]);
        close(pipefd[1]);
        return -1;
    }
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
        }
        dup2(pipefd[1], 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(pipefd[1]);
    char buf[512];
    ssize_t n;
    std::string err;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0 && err.size() < 4096)
            err.append(buf, (size_t)n);
    close(pipefd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    message = err.substr(0, err.find('\n'));
    if (!WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Whether the sed found has the sandbox mode (asked once).  NULL when it
// has, else why not.
static const char* SedSandboxFault()
{
    static int known = -1;
    static std::string why;
    if (known < 0) {
        std::string message;
        known = RunSedOnNothing({"-n", "-e", "p"}, message) == 0;
        char* sed = GetCmdNoFlags(CMD_SED);
        why = std::string("cannot be given to sed safely: ") + (sed ? sed : "sed") +
              " has no --sandbox mode" + (message.empty() ? "" : " (" + message + ")");
        PutMem(sed);
    }
    return known ? NULL : why.c_str();
}

// Whether sed in its sandbox mode takes the words as a script: NULL, else
// why not (sed's own message: an e, r or w command, a bad expression).
static const char* SedScriptFault(const std::vector<std::string>& words)
{
    static std::string why;
    if (const char* fault = SedSandboxFault())
        return fault;
    std::string message;
    const int rc = RunSedOnNothing(words, message);
    if (rc == 0)
        return NULL;
    why = "is refused by sed in its sandbox mode" + (message.empty() ? std::string() : ": " + message);
    return why.c_str();
}

// ---------------------------------------------------------------------------
// Command rows written to the log the way SysCmd writes them, for the steps
// that are done here with system calls instead of the row's program.

static std::string RowText(int index, const std::string& args)
{
    const SysCmdRow& sh = ComList[CMD_SH];
    const SysCmdRow& row = ComList[index];
    std::string text = std::string(sh.pDir ? sh.pDir : "") + "/" + sh.pCmd + " -c \"";
    text += std::string(row.pDir ? row.pDir : "") + "/" + row.pCmd + " " + row.pFlags + " ";
    return text + args;
}

static void LogRow(int index, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void LogRow(int index, const char* format, ...)
{
    if (!flSysCmdLog)
        return;
    va_list ap;
    va_start(ap, format);
    char* args = NULL;
    if (vasprintf(&args, format, ap) < 0)
        args = NULL;
    va_end(ap);
    SysCmdDot();
    PutLogMsg("%s\n", RowText(index, args ? args : "").c_str());
    free(args);
}

// ---------------------------------------------------------------------------
// The list's chmod, chown, chgrp, ln, mv and touch rows done by system calls:
// the log shows the row's command line as SysCmd writes it, and a row that
// fails ends the run as a fatal-mode SysCmd does, with the same messages
// (the row's reason in place of the program's error output).  What these
// calls do not cover (a symbolic mode, an owner given as "user." ...) goes
// to the row's program as before, logged once.

// Whether the row and the shell are located, as SysCmd needs them.
static bool RowReady(int index)
{
    return TestCmd(CMD_SH) && TestCmd(index);
}

[[noreturn]] static void RowFailed(int index, const std::string& args, const std::string& reason)
{
    const SysCmdRow& row = ComList[index];
    const std::string shown =
        std::string(row.pDir ? row.pDir : "") + "/" + row.pCmd + " " + row.pFlags + " " + args;
    PutLogMsg("%s\n", reason.c_str());
    PutLogMsg("%s: command failed with exit status 1\n", common_035);
    SysCmdFatalExit("command failed with exit status 1", shown.c_str(), reason.c_str());
}

static std::string Reason(int index, const std::string& path, int err)
{
    return std::string(ComList[index].pCmd) + ": " + path + ": " + strerror(err);
}

// A numeric mode of one to four octal digits; -1 for anything else.
static int OctalMode(const std::string& v)
{
    if (v.empty() || v.size() > 4)
        return -1;
    int mode = 0;
    for (char c : v) {
        if (c < '0' || c > '7')
            return -1;
        mode = mode * 8 + (c - '0');
    }
    return mode;
}

// chmod MODE PATH (a numeric mode; a directory keeps its set-id bits, as
// chmod keeps them for a mode of four digits or fewer).  false when the
// mode is not one these calls take.  The entry is reached and changed by
// descriptors (SetupWalkPlace): nothing swapped in on the way since it was
// checked can move the change elsewhere.  A link below the application
// directory is refused (chmod would follow it); one in a place of root's
// outside it (a spool directory that is a link) is followed, as chmod does.
static bool ChmodCall(const std::string& value, const std::string& path, const std::string& args)
{
    const int mode = OctalMode(value);
    if (mode < 0)
        return false;
    std::string base, rel, failed;
    SetupSplitPlace(path, base, rel);
    const bool inApp = pAppDir != NULL && base == pAppDir;
    bool follow = false;
    int err = SetupWalkPlace(path, false, [&](const SetupWalkItem& it) {
        if (S_ISLNK(it.st.st_mode)) {
            if (inApp)
                return ELOOP;
            follow = true;
            return 0;
        }
        mode_t m = (mode_t)mode;
        if (S_ISDIR(it.st.st_mode))
            m |= it.st.st_mode & (S_ISUID | S_ISGID);
        return SetupChmodItem(it, m);
    }, failed);
    if (err == 0 && follow) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            err = errno;
        else if (chmod(path.c_str(), (mode_t)mode | (S_ISDIR(st.st_mode) ? st.st_mode & (S_ISUID | S_ISGID) : 0)) != 0)
            err = errno;
        failed = path;
    }
    if (err != 0)
        RowFailed(CMD_CHMOD, args, Reason(CMD_CHMOD, failed.empty() ? path : failed, err));
    return true;
}

// A user or group name, or a number that names none.  false when neither.
static bool IdOf(const std::string& name, bool user, unsigned* id)
{
    if (name.empty())
        return false;
    if (user) {
        if (struct passwd* pw = getpwnam(name.c_str())) {
            *id = pw->pw_uid;
            return true;
        }
    } else if (struct group* gr = getgrnam(name.c_str())) {
        *id = gr->gr_gid;
        return true;
    }
    if (name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *id = (unsigned)strtoul(name.c_str(), NULL, 10);
    return true;
}

// chown -R OWNER PATH (index CMD_CHOWN: "user", "user:group" or ":group")
// or chgrp -R GROUP PATH, never through a link.  A name that names nobody
// fails the row as the program would.  false when the value has a form
// these calls do not take ("user:", "user.group"): the program does it.
// The owner and group of a chown or chgrp value: false for a form these
// calls do not take; a name that names nobody fails the row (args) as the
// program would.
static bool ChownIds(int index, const std::string& value, const std::string& args, uid_t* uidOut,
                     gid_t* gidOut)
{
    uid_t uid = (uid_t)-1;
    gid_t gid = (gid_t)-1;
    unsigned id = 0;
    const size_t colon = index == CMD_CHGRP ? std::string::npos : value.find(':');
    const std::string user = index == CMD_CHGRP ? std::string() : value.substr(0, colon);
    const std::string group = index == CMD_CHGRP ? value
                              : colon == std::string::npos ? std::string()
                                                           : value.substr(colon + 1);
    if ((user.empty() && group.empty()) || (colon != std::string::npos && group.empty()) ||
        (colon == std::string::npos && user.find('.') != std::string::npos))
        return false;
    const std::string word = ComList[index].pCmd;
    if (!user.empty()) {
        if (!IdOf(user, true, &id))
            RowFailed(index, args, word + ": invalid user: '" + user + "'");
        uid = (uid_t)id;
    }
    if (!group.empty()) {
        if (!IdOf(group, false, &id))
            RowFailed(index, args, word + ": invalid group: '" + group + "'");
        gid = (gid_t)id;
    }
    *uidOut = uid;
    *gidOut = gid;
    return true;
}

// A plan meets an owner or group that names nobody where the run would:
// the row fails the same way, before the change is recorded.
static void PlanChownIds(int index, const std::string& value, const std::string& args)
{
    uid_t uid;
    gid_t gid;
    if (flSetupChangeRecordOnly && index != CMD_CHMOD && RowReady(index))
        ChownIds(index, value, args, &uid, &gid);
}

static bool ChownCall(int index, const std::string& value, const std::string& path,
                      const std::string& args)
{
    uid_t uid = (uid_t)-1;
    gid_t gid = (gid_t)-1;
    if (!ChownIds(index, value, args, &uid, &gid))
        return false;
    // The whole tree by descriptors: a directory swapped for a link, or
    // renamed, while the walk is inside it never takes the change out of
    // the tree (the tree may be another user's, given to it by the list).
    std::string failed;
    const int err = SetupWalkPlace(path, true, [&](const SetupWalkItem& it) {
        return SetupChownItem(it, uid, gid);
    }, failed);
    if (err != 0)
        RowFailed(index, args, Reason(index, failed.empty() ? path : failed, err));
    return true;
}

// A chmod, chown or chgrp row on path (the row's words in args), logged.
static void AttrRow(int index, const std::string& value, const std::string& path,
                    const std::string& args)
{
    const SetupChangeWork work = [&] {
        if (!RowReady(index)) {
            SysCmd(index, 2, "%s", args.c_str());  // says what is missing
            return;
        }
        LogRow(index, "%s", args.c_str());
        const bool done = index == CMD_CHMOD ? ChmodCall(value, path, args)
                                             : ChownCall(index, value, path, args);
        if (!done)
            SysCmd(-index, 2, "%s", args.c_str());
    };
    if (index == CMD_CHMOD) {
        SetupChangeMode(path, work);
    } else {
        PlanChownIds(index, value, args);
        SetupChangeOwner(path, work);
    }
}

// touch PATH: made when missing (mode 666 less the umask), its times set to now.
static void TouchRowNow(const std::string& path);

static void TouchRow(const std::string& path)
{
    SetupChangeWrite(path, "", [&] { TouchRowNow(path); });
}

static void TouchRowNow(const std::string& path)
{
    if (!RowReady(CMD_TOUCH)) {
        SysCmd(CMD_TOUCH, 2, "%s", path.c_str());
        return;
    }
    LogRow(CMD_TOUCH, "%s", path.c_str());
    // Made in its directory reached by descriptors (no link on the way,
    // nor one swapped in since the line was checked).
    std::string base, rel, leaf, at;
    SetupSplitPlace(path, base, rel);
    const int dir = SetupOpenParentBeneath(base, rel, leaf, at);
    int err = dir < 0 ? -dir : 0;
    if (dir >= 0) {
        int fd = openat(dir, leaf.c_str(),
                        O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (futimens(fd, NULL) != 0)
                err = errno;
            close(fd);
        } else if (errno == EISDIR) {
            if (utimensat(dir, leaf.c_str(), NULL, AT_SYMLINK_NOFOLLOW) != 0)
                err = errno;
        } else {
            err = errno;
        }
        close(dir);
    }
    if (err != 0)
        RowFailed(CMD_TOUCH, path, Reason(CMD_TOUCH, path, err));
}

// A copy that failed: reported with its object and the system's reason.
[[noreturn]] static void CopyFailed(const std::string& object, int err)
{
    PutLogMsg("ERROR: %s: %s\n", object.c_str(), strerror(err));
    printf("ERROR: %s: %s\n", object.c_str(), strerror(err));
    fflush(stdout);
    EndPkgRun();
}

// ---------------------------------------------------------------------------
// Copies that replace files through temporary names.

static std::string BaseOf(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The entry names of a directory, without "." and "..".
static int ListDir(const std::string& dir, std::vector<std::string>& names)
{
    names.clear();
    DIR* d = opendir(dir.c_str());
    if (d == NULL)
        return errno;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    return 0;
}

// The directory that holds the entry at path (the application directory's
// own path or a trusted one's), reached without following any link below
// the application directory (SetupOpenParentBeneath): a descriptor, with
// the entry's name in leaf, or -errno.
static int OpenParentOf(const std::string& path, std::string& leaf)
{
    std::string base, rel, at;
    SetupSplitPlace(path, base, rel);
    return SetupOpenParentBeneath(base, rel, leaf, at);
}

// The subdirectory name of dirFd, opened without following a link: a
// descriptor or -1 with errno.
static int OpenSubdir(int dirFd, const std::string& name)
{
    return openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// 1 when entry is a temporary name that a replacement of <base> makes:
// <base>.kvtmp~XXXXXX~ (SafeReplace, the directories made whole) or
// <base>.kvtmp~<pid>.<n>~ (ReplaceLink, CopyLink); nothing else, so that a
// user's own <base>.backup~ or <base>.before~ is never taken for one.
static bool IsTempNameOf(const std::string& entry, const std::string& base)
{
    // A replacement's temporary file, or a link's ("<pid>.<n>" in the middle).
    if (IsSafeReplaceTemp(entry.c_str(), base.c_str()))
        return true;
    static const std::string infix = SAFE_TEMP_INFIX;
    const size_t head = base.size() + infix.size();
    if (entry.size() < head + 2 || entry.compare(0, base.size(), base) != 0 ||
        entry.compare(base.size(), infix.size(), infix) != 0 || entry.back() != '~')
        return false;
    const std::string mid = entry.substr(head, entry.size() - head - 1);
    bool digits = true;
    int dots = 0;
    for (size_t i = 0; i < mid.size(); ++i) {
        const unsigned char c = (unsigned char)mid[i];
        if (c == '.' && i > 0 && i + 1 < mid.size())
            ++dots;
        else if (!isdigit(c))
            digits = false;
    }
    return digits && dots == 1;
}

// Whether stale temporaries may be removed from dir: a directory that only
// root, or the owner the package list gave it inside the application
// directory, can add names to: owned by root (or lying below the
// application directory), writable by its group only when that is root's
// group (the application directory is 775), never by others.  Its owner in
// *owner.  dir is open at dirFd.
static bool TempsRemovableIn(int dirFd, const std::string& dir, uid_t* owner)
{
    struct stat st;
    if (fstat(dirFd, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    *owner = st.st_uid;
    const std::string app = pAppDir != NULL ? std::string(pAppDir) + "/" : std::string();
    const bool inApp = !app.empty() && (dir + "/").compare(0, app.size(), app) == 0;
    return (st.st_uid == geteuid() || inApp) && (st.st_mode & S_IWOTH) == 0 &&
           ((st.st_mode & S_IWGRP) == 0 || st.st_gid == 0);
}

void RemoveStaleTemps(const char* path)
{
    // The names ending in "~" of each directory, listed once per run: the
    // temporary files this run makes later are never among them.
    static std::map<std::string, std::vector<std::string>> listed;
    const std::string p(path);
    const size_t slash = p.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    const std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    // The directory reached by descriptors (never through a link below the
    // application directory); what is removed is removed inside it.
    std::string leaf;
    const int dirFd = OpenParentOf(p, leaf);
    if (dirFd < 0) {
        listed.emplace(dir, std::vector<std::string>());  // as an empty one
        return;
    }
    auto it = listed.find(dir);
    if (it == listed.end()) {
        std::vector<std::string> names, tilde;
        SetupListDirFd(dirFd, names);
        for (const std::string& n : names)
            if (!n.empty() && n.back() == '~')
                tilde.push_back(n);
        it = listed.emplace(dir, tilde).first;
    }
    for (const std::string& n : it->second) {
        if (!IsTempNameOf(n, base))
            continue;
        const std::string stale = dir + "/" + n;
        struct stat st;
        if (fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // Only what nobody else can have made: an entry of root's (or of
        // the directory's owner) in a directory nobody else can change.  A
        // directory of that name is what a copy of an earlier run, cut
        // short, left: removed only when it is root's, in a directory of
        // root's.
        uid_t owner = 0;
        const bool removable = TempsRemovableIn(dirFd, dir, &owner) &&
                               (st.st_uid == geteuid() || (st.st_uid == owner && !S_ISDIR(st.st_mode))) &&
                               (!S_ISDIR(st.st_mode) || owner == geteuid());
        if (!removable) {
            PutLogMsg("WARNING_MSG: %s looks like a temporary file of setup but may be another "
                      "user's; left alone\n",
                      stale.c_str());
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // A directory copy cut short.
            if (IsShellSafeText(stale.c_str()))
                SetupChangeRemove(stale, [&] { SysCmd(CMD_RM_R, SYSCMD_WARN, " %s", stale.c_str()); });
        } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
            SetupChangeRemove(stale, [&] {
                if (unlinkat(dirFd, n.c_str(), 0) == 0)
                    PutLogMsg("removed %s, left by an earlier run\n", stale.c_str());
            });
        }
    }
    close(dirFd);
}

// Mode, owner and times of st given to the entry, through its descriptor
// (SetupWalkPlace: never through a link, nor one swapped in on the way).
static int TakeAttributesOf(const SetupWalkItem& it, const struct stat& st)
{
    if (geteuid() == 0)
        if (const int err = SetupChownItem(it, st.st_uid, st.st_gid))
            return err;
    if (!S_ISLNK(st.st_mode))
        if (const int err = SetupChmodItem(it, st.st_mode & 07777))
            return err;
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    const int rc = it.fd >= 0 ? futimens(it.fd, times)
                              : utimensat(it.dirFd, it.name, times, AT_SYMLINK_NOFOLLOW);
    return rc != 0 && errno != ENOTSUP ? errno : 0;
}

// Here for the directory open at fd (the entry name of dirFd).
static int TakeAttributesFd(int dirFd, const std::string& name, int fd, const struct stat& st)
{
    SetupWalkItem it;
    it.dirFd = dirFd;
    it.name = name.c_str();
    it.fd = fd;
    if (fstat(fd, &it.st) != 0)
        return errno;
    return TakeAttributesOf(it, st);
}

// What the list is making at this moment, for DropPkgTemporaries: the
// directories built at temporary names (until they get their names), the
// batches of copies written but not yet renamed, the sed edit's file.
static std::vector<std::string> gTempDirs;
struct CopyBatch;
static std::vector<CopyBatch*> gBatches;
static std::string sEditTemp;
static std::string sEditInput;  // the copy sed reads in a directory another user can change

// A directory made at a temporary name beside the entry name of the
// directory open at dirFd (<name>.kvtmp~XXXXXX~, mode 700, never an entry
// that existed before; shown as path): its name there in tmpName.  0, or
// errno.
static int MakeTempDirAt(int dirFd, const std::string& name, const std::string& path,
                         std::string& tmpName)
{
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned seed = (unsigned)getpid() * 2246822519u ^ (unsigned)time(NULL);
    for (int i = 0; i < 1000; ++i) {
        std::string suffix = SAFE_TEMP_INFIX;
        for (int k = 0; k < 6; ++k) {
            seed = seed * 1103515245u + 12345u;
            suffix += chars[(seed >> 16) % (sizeof chars - 1)];
        }
        suffix += "~";
        if (mkdirat(dirFd, (name + suffix).c_str(), 0700) == 0) {
            tmpName = name + suffix;
            gTempDirs.push_back(path + suffix);
            return 0;
        }
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

// The missing parents of path, made as mkdir -p makes them.
static int MakeParents(const std::string& path)
{
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/')
            continue;
        const std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

// The missing parents of path, made as mkdir -p makes them: those below
// the application directory one at a time from their parent's descriptor,
// never through a link.  The descriptor of path's directory (its entry name
// in leaf), or -errno.
static int MakeParentsBeneath(const std::string& path, std::string& leaf)
{
    std::string base, rel;
    SetupSplitPlace(path, base, rel);
    if (const int err = MakeParents(base + "/"))
        return -err;
    std::vector<std::string> parts = NameParts(rel);
    leaf = parts.empty() ? "." : parts.back();
    int dir = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -errno;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == "..")
            return close(dir), -EXDEV;
        if (mkdirat(dir, parts[i].c_str(), 0777) != 0 && errno != EEXIST)
            return close(dir), -errno;
        const int sub = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        close(dir);
        if (sub < 0)
            return -(err == ELOOP ? ENOTDIR : err);
        dir = sub;
    }
    return dir;
}

[[noreturn]] static void DirFailed(const std::string& object, int err)
{
    PutLogMsg("ERROR: %s: %s\n", object.c_str(), strerror(err));
    printf("ERROR: %s: %s\n", object.c_str(), strerror(err));
    fflush(stdout);
    exit(SETUP_EXIT_FAILED);  // as a fatal-mode mkdir
}

// Starts the whole creation of a missing directory: logged like the mkdir
// row of CreateFile, made at a temporary name (returned).
static std::string BeginDirWhole(const std::string& dir)
{
    LogRow(CMD_MKDIR, "%s", dir.c_str());
    std::string leaf, tmpName;
    const int parent = MakeParentsBeneath(dir, leaf);
    int err = parent < 0 ? -parent : 0;
    if (err == 0)
        RemoveStaleTemps(dir.c_str());  // before ours is made
    if (err == 0)
        err = MakeTempDirAt(parent, leaf, dir, tmpName);
    if (parent >= 0)
        close(parent);
    if (err != 0)
        DirFailed(dir, err);
    return dir + tmpName.substr(leaf.size());
}

// A chmod-like row (mode, owner, group) logged for `shown` but run on
// `real` (not logged again), fatal mode.
static void RowOn(int index, const char* flags, const std::string& value, const std::string& shown,
                  const std::string& real)
{
    if (!RowReady(index)) {
        SysCmd(index, 2, "%s%s %s", flags, value.c_str(), shown.c_str());  // says what is missing
        return;
    }
    const std::string args = std::string(flags) + value + " " + shown;
    LogRow(index, "%s", args.c_str());
    const bool done = index == CMD_CHMOD ? ChmodCall(value, real, args)
                                         : ChownCall(index, value, real, args);
    if (!done)
        SysCmd(-index, 2, "%s%s %s", flags, value.c_str(), real.c_str());
}

// The directory gets its name in the directory reached again by
// descriptors: one swapped for a link since is refused, one put in its
// place holds no such temporary directory.
static void CommitDirWhole(const std::string& tmp, const std::string& dir)
{
    std::string leaf;
    const int parent = OpenParentOf(dir, leaf);
    if (parent < 0)
        DirFailed(dir, -parent);
    const std::string tmpName = BaseOf(tmp);
    if (renameat(parent, tmpName.c_str(), parent, leaf.c_str()) != 0) {
        const int err = errno;
        unlinkat(parent, tmpName.c_str(), AT_REMOVEDIR);
        close(parent);
        DirFailed(dir, err);
    }
    close(parent);
}

void CreateDirWhole(const char* dir, const char* mode)
{
    const std::string d(dir);
    if (SetupEntryType(d) != 0) {
        // As CreateFile: an existing directory only gets its mode.
        if (mode != NULL)
            AttrRow(CMD_CHMOD, mode, d, std::string(mode) + " " + d);
        return;
    }
    SetupChangeMakeDir(d, [&] {
        const std::string tmp = BeginDirWhole(d);
        if (mode != NULL)
            RowOn(5, "", mode, d, tmp);
        CommitDirWhole(tmp, d);
    });
}

// A symbolic link at the entry dst of dirFd leading where the one at src
// leads, put in place by renaming over dst.
static int CopyLink(const std::string& src, const struct stat& st, int dirFd, const std::string& dst)
{
    char target[4096];
    ssize_t n = readlink(src.c_str(), target, sizeof target - 1);
    if (n < 0)
        return errno;
    target[n] = '\0';
    char have[4096];
    ssize_t m = readlinkat(dirFd, dst.c_str(), have, sizeof have - 1);
    if (m == n && memcmp(have, target, (size_t)n) == 0)
        return 0;
    struct stat dt;
    if (fstatat(dirFd, dst.c_str(), &dt, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(dt.st_mode))
        return EISDIR;
    for (int i = 0; i < 1000; ++i) {
        std::string tmp = dst + SAFE_TEMP_INFIX + std::to_string(getpid()) + "." + std::to_string(i) + "~";
        if (symlinkat(target, dirFd, tmp.c_str()) != 0) {
            if (errno == EEXIST)
                continue;
            return errno;
        }
        if (geteuid() == 0 && fchownat(dirFd, tmp.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
            int err = errno;
            unlinkat(dirFd, tmp.c_str(), 0);
            return err;
        }
        if (renameat(dirFd, tmp.c_str(), dirFd, dst.c_str()) != 0) {
            int err = errno;
            unlinkat(dirFd, tmp.c_str(), 0);
            return err;
        }
        return 0;
    }
    return EEXIST;
}

// The files of one directory copied by CopyEntry: written to their
// temporary names first, then made durable and put in place together
// (SafeReplaceCommitAll), at most this many open at a time.
enum { COPY_BATCH = 64 };
struct CopyBatch {
    std::vector<SafeReplace> files;  // relative to the directory's descriptor
    std::vector<std::string> shown;  // their paths, as messages name them

    CopyBatch() { gBatches.push_back(this); }

    int Commit(std::string& failed)
    {
        if (files.empty())
            return 0;
        size_t at = 0;
        const int err = SafeReplaceCommitAll(files.data(), files.size(), &at);
        if (err != 0)
            failed = shown[at];
        files.clear();
        shown.clear();
        return err;
    }
    ~CopyBatch()
    {
        for (SafeReplace& r : files)
            SafeReplaceAbort(&r);
        for (size_t i = 0; i < gBatches.size(); ++i)
            if (gBatches[i] == this)
                gBatches.erase(gBatches.begin() + (long)i);
    }
};

void DropPkgTemporaries()
{
    for (CopyBatch* b : gBatches) {
        for (SafeReplace& r : b->files)
            SafeReplaceAbort(&r);
        b->files.clear();
        b->shown.clear();
    }
    // A directory still at its temporary name was never completed.
    for (auto it = gTempDirs.rbegin(); it != gTempDirs.rend(); ++it) {
        struct stat st;
        if (lstat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
            IsShellSafeText(it->c_str()))
            SysCmd(CMD_RM_R, SYSCMD_QUIET, " %s", it->c_str());
    }
    gTempDirs.clear();
    if (!sEditTemp.empty())
        unlink(sEditTemp.c_str());
    sEditTemp.clear();
    if (!sEditInput.empty())
        unlink(sEditInput.c_str());
    sEditInput.clear();
}

// Copies src to dst like cp -pr: files replaced through temporary names,
// directories merged into existing ones (never through a link), links
// copied as links.  dst is the entry name of the directory open at dirFd
// (shown as dstPath): nothing below it is looked up by path again, so a
// directory of another user's swapped for a link meanwhile never takes a
// write outside.  `failed` names the entry of a failure.  With a batch, a
// file is only written to its temporary name and added to it.
static int CopyEntry(const std::string& src, int dirFd, const std::string& dst,
                     const std::string& dstPath, std::string& failed, CopyBatch* batch = NULL)
{
    struct stat st;
    if (lstat(src.c_str(), &st) != 0) {
        failed = src;
        return errno;
    }
    int err = 0;
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))
        RemoveStaleTemps(dstPath.c_str());
    if (S_ISREG(st.st_mode)) {
        struct stat dt;
        if (fstatat(dirFd, dst.c_str(), &dt, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(dt.st_mode)) {
            err = EISDIR;
        } else if (batch == NULL) {
            err = SafeReplaceCopyAt(src.c_str(), dirFd, dst.c_str(), SAFE_MODE_SOURCE, -1);
        } else {
            SafeReplace r;
            err = SafeReplaceCopyBeginAt(&r, src.c_str(), dirFd, dst.c_str(), SAFE_MODE_SOURCE, -1);
            if (err == 0) {
                batch->files.push_back(r);
                batch->shown.push_back(dstPath);
                if (batch->files.size() >= COPY_BATCH)
                    return batch->Commit(failed);
            }
        }
        if (err != 0)
            failed = dstPath;
        return err;
    }
    if (S_ISLNK(st.st_mode)) {
        err = CopyLink(src, st, dirFd, dst);
        if (err != 0)
            failed = dstPath;
        return err;
    }
    if (!S_ISDIR(st.st_mode)) {
        failed = src;
        return EINVAL;  // no devices or pipes in a package
    }
    // A new directory is built at a temporary name and renamed into place
    // when it is complete: a copy cut short never stands at its name.
    struct stat dt;
    std::string into = dst, intoPath = dstPath;
    if (fstatat(dirFd, dst.c_str(), &dt, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errno;
        if (err == ENOENT) {
            RemoveStaleTemps(dstPath.c_str());  // before ours is made
            err = MakeTempDirAt(dirFd, dst, dstPath, into);
            intoPath = dstPath + into.substr(dst.size());
        }
        if (err != 0) {
            failed = dstPath;
            return err;
        }
    } else if (!S_ISDIR(dt.st_mode)) {
        failed = dstPath;
        return ENOTDIR;
    }
    // A new directory that cannot be completed goes again (a full disk).
    auto drop = [&](int e) {
        if (into != dst && IsShellSafeText(intoPath.c_str()))
            SysCmd(CMD_RM_R, SYSCMD_QUIET, " %s", intoPath.c_str());
        return e;
    };
    const int sub = OpenSubdir(dirFd, into);
    if (sub < 0) {
        // swapped for a link or a file since it was looked at
        failed = dstPath;
        return drop(errno == ELOOP ? ENOTDIR : errno);
    }
    std::vector<std::string> names;
    if ((err = ListDir(src, names)) != 0) {
        close(sub);
        failed = src;
        return drop(err);
    }
    {
        // The directory's files are in place before it gets its attributes
        // and its name.
        CopyBatch files;
        files.files.reserve(COPY_BATCH);
        for (const std::string& name : names) {
            SetupSafePoint();  // between entries: never inside a batch's renames
            if ((err = CopyEntry(src + "/" + name, sub, name, intoPath + "/" + name, failed, &files)) != 0) {
                close(sub);
                return drop(err);
            }
        }
        if ((err = files.Commit(failed)) != 0) {
            close(sub);
            return drop(err);
        }
    }
    err = TakeAttributesFd(dirFd, into, sub, st);
    close(sub);
    if (err != 0) {
        failed = dstPath;
        return drop(err);
    }
    if (into != dst && renameat(dirFd, into.c_str(), dirFd, dst.c_str()) != 0) {
        failed = dstPath;
        return drop(errno);
    }
    return 0;
}

// cp -p <src> <dir>: the file replaced through a temporary name.
static void CopyFileInto(const std::string& src, const std::string& dir)
{
    const std::string dst = dir + "/" + BaseOf(src);
    RemoveStaleTemps(dst.c_str());
    std::string leaf;
    const int parent = OpenParentOf(dst, leaf);
    if (parent < 0)
        CopyFailed(dst, -parent);
    struct stat dt;
    int err = fstatat(parent, leaf.c_str(), &dt, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(dt.st_mode)
                  ? EISDIR
                  : SafeReplaceCopyAt(src.c_str(), parent, leaf.c_str(), SAFE_MODE_SOURCE, -1);
    close(parent);
    if (err != 0)
        CopyFailed(err == ENOENT || err == EINVAL ? src : dst, err);
}

static void CopyTreeTo(const std::string& src, const std::string& dst)
{
    std::string failed, leaf;
    const int parent = OpenParentOf(dst, leaf);
    if (parent < 0)
        CopyFailed(dst, -parent);
    int err = CopyEntry(src, parent, leaf, dst, failed);
    close(parent);
    if (err != 0)
        CopyFailed(failed, err);
}

// Where "dirto <src> <dest>" puts its copy: dest itself when it does not
// exist yet (cp -r makes the copy there) or when it is a file, or when it is
// the copy that an earlier run made of a directory src (it holds every entry
// of src and no entry named like src); else dest/<name of src>.
static std::string DirtoTarget(const std::string& src, const std::string& dest)
{
    // dest is asked through the change interface (an earlier line of a plan
    // may have made it); src lies in the work area.
    struct stat st;
    const int destType = SetupEntryType(dest);
    if (destType != 1 && (destType != 2 || stat(dest.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        return dest;
    const std::string inside = dest + "/" + BaseOf(src);
    struct stat sst;
    if (SetupEntryType(inside) != 0 || lstat(src.c_str(), &sst) != 0 || !S_ISDIR(sst.st_mode))
        return inside;
    std::vector<std::string> names;
    if (ListDir(src, names) != 0 || names.empty())
        return inside;
    for (const std::string& name : names) {
        if (SetupEntryType(dest + "/" + name) == 0)
            return inside;
    }
    return dest;
}

// mv <from> <to> for a directory onto an existing directory: the entries of
// from are renamed into to (directories merged the same way), then from goes.
// from is the entry fromName of the directory open at fromDir, to the entry
// toName of toDir (shown as fromPath and toPath): each level is opened from
// the one above without following a link, so a directory swapped for one
// meanwhile never takes an entry outside.
static int MergeMove(int fromDir, const std::string& fromName, const std::string& fromPath, int toDir,
                     const std::string& toName, const std::string& toPath, std::string& failed)
{
    const int f = OpenSubdir(fromDir, fromName);
    if (f < 0) {
        failed = fromPath;
        return errno;
    }
    const int t = OpenSubdir(toDir, toName);
    if (t < 0) {
        const int err = errno;
        close(f);
        failed = toPath;
        return err;
    }
    std::vector<std::string> names;
    int err = SetupListDirFd(f, names);
    if (err != 0)
        failed = fromPath;
    for (size_t i = 0; err == 0 && i < names.size(); ++i) {
        const std::string& name = names[i];
        struct stat fs, ts;
        if (fstatat(f, name.c_str(), &fs, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(fs.st_mode) &&
            fstatat(t, name.c_str(), &ts, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(ts.st_mode)) {
            err = MergeMove(f, name, fromPath + "/" + name, t, name, toPath + "/" + name, failed);
        } else if (renameat(f, name.c_str(), t, name.c_str()) != 0) {
            err = errno;
            failed = toPath + "/" + name;
        }
    }
    struct stat fs;
    if (err == 0 && fstat(f, &fs) == 0 && (err = TakeAttributesFd(toDir, toName, t, fs)) != 0)
        failed = toPath;
    close(f);
    close(t);
    if (err == 0 && unlinkat(fromDir, fromName.c_str(), AT_REMOVEDIR) != 0) {
        failed = fromPath;
        err = errno;
    }
    return err;
}

// ---------------------------------------------------------------------------
// The edit pair.

// A word of a command line run by the shell inside the double quotes of
// "<sh> -c": as it is when safe, else single-quoted with the characters
// that are special inside double quotes escaped for the outer shell.
static std::string SedCommandWord(const std::string& w)
{
    if (IsShellSafeText(w.c_str()) && !w.empty())
        return w;
    char* quoted = ShellQuote(w.c_str());
    std::string out;
    for (const char* p = quoted; *p; ++p) {
        if (strchr("$`\"\\", *p) != NULL)
            out += '\\';
        out += *p;
    }
    PutMem(quoted);
    return out;
}

static void EditNow(const std::vector<std::string>& words, const std::string& target);

void EditPkgFile(const char* sedArgs, const char* appDir, const char* file)
{
    std::vector<std::string> words;
    if (const char* why = SplitSedValue(sedArgs ? sedArgs : "", words)) {
        ReportRefusal(nPkgLine, "the sed value", sedArgs ? sedArgs : "", why);
        EndPkgRun();
    }
    if (const char* why = SedSandboxFault()) {
        ReportRefusal(nPkgLine, "the sed value", sedArgs ? sedArgs : "", why);
        EndPkgRun();
    }
    RequireNoLink("the argument", appDir, file);
    const std::string target = std::string(appDir) + "/" + file;
    SetupChangeWrite(target, "", [&] { EditNow(words, target); });
    SetupNoteWritten(target, SETUP_NOTE_CONFIG);
}

// The edit itself: sed into a temporary file, which then replaces target.
// The text of target, read through one descriptor reached without following
// a link below the application directory, into a file of this run's own
// (mode 600) at *copy: 0, or the errno value (ELOOP for a link, EINVAL for
// anything but a plain file).
static int CopyOutForSed(const std::string& target, std::string* copy)
{
    std::string leaf;
    const int parent = OpenParentOf(target, leaf);
    if (parent < 0)
        return -parent;
    const int in = openat(parent, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    int err = in < 0 ? errno : 0;
    close(parent);
    struct stat st;
    if (!err && (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)))
        err = EINVAL;
    std::string path = std::string("/tmp/") + (my_name ? my_name : "setup") + ".in.XXXXXX";
    const int out = err ? -1 : mkstemp(&path[0]);
    if (!err && out < 0)
        err = errno;
    if (out >= 0)
        sEditInput = path;
    char buf[65536];
    while (!err) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? errno : 0;
            break;
        }
        for (ssize_t done = 0; done < n && !err;) {
            const ssize_t w = write(out, buf + done, (size_t)(n - done));
            if (w < 0 && errno != EINTR)
                err = errno;
            else if (w > 0)
                done += w;
        }
    }
    if (in >= 0)
        close(in);
    if (out >= 0 && close(out) != 0 && !err)
        err = errno;
    if (err && out >= 0) {
        unlink(path.c_str());
        sEditInput.clear();
    }
    *copy = err ? std::string() : path;
    return err;
}

static void EditNow(const std::vector<std::string>& words, const std::string& target)
{
    // sed reads the file by its path only where nobody but root can change
    // that path (TrustedPath); in a directory another user can change (a
    // "dir ... owner" of an earlier run), the entry could be swapped for a
    // link to a file of root's while sed opens it, and what sed read would
    // be written into that user's directory.  There sed reads a copy taken
    // through one descriptor, and a link or anything but a plain file fails
    // the line.
    std::string input = target;
    if (!TrustedPath(target.c_str(), NULL)) {
        if (const int err = CopyOutForSed(target, &input)) {
            PutLogMsg("ERROR: %s: %s\n", target.c_str(),
                      err == ELOOP ? "is a symbolic link" : err == EINVAL ? "is not a plain file" : strerror(err));
            printf("ERROR: %s: %s\n", target.c_str(),
                   err == ELOOP ? "is a symbolic link" : err == EINVAL ? "is not a plain file" : strerror(err));
            PutLogMsg("ERROR: sed could not edit %s; the file is left as it was\n", target.c_str());
            printf("ERROR: sed could not edit %s; the file is left as it was\n", target.c_str());
            fflush(stdout);
            EndPkgRun(SETUP_EXIT_FAILED);
        }
    }
    auto dropInput = [&] {
        if (input != target)
            unlink(input.c_str());
        sEditInput.clear();
    };

    // The temporary file is made by this run under a name nobody can hold
    // in advance (created with O_EXCL, mode 600).
    std::string tmp = std::string("/tmp/") + (my_name ? my_name : "setup") + ".tmp.XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd >= 0)
        sEditTemp = tmp;
    if (fd < 0) {
        const int err = errno;
        PutLogMsg("ERROR: can't create the temporary file %s: %s\n", tmp.c_str(), strerror(err));
        printf("ERROR: can't create the temporary file %s: %s\n", tmp.c_str(), strerror(err));
        fflush(stdout);
        dropInput();
        EndPkgRun();
    }
    close(fd);

    // The inner shell sends sed's output into the temporary file; the log
    // redirection of the command layer applies to that shell, so sed's
    // errors reach the setup log.
    char* sh = GetCmdNoFlags(CMD_SH);
    char* sed = GetCmd(CMD_SED);
    if (sh == NULL || sed == NULL) {
        unlink(tmp.c_str());
        sEditTemp.clear();
        fprintf(stderr, "ERROR: unable to locate system command '%s'\n", sh ? "sed" : "sh");
        dropInput();
        EndPkgRun();
    }
    std::string cmd = std::string(sh) + " -c \"" + sed + " --sandbox";
    for (const std::string& w : words)
        cmd += " " + SedCommandWord(w);
    cmd += " " + SedCommandWord(input) + " > " + SedCommandWord(tmp) + "\"";
    PutMem(sh);
    PutMem(sed);
    int rc = SysCmd(1, 1, "%s", cmd.c_str());
    dropInput();
    if (rc != 0) {
        unlink(tmp.c_str());
        sEditTemp.clear();
        PutLogMsg("ERROR: sed could not edit %s; the file is left as it was\n", target.c_str());
        printf("ERROR: sed could not edit %s; the file is left as it was\n", target.c_str());
        fflush(stdout);
        EndPkgRun(SETUP_EXIT_FAILED);  // a fatal-mode step
    }

    // The edited text replaces the file through a temporary file beside it;
    // the file keeps its own mode and owner.
    RemoveStaleTemps(target.c_str());
    std::string leaf;
    const int parent = OpenParentOf(target, leaf);
    int err = parent < 0 ? -parent
                         : SafeReplaceCopyAt(tmp.c_str(), parent, leaf.c_str(), SAFE_MODE_KEEP, -1);
    if (parent >= 0)
        close(parent);
    unlink(tmp.c_str());
    sEditTemp.clear();
    if (err != 0)
        CopyFailed(target, err);
}

// ---------------------------------------------------------------------------
// Pairs.

int ReplaceLink(const char* target, const char* path)
{
    LogRow(CMD_LN, "-s %s %s", target, path);
    RemoveStaleTemps(path);
    const std::string p(path);
    for (int i = 0; i < 1000; ++i) {
        const std::string tmp = p + SAFE_TEMP_INFIX + std::to_string(getpid()) + "." + std::to_string(i) + "~";
        if (symlink(target, tmp.c_str()) != 0) {
            if (errno == EEXIST)
                continue;
            return errno;
        }
        if (rename(tmp.c_str(), path) != 0) {
            const int err = errno;
            unlink(tmp.c_str());
            return err;
        }
        return 0;
    }
    return EEXIST;
}

// "link <path>": <path> becomes a link to <application directory>/<arg>.
static void MakeLink(const std::string& arg, const std::string& value)
{
    const std::string target = std::string(pAppDir) + "/" + arg;
    std::string path = value;
    if (SetupEntryType(path) == 1)
        path += "/" + BaseOf(target);  // ln -s into a directory
    SetupNoteWritten(path, SETUP_NOTE_FILE);
    if (SetupEntryType(path) == 2) {
        char have[4096];
        ssize_t n = readlink(path.c_str(), have, sizeof have - 1);
        if (n >= 0 && std::string(have, (size_t)n) == target)
            return;  // already the link wanted
        // A link elsewhere (an old installation's): replaced in one step.
        SetupChangeLink(target, path, [&] {
            int err = ReplaceLink(target.c_str(), path.c_str());
            if (err != 0) {
                PutLogMsg("ERROR: %s: %s\n", path.c_str(), strerror(err));
                printf("ERROR: %s: %s\n", path.c_str(), strerror(err));
                fflush(stdout);
                exit(SETUP_EXIT_FAILED);  // a fatal-mode step
            }
        });
        return;
    }
    const std::string args = "-s " + target + " " + value;
    SetupChangeLink(target, path, [&] {
        if (!RowReady(CMD_LN)) {
            SysCmd(CMD_LN, 2, "%s", args.c_str());
            return;
        }
        LogRow(CMD_LN, "%s", args.c_str());
        if (symlink(target.c_str(), path.c_str()) != 0)
            RowFailed(CMD_LN, args, Reason(CMD_LN, path, errno));
    });
}

// "name <new>": rename within the application directory, by the
// descriptors of the two parents (reached without following a link).
static void RenameNow(const std::string& from, const std::string& to);

static void Rename(const std::string& arg, const std::string& value)
{
    const std::string from = std::string(pAppDir) + "/" + arg;
    const std::string to = std::string(pAppDir) + "/" + value;
    // A directory onto a directory is merged into it; anything else onto a
    // directory goes inside it, as mv puts it.
    const bool merge = from != to && SetupEntryType(from) == 1 && SetupEntryType(to) == 1;
    const std::string dest = !merge && SetupEntryType(to) == 1 ? to + "/" + BaseOf(from) : to;
    SetupChangeRename(from, dest, [&] { RenameNow(from, to); });
}

static void RenameNow(const std::string& from, const std::string& to)
{
    std::string fromLeaf, toLeaf;
    const int fromDir = OpenParentOf(from, fromLeaf);
    const int toDir = OpenParentOf(to, toLeaf);
    auto done = [&] {
        if (fromDir >= 0)
            close(fromDir);
        if (toDir >= 0)
            close(toDir);
    };
    struct stat fs, ts;
    if (fromDir >= 0 && toDir >= 0 &&
        fstatat(fromDir, fromLeaf.c_str(), &fs, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(fs.st_mode) &&
        fstatat(toDir, toLeaf.c_str(), &ts, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(ts.st_mode) &&
        from != to) {
        // mv would put the new copy inside the old one.
        LogRow(25, "%s %s", from.c_str(), to.c_str());
        std::string failed;
        int err = MergeMove(fromDir, fromLeaf, from, toDir, toLeaf, to, failed);
        done();
        if (err != 0)
            CopyFailed(failed, err);
        return;
    }
    const std::string args = from + " " + to;
    if (from == to || !RowReady(CMD_MV)) {
        done();
        SysCmd(CMD_MV, 2, "%s", args.c_str());  // mv's own refusal, or what is missing
        return;
    }
    LogRow(CMD_MV, "%s", args.c_str());
    if (fromDir < 0 || toDir < 0) {
        const int err = fromDir < 0 ? -fromDir : -toDir;
        done();
        RowFailed(CMD_MV, args, Reason(CMD_MV, from, err));
    }
    // mv into a directory: the entry of the same name inside it.
    int destDir = toDir;
    std::string destLeaf = toLeaf;
    if (fstatat(toDir, toLeaf.c_str(), &ts, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(ts.st_mode)) {
        destDir = OpenSubdir(toDir, toLeaf);
        destLeaf = BaseOf(from);
    }
    const int rc = destDir < 0 ? -1 : renameat(fromDir, fromLeaf.c_str(), destDir, destLeaf.c_str());
    const int err = rc != 0 ? errno : 0;
    if (destDir >= 0 && destDir != toDir)
        close(destDir);
    done();
    if (rc != 0) {
        if (err == EXDEV) {
            SysCmd(-CMD_MV, 2, "%s", args.c_str());  // across file systems: mv copies
            return;
        }
        RowFailed(CMD_MV, args, Reason(CMD_MV, from, err));
    }
}

// Carries out one key-value pair on <application directory>/<argument>.
static void ApplyPair(const std::string& key, const std::string& value, const std::string& arg)
{
    const char* a = arg.c_str();
    const char* v = value.c_str();
    switch (FindToken(key.c_str(), szPkgKeys)) {
    case KEY_MODE:
        Require(ShellFault, "the mode", value);
        RequireNoLink("the argument", pAppDir, arg);
        AttrRow(CMD_CHMOD, value, std::string(pAppDir) + "/" + arg,
                value + " " + pAppDir + "/" + arg);
        break;
    case KEY_BAT: {
        Require(BatFault, "the bat name", value);
        char* path = SaveStr("/usr/bin/%s", v);
        GenSimpleScript(path, SETUP_SHELL_LINE, szSimpleScriptTemplate, pAppDir, pAppDir, a);
        SetupNoteWritten(path, SETUP_NOTE_FILE);
        PutMem(path);
        break;
    }
    case KEY_OWNER:
        Require(ShellFault, "the owner", value);
        RequireNoLink("the argument", pAppDir, arg);
        AttrRow(CMD_CHOWN, value, std::string(pAppDir) + "/" + arg,
                "-R " + value + " " + pAppDir + "/" + arg);
        break;
    case KEY_GROUP:
        Require(ShellFault, "the group", value);
        RequireNoLink("the argument", pAppDir, arg);
        AttrRow(CMD_CHGRP, value, std::string(pAppDir) + "/" + arg,
                "-R " + value + " " + pAppDir + "/" + arg);
        break;
    case KEY_LINK:
        MakeLink(arg, Require(DestFault, "the link path", value));
        break;
    case KEY_NAME:
        Require(InsideFault, "the new name", value);
        RequireNoLink("the argument", pAppDir, arg);
        RequireNoLink("the new name", pAppDir, value);
        Rename(arg, value);
        break;
    case KEY_SED:
        EditPkgFile(v, pAppDir, a);
        break;
    default:
        break;  // unknown keys are ignored
    }
}

// The key-value pairs after the command's words.  Only the first pair's
// "sed" takes the rest of the line as its value.
typedef std::vector<std::pair<std::string, std::string>> PkgPairs;
static PkgPairs CollectPairs(PkgCursor& cur)
{
    PkgPairs pairs;
    std::string key, value;
    if (!cur.Next(key))
        return pairs;
    if (key == "sed")
        value = cur.Rest();
    else if (!cur.Next(value))
        return pairs;
    while (!value.empty()) {
        pairs.emplace_back(key, value);
        if (!cur.Next(key) || !cur.Next(value))
            break;
    }
    return pairs;
}

// With `only`, just the pairs of that key are carried out.
static void ApplyPairs(PkgCursor& cur, const std::string& arg, int only = 0)
{
    for (const auto& pair : CollectPairs(cur))
        if (only == 0 || FindToken(pair.first.c_str(), szPkgKeys) == only)
            ApplyPair(pair.first, pair.second, arg);
}

// "newdir <arg>": the directory is made whole: at a temporary name it gets
// mode 775 and the line's mode, owner and group, then its name; the other
// pairs follow on it.  A run cut short never leaves it with its name but
// without its mode (which a later run, finding it, would not set).
static void NewDir(PkgCursor& cur, const std::string& arg)
{
    const std::string dir = std::string(pAppDir) + "/" + arg;
    const PkgPairs pairs = CollectPairs(cur);
    PkgPairs later;
    for (const auto& pair : pairs) {
        const int key = FindToken(pair.first.c_str(), szPkgKeys);
        if (key != KEY_MODE && key != KEY_OWNER && key != KEY_GROUP)
            later.push_back(pair);
    }
    for (const auto& pair : pairs) {
        const int key = FindToken(pair.first.c_str(), szPkgKeys);
        if (key == KEY_OWNER)
            PlanChownIds(6, pair.second, "-R " + pair.second + " " + dir);
        else if (key == KEY_GROUP)
            PlanChownIds(4, pair.second, "-R " + pair.second + " " + dir);
    }
    SetupChangeMakeDir(dir, [&] {
        const std::string tmp = BeginDirWhole(dir);
        RowOn(5, "", "775", dir, tmp);
        for (const auto& pair : pairs) {
            const int key = FindToken(pair.first.c_str(), szPkgKeys);
            if (key == KEY_MODE)
                RowOn(5, "", Require(ShellFault, "the mode", pair.second), dir, tmp);
            else if (key == KEY_OWNER)
                RowOn(6, "-R ", Require(ShellFault, "the owner", pair.second), dir, tmp);
            else if (key == KEY_GROUP)
                RowOn(4, "-R ", Require(ShellFault, "the group", pair.second), dir, tmp);
        }
        CommitDirWhole(tmp, dir);
    });
    for (const auto& pair : later)
        ApplyPair(pair.first, pair.second, arg);
}

// Whether the release text stands in the relation `op` to `word`, compared
// as text.
static bool ReleaseHolds(const char* release, const std::string& op, const std::string& word)
{
    int c = strcmp(release, word.c_str());
    switch (FindToken(op.c_str(), szReleaseOps)) {
    case 1: return c < 0;
    case 2: return c <= 0;
    case 3: return c == 0;
    case 4: return c > 0;
    case 5: return c >= 0;
    default: return false;
    }
}

// Carries out a command with the rest of its line.  1 when the user chose to
// quit at a running-program check.
static int RunPkgCommand(const std::string& cmd, PkgCursor& cur)
{
    const int which = FindToken(cmd.c_str(), szPkgCommands);
    if (which == CMD_COMMENT)
        return 0;

    std::string arg;
    if (!cur.Next(arg)) {
        PutLogMsg("WARNING_MSG: package list: \"%s\" without an argument skipped\n", cmd.c_str());
        return 0;
    }
    if (which != CMD_VERSION)
        Require(InsideFault, "the argument", arg);
    const char* a = arg.c_str();
    const std::string pkgDir = std::string(pKavelInstallDir) + "/" + SETUP_PACKAGE;
    if (which != CMD_VERSION && which != CMD_CHECKPS) {
        // Checked again as the line acts: the tree may have changed since
        // the list was checked.
        if (which != CMD_TOUCH_ && which != CMD_MODIFY && which != CMD_SAME && which != CMD_NEWDIR)
            RequireNoLink("the argument", pkgDir, arg);  // a copy's source
        RequireNoLink("the argument", pAppDir, arg);
    }

    switch (which) {
    case CMD_DIR:
        SetupChangeCopyTree(pkgDir + "/" + arg, std::string(pAppDir) + "/" + BaseOf(arg), [&] {
            LogRow(10, "%s/%s %s", pkgDir.c_str(), a, pAppDir);
            CopyTreeTo(pkgDir + "/" + arg, std::string(pAppDir) + "/" + BaseOf(arg));
        });
        break;
    case CMD_DIRTO: {
        std::string dest;
        if (!cur.Next(dest)) {
            PutLogMsg("WARNING_MSG: package list: \"dirto %s\" without a destination skipped\n", a);
            return 0;
        }
        Require(DestFault, "the destination", dest);
        const std::string into = DirtoTarget(pkgDir + "/" + arg, dest);
        SetupChangeCopyTree(pkgDir + "/" + arg, into, [&] {
            LogRow(10, "%s/%s %s", pkgDir.c_str(), a, dest.c_str());
            CopyTreeTo(pkgDir + "/" + arg, into);
        });
        SetupNoteWritten(into, SETUP_NOTE_TREE);
        break;
    }
    case CMD_TOUCH_:
        // Fatal mode: a file the list wants that cannot be made leaves the
        // installation incomplete, like a copy that fails.
        TouchRow(std::string(pAppDir) + "/" + arg);
        break;
    case CMD_MODIFY:
    case CMD_SAME:
        if (!SetupEntryListed(pAppDir, a))
            return 0;
        break;
    case CMD_VERSION: {
        struct utsname un;
        if (uname(&un) != 0) {
            // Without a release nothing of the line is carried out (the
            // operator word is no file name to apply pairs to).
            perror(nlsSetupStrCvt(60));
            return 0;
        }
        std::string word, next;
        if (!cur.Next(word))
            return 0;
        if (!ReleaseHolds(un.release, arg, word) || !cur.Next(next))
            return 0;
        return RunPkgCommand(next, cur);  // guards chain
    }
    case CMD_NEWDIR: {
        if (SetupEntryListed(pAppDir, a)) {
            // The directory stays as it is, not even its mode changes; but
            // a link the line makes to it must lead to it also after the
            // installation moved (a link elsewhere is replaced, a right one
            // left alone).
            ApplyPairs(cur, arg, KEY_LINK);
            return 0;
        }
        NewDir(cur, arg);
        return 0;
    }
    case CMD_CHECKPS:
        if (flSetupPlan) {
            // A plan asks nobody once it records changes: it names the
            // programs this check finds running now.
            SetupPlanNoteCheck(a);
            break;
        }
        if (QuitForRunningProcesses(a))
            return 1;
        break;
    case CMD_COPY:
    default:  // any other word copies like "c"
        SetupChangeCopy(pkgDir + "/" + arg, std::string(pAppDir) + "/" + BaseOf(arg), [&] {
            LogRow(9, "%s/%s %s", pkgDir.c_str(), a, pAppDir);
            CopyFileInto(pkgDir + "/" + arg, pAppDir);
        });
        break;
    }

    ApplyPairs(cur, arg);
    return 0;
}

// The number of physical lines the text in LineBuf was read from.
static int PhysicalLines(const char* text)
{
    int n = 0;
    for (const char* p = text; *p; ++p)
        if (*p == '\n')
            ++n;
    return n > 0 && text[strlen(text) - 1] == '\n' ? n : n + 1;
}

int ProcessPkgList(const char* package)
{
    char* list = SaveStr("%s/%s/pkg.list", pKavelInstallDir, package);
    OpenInputFile(list, 2);
    PutMem(list);

    int next = 1, installed = 0;
    ShowPkgProgress(0);
    while (GetFileLine()) {
        SetupSafePoint();  // a signal ends the run between lines
        const std::string line(LineBuf);
        nPkgLine = next;
        next += PhysicalLines(line.c_str());
        PkgCursor cur = {line.c_str()};
        std::string cmd;
        if (!cur.Next(cmd))
            continue;  // a line without words
        const int which = FindToken(cmd.c_str(), szPkgCommands);
        if (RunPkgCommand(cmd, cur)) {
            CloseInputFile();
            nPkgLine = 0;
            return 1;
        }
        if (InstallsFiles(which) && installed < nPkgInstallLines)
            ShowPkgProgress(++installed);
    }
    if (installed > 0)
        ShowPkgProgress(nPkgInstallLines);  // also the lines behind a release test
    nPkgLine = 0;
    CloseInputFile();
    return 0;
}

// ---------------------------------------------------------------------------
// The check of the whole list.

namespace {

struct PkgCheck {
    int line = 0;
    bool ok = true;
    std::string pkgDir;

    // A path below the application directory that crosses a link there, or
    // in the package, whose tree the copies bring there.
    bool Links(const char* what, const std::string& rel)
    {
        if (!ok)
            return true;
        const char* why = LinkFault(pkgDir, rel);
        if (why == NULL && pAppDir != NULL)
            why = LinkFault(pAppDir, rel);
        if (why != NULL)
            Refuse(what, rel, why);
        return !ok;
    }

    // A place outside the application directory that a line writes into
    // (the directory of a link or of a bat wrapper, a dirto destination):
    // nobody but root may be able to change it or a directory above it.
    void Trusted(const char* what, const std::string& w, const std::string& dir)
    {
        if (!ok)
            return;
        TrustProblem problem;
        if (!TrustedPath(dir.c_str(), &problem)) {
            static std::string why;
            why = "writes into a place other users can change: " + TrustProblemText(problem);
            Refuse(what, w, why.c_str());
            return;
        }
        std::string cannot;
        if (!SetupWritablePlace(dir.c_str(), &cannot)) {
            static std::string why;
            why = "writes into a place that cannot be written: " + cannot;
            Refuse(what, w, why.c_str());
        }
    }

    static std::string DirOf(const std::string& path)
    {
        const size_t slash = path.find_last_of('/');
        return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
    }

    bool Fault(const char* (*rule)(const std::string&), const char* what, const std::string& w)
    {
        if (!ok)
            return true;
        if (const char* why = rule(w)) {
            ReportRefusal(line, what, w, why);
            ok = false;
        }
        return !ok;
    }

    void Refuse(const char* what, const std::string& w, const char* why)
    {
        if (ok)
            ReportRefusal(line, what, w, why);
        ok = false;
    }

    // Every word of a line, in the roles the interpreter gives them.
    void Pairs(PkgCursor& cur)
    {
        std::string key, value;
        if (!cur.Next(key) || Fault(WordFault, "the key", key))
            return;
        bool first = true;
        for (;;) {
            if (first && key == "sed") {
                value = cur.Rest();
                if (!value.empty() && value.back() == '\\')
                    return Refuse("the sed value", value, "is continued on the next line");
            } else if (!cur.Next(value)) {
                return;
            }
            first = false;
            if (value.empty())
                return;
            switch (FindToken(key.c_str(), szPkgKeys)) {
            case KEY_MODE: Fault(ShellFault, "the mode", value); break;
            case KEY_OWNER: Fault(ShellFault, "the owner", value); break;
            case KEY_GROUP: Fault(ShellFault, "the group", value); break;
            case KEY_BAT:
                if (!Fault(BatFault, "the bat name", value))
                    Trusted("the bat name", value, DirOf("/usr/bin/" + value));
                break;
            case KEY_LINK:
                if (!Fault(DestFault, "the link path", value))
                    Trusted("the link path", value, DirOf(value));
                break;
            case KEY_NAME:
                if (!Fault(InsideFault, "the new name", value))
                    Links("the new name", value);
                break;
            case KEY_SED: {
                std::vector<std::string> words;
                if (const char* why = SplitSedValue(value, words))
                    Refuse("the sed value", value, why);
                else if (const char* why = SedScriptFault(words))
                    Refuse("the sed value", value, why);
                break;
            }
            default: Fault(WordFault, "the value", value); break;
            }
            if (!ok || !cur.Next(key) || Fault(WordFault, "the key", key))
                return;
        }
    }

    void Command(const std::string& cmd, PkgCursor& cur)
    {
        if (Fault(WordFault, "the command", cmd))
            return;
        const int which = FindToken(cmd.c_str(), szPkgCommands);
        if (which == CMD_COMMENT)
            return;
        if (InstallsFiles(which))
            ++nPkgInstallLines;
        std::string arg;
        if (!cur.Next(arg))
            return;
        if (which == CMD_VERSION) {
            // Operator and release are only compared; a command may follow.
            std::string word, next;
            if (Fault(WordFault, "the operator", arg) || !cur.Next(word) ||
                Fault(WordFault, "the release", word) || !cur.Next(next))
                return;
            return Command(next, cur);
        }
        if (Fault(InsideFault, "the argument", arg))
            return;
        if (which != CMD_CHECKPS && Links("the argument", arg))
            return;
        if (which == CMD_DIRTO) {
            std::string dest;
            if (!cur.Next(dest) || Fault(DestFault, "the destination", dest))
                return;
            Trusted("the destination", dest, dest);
        }
        Pairs(cur);
    }
};

}  // namespace

int CheckPkgList(const char* package)
{
    char* list = SaveStr("%s/%s/pkg.list", pKavelInstallDir, package);
    const std::string path(list);
    PutMem(list);
    FILE* fp = fopen(path.c_str(), "rb");
    if (fp == NULL) {
        fprintf(stderr, "ERROR: can't open file, %s\n", path.c_str());
        PutLogMsg("ERROR: can't open file, %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    std::string data;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        data.append(buf, n);
    const bool readFailed = ferror(fp) != 0;
    fclose(fp);
    if (readFailed) {
        fprintf(stderr, "ERROR: can't read file, %s\n", path.c_str());
        return 1;
    }

    PkgCheck check;
    check.pkgDir = std::string(pKavelInstallDir) + "/" + package;
    nPkgInstallLines = 0;
    // The lines as the line input reads them: physical pieces of at most
    // INPUT_PIECE characters with their line feed, continued while a piece
    // ends in a backslash and a line feed, within the line buffer.
    size_t pos = 0;
    int phys = 0;
    auto readPiece = [&](size_t room, std::string& piece) -> bool {
        size_t max = room < (size_t)INPUT_PIECE ? room : (size_t)INPUT_PIECE;
        size_t end = data.find('\n', pos);
        size_t len = end == std::string::npos ? data.size() - pos : end - pos + 1;
        ++phys;
        if (len > max) {
            check.line = phys;
            check.Refuse("the line", data.substr(pos, 40) + "...",
                         "is longer than the line input takes in one piece");
            return false;
        }
        piece = data.substr(pos, len);
        pos += len;
        return true;
    };
    while (check.ok && pos < data.size()) {
        const size_t nul = data.find('\0', pos);
        const int first = phys + 1;
        std::string text, piece;
        if (!readPiece(LINEBUF_SIZE - 1, piece))
            break;
        text = piece;
        while (text.size() >= 2 && text.compare(text.size() - 2, 2, "\\\n") == 0 &&
               pos < data.size()) {
            if (text.size() + 1 >= LINEBUF_SIZE) {
                check.line = first;
                check.Refuse("the continued line", text.substr(0, 40) + "...",
                             "is longer than the line buffer");
                break;
            }
            if (!readPiece(LINEBUF_SIZE - 1 - text.size(), piece))
                break;
            text += piece;
        }
        if (!check.ok)
            break;
        check.line = first;
        if (nul != std::string::npos && nul < pos) {
            check.line = 1;
            for (size_t i = 0; i < nul; ++i)
                if (data[i] == '\n')
                    ++check.line;
            check.Refuse("the line", "", "holds a NUL byte");
            break;
        }
        PkgCursor cur = {text.c_str()};
        std::string cmd;
        if (cur.Next(cmd))
            check.Command(cmd, cur);
    }
    return check.ok ? 0 : 1;
}
