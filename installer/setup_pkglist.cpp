// The package list interpreter: carries out <work area>/pkg/pkg.list line by
// line (copies, touches, directory copies, existence and kernel-release
// guards, running-program checks, new directories) with the key-value pairs
// that set modes, owners and groups, write wrappers, make links, rename and
// edit the installed files.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "setup_install.h"

static const char szPkgDelims[] = " \r\n";  // a tab is not a separator
static const char szPkgCommands[] = ",dir,dirto,t,c,m,#,v,s,newdir,checkps";
static const char szPkgKeys[] = ",mode,bat,owner,group,link,name,sed";
static const char szReleaseOps[] = ",<,<=,=,>,>=,";

enum { CMD_DIR = 1, CMD_DIRTO, CMD_TOUCH_, CMD_COPY, CMD_MODIFY, CMD_COMMENT, CMD_VERSION,
       CMD_SAME, CMD_NEWDIR, CMD_CHECKPS };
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

void EditPkgFile(const char* sedArgs, const char* appDir, const char* file)
{
    char* target = SaveStr("%s/%s", appDir, file);
    char* tmp = SaveStr("/tmp/%s.tmp", my_name);

    // The temporary file has a fixed name in a directory that everybody may
    // write: whatever stands there (a link, a directory) is removed, and the
    // file is made afresh, ours alone (mode 600), so that sed writes into
    // our own file only.
    DeleteFile(NULL, tmp);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) {
        PutLogMsg("ERROR: can't create the temporary file %s: %s\n", tmp, strerror(errno));
        printf("ERROR: can't create the temporary file %s: %s\n", tmp, strerror(errno));
        exit(1);
    }
    close(fd);

    // The inner shell sends sed's output into the temporary file; the log
    // redirection of the command layer applies to that shell, so sed's
    // errors reach the setup log.  sed's arguments stand inside the double
    // quotes of "sh -c" as in every command of the command table.
    char* sh = GetCmdNoFlags(CMD_SH);
    char* sed = GetCmd(CMD_SED);
    if (sh == NULL || sed == NULL) {
        fprintf(stderr, "ERROR: unable to locate system command '%s'\n", sh ? "sed" : "sh");
        exit(0);
    }
    int rc = SysCmd(1, 1, "%s -c \"%s %s %s > %s\"", sh, sed, sedArgs, target, tmp);
    if (rc != 0) {
        SysCmd(29, 0, "%s", tmp);
        PutLogMsg("ERROR: sed could not edit %s; the file is left as it was\n", target);
        printf("ERROR: sed could not edit %s; the file is left as it was\n", target);
        exit(1);
    }

    // cp -p hands the temporary file's owner and mode on: give the edited
    // file back its own.
    struct stat st;
    const bool known = stat(target, &st) == 0;
    SysCmd(9, 0, "/tmp/%s.tmp %s/%s", my_name, appDir, file);
    if (known) {
        SysCmd(6, 0, "%u:%u %s", (unsigned)st.st_uid, (unsigned)st.st_gid, target);
        SysCmd(5, 0, "%o %s", (unsigned)(st.st_mode & 07777), target);
    }
    SysCmd(29, 0, "/tmp/%s.tmp", my_name);
    PutMem(sh);
    PutMem(sed);
    PutMem(tmp);
    PutMem(target);
}

// Carries out one key-value pair on <application directory>/<argument>.
static void ApplyPair(const std::string& key, const std::string& value, const std::string& arg)
{
    const char* a = arg.c_str();
    const char* v = value.c_str();
    switch (FindToken(key.c_str(), szPkgKeys)) {
    case KEY_MODE:
        SysCmd(5, 2, "%s %s/%s", v, pAppDir, a);
        break;
    case KEY_BAT: {
        char* path = SaveStr("/usr/bin/%s", v);
        GenSimpleScript(path, SETUP_SHELL_LINE, szSimpleScriptTemplate, pAppDir, pAppDir, a);
        PutMem(path);
        break;
    }
    case KEY_OWNER:
        SysCmd(6, 2, "-R %s %s/%s", v, pAppDir, a);
        break;
    case KEY_GROUP:
        SysCmd(4, 2, "-R %s %s/%s", v, pAppDir, a);
        break;
    case KEY_LINK:
        SysCmd(17, 2, "-s %s/%s %s", pAppDir, a, v);
        break;
    case KEY_NAME:
        SysCmd(25, 2, "%s/%s %s/%s", pAppDir, a, pAppDir, v);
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
static void ApplyPairs(PkgCursor& cur, const std::string& arg)
{
    std::string key, value;
    if (!cur.Next(key))
        return;
    if (key == "sed")
        value = cur.Rest();
    else if (!cur.Next(value))
        return;
    while (!value.empty()) {
        ApplyPair(key, value, arg);
        if (!cur.Next(key) || !cur.Next(value))
            break;
    }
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
    const char* a = arg.c_str();
    const char* work = pKavelInstallDir;

    switch (which) {
    case CMD_DIR:
        SysCmd(10, 1, "%s/%s/%s %s", work, SETUP_PACKAGE, a, pAppDir);
        break;
    case CMD_DIRTO: {
        std::string dest;
        if (!cur.Next(dest)) {
            PutLogMsg("WARNING_MSG: package list: \"dirto %s\" without a destination skipped\n", a);
            return 0;
        }
        SysCmd(10, 1, "%s/%s/%s %s", work, SETUP_PACKAGE, a, dest.c_str());
        break;
    }
    case CMD_TOUCH_:
        SysCmd(35, 1, "%s/%s", pAppDir, a);
        break;
    case CMD_MODIFY:
    case CMD_SAME:
        if (!FindFile(pAppDir, a))
            return 0;
        break;
    case CMD_VERSION: {
        struct utsname un;
        if (uname(&un) != 0) {
            perror(nlsSetupStrCvt(60));
            break;  // the words after the operator are pairs for a file named like it
        }
        std::string word, next;
        if (!cur.Next(word))
            return 0;
        if (!ReleaseHolds(un.release, arg, word) || !cur.Next(next))
            return 0;
        return RunPkgCommand(next, cur);  // guards chain
    }
    case CMD_NEWDIR: {
        if (FindFile(pAppDir, a))
            return 0;
        char* dir = SaveStr("%s/%s", pAppDir, a);
        CreateFile(dir, NULL, "775", NULL, NULL);
        PutMem(dir);
        break;
    }
    case CMD_CHECKPS:
        if (QuitForRunningProcesses(a))
            return 1;
        break;
    case CMD_COPY:
    default:  // any other word copies like "c"
        SysCmd(9, 1, "%s/%s/%s %s", work, SETUP_PACKAGE, a, pAppDir);
        break;
    }

    ApplyPairs(cur, arg);
    return 0;
}

int ProcessPkgList(const char* package)
{
    char* list = SaveStr("%s/%s/pkg.list", pKavelInstallDir, package);
    OpenInputFile(list, 2);
    PutMem(list);

    while (GetFileLine()) {
        const std::string line(LineBuf);
        PkgCursor cur = {line.c_str()};
        std::string cmd;
        if (!cur.Next(cmd))
            continue;  // a line without words
        if (RunPkgCommand(cmd, cur)) {
            CloseInputFile();
            return 1;
        }
    }
    CloseInputFile();
    return 0;
}
