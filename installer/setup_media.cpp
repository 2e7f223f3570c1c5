// Distribution media and archive unpacking: the media list, the copy of the
// distribution into the work area, the root check and the old-daemon
// question, joining, decompressing and unpacking the archive, and the
// upgrade and fresh-installation sequences.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "TextMenu.h"
#include "setup_install.h"

static const char szEndOfList[] = "end_of_list";

// The words of one media-list line as the copy takes them: the line is split
// at blanks, tabs, carriage returns and line feeds; a word "end_of_list" ends
// the line.  The words are copied out of the tokenizer's buffer at once.
static std::vector<std::string> MediaLineWords(const std::string& line)
{
    std::vector<std::string> words;
    for (char* w = GetToken(line.c_str(), " \t\r\n"); w != NULL; w = GetToken(NULL, " \t\r\n")) {
        if (strcmp(w, szEndOfList) == 0)
            break;
        words.push_back(w);
    }
    return words;
}

// The lines of the media list (split at line feeds and carriage returns, empty
// lines dropped) up to a line that is exactly "end_of_list".
static std::vector<std::string> MediaLines(const char* text)
{
    std::vector<std::string> lines;
    std::string cur;
    for (const char* p = text;; ++p) {
        if (*p == '\n' || *p == '\r' || *p == '\0') {
            if (cur == szEndOfList)
                break;
            if (!cur.empty())
                lines.push_back(cur);
            cur.clear();
            if (*p == '\0')
                break;
        } else {
            cur += *p;
        }
    }
    return lines;
}

void CheckMediaListWords()
{
    const std::string text(LineBuf);
    for (const std::string& line : MediaLines(text.c_str()))
        for (const std::string& word : MediaLineWords(line))
            RequireShellSafeText("media list word", word.c_str(), 1);
}

int GetDisksData(const char* directory)
{
    if (GetFileContent(directory, "disks"))
        return 1;
    if (!GetFileContent(directory, "DISKS")) {
        char* msg = SaveStr(nlsSetupStrCvt(21), SETUP_MAKER);
        ErrorMsg(2, 1, "%s", msg);
    }
    // The media shows its names in capitals: so must the list, up to the
    // first "end_of_list" (which stays in lower case).
    char* end = strstr(LineBuf, szEndOfList);
    for (char* p = LineBuf; *p && p != end; ++p)
        if (islower((unsigned char)*p))
            *p = (char)toupper((unsigned char)*p);
    return 1;
}

void CopyMediaFiles(const char* workArea)
{
    GetDisksData(pPathToSetup);
    CheckMediaListWords();  // the list may have changed since the first look
    const std::string text(LineBuf);
    for (const std::string& line : MediaLines(text.c_str()))
        for (const std::string& word : MediaLineWords(line))
            SysCmd(9, 2, "%s/%s %s", pPathToSetup, word.c_str(), workArea);
}

int installFromSite(const char* workArea)
{
    // Outside text first: the media list's words go into command lines, so
    // a list that holds a word the shell would interpret is refused before
    // the work area or anything else is touched.  A missing list is reported
    // below, after the work area has been made afresh.
    if (GetFileContent(pPathToSetup, "disks") || GetFileContent(pPathToSetup, "DISKS")) {
        GetDisksData(pPathToSetup);
        CheckMediaListWords();
    }

    DeleteFile(NULL, workArea);
    mkdir(workArea, 0777);

    CopyMediaFiles(workArea);
    Install();
    return 0;
}

void genZFile()
{
    if (chdir(pKavelInstallDir) != 0)
        SysError("can't change to %s", pKavelInstallDir);
    GetDisksData(pKavelInstallDir);
    const std::string text(LineBuf);

    // Tabs are not separators here; the first "end_of_list" ends the list.
    std::vector<std::string> pieces;
    for (char* w = GetToken(text.c_str(), " \r\n"); w != NULL; w = GetToken(NULL, " \r\n")) {
        if (strcmp(w, szEndOfList) == 0)
            break;
        if (strncmp(w, "pkg_tar.", 8) == 0 || strncmp(w, "PKG_TAR.", 8) == 0)
            pieces.push_back(w);
    }
    for (const std::string& piece : pieces) {
        if (!FindFile(pKavelInstallDir, piece.c_str()))
            continue;  // a missing piece is skipped
        RequireShellSafeText("media list word", piece.c_str(), 1);
        SysCmd(-3, 2, "%s/%s >> %s/%s.tar.Z", pKavelInstallDir, piece.c_str(), pKavelInstallDir,
               SETUP_ARCHIVE);
    }
}

// Reads one answer line (at most 510 characters) into LineBuf.  0 at the end
// of input.
static int ReadAnswer()
{
    LineBuf[0] = '\0';
    fflush(stdout);
    if (fgets(LineBuf, 511, stdin) == NULL) {
        LineBuf[0] = '\0';
        return 0;
    }
    return 1;
}

int readyForInstallation()
{
    char* user = GetUserName();
    if (user == NULL || strcmp(user, "root") != 0) {
        printf(nlsSetupStrCvt(35), user ? user : "", my_name);
        fflush(stdout);
        flExitTextMenu = 1;
        return 0;
    }

    if (FindFile(pAppDir, "TolvinD") || FindFile(pAppDir, "TolvinDStop")) {
        printf(nlsSetupStrCvt(62), SETUP_MAKER, SETUP_MAKER, SETUP_MAKER, SETUP_PRODUCT);
        for (;;) {
            printf("%s", nlsSetupStrCvt(63));
            if (!ReadAnswer()) {
                // End of input: nobody can answer, so take it as "no".
                printf("\n");
                fflush(stdout);
                exit(0);
            }
            char* word = GetToken(LineBuf, " \t\r\n");
            int answer = word ? FindToken(word, SETUP_ANSWERS) : 0;
            if (answer == 1 || answer == 2)  // y, yes
                break;
            if (answer == 4)  // no
                exit(0);
            if (answer == 3) {  // n: drop the old daemon's boot scripts and go on
                DeleteFile("/etc/rc2.d", "KKavelPrintD");
                DeleteFile("/etc/rc2.d", "SKavelPrintD");
                break;
            }
        }
    }
    return 1;
}

int Install()
{
    if (!readyForInstallation())
        return 0;

    genZFile();

    // Decompression: compress format first, gzip when that fails.
    std::string cmd = std::string("/usr/bin/uncompress ") + pKavelInstallDir + "/" SETUP_ARCHIVE
                      ".tar.Z 1>>/tmp/setup.log 2>>/tmp/setup.log";
    if (system(cmd.c_str()) != 0) {
        cmd = std::string("/usr/bin/gzip -dfv ") + pKavelInstallDir + "/" SETUP_ARCHIVE
              ".tar.Z 1>>/tmp/setup.log 2>>/tmp/setup.log";
        if (system(cmd.c_str()) != 0) {
            // Not looked at: a broken archive shows up as a failure of tar.
        }
    }

    if (chdir(pKavelInstallDir) != 0)
        SysError("can't change to %s", pKavelInstallDir);
    SysCmd(34, 2, "%s/%s.tar", pKavelInstallDir, SETUP_ARCHIVE);
    DeleteFile(pKavelInstallDir, SETUP_ARCHIVE ".tar");

    // The package list is read and checked whole before anything is
    // changed: a refused list ends the run here, the work area removed.
    if (CheckPkgList(SETUP_PACKAGE) != 0) {
        RemoveWorkArea(pKavelInstallDir);
        exit(SetupFailureStatus());
    }
    SetupMarkChanged();

    char* spool = SaveStr("/var/spool/%s", SETUP_MAKER);
    char* download = SaveStr("%s/%s/__tva_download__", spool, SETUP_PRODUCT);
    if (pCurrentInstallDir != NULL) {
        // Upgrade: the package list first.  The spool directories are made
        // when they are missing (a fresh installation cut short before it
        // made them), and left as they are otherwise.
        if (ProcessPkgList(SETUP_PACKAGE))
            return 1;
        createPrintingSubsystemFile(pAppDir);
        createQueueScripts(spool);
        if (GetFileType(spool) == 0)
            CreateDirWhole(spool, "775");
        if (GetFileType(download) == 0)
            CreateDirWhole(download, "777");
    } else {
        createInstallationDirectories(pTargetInstallDir);
        createPrintingSubsystemFile(pAppDir);
        createQueueScripts(spool);
        CreateDirWhole(spool, "775");
        CreateDirWhole(download, "777");
        if (ProcessPkgList(SETUP_PACKAGE))
            return 1;
    }

    SysCmd(5, 0, "755 %s/%s", pTargetInstallDir, SETUP_MAKER);
    SysCmd(5, 1, "4755 %s/%s", pAppDir, "tvrtvzztty");
    SysCmd(5, 1, "4755 %s/%s", pAppDir, "qsf");
    flInstallComplete = 1;
    return 0;
}
