// System command layer: capture of command output, the system probes built
// on it (ps, df, du, running programs) and the directory listings.
#include "SysCmd.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "MemMgr.h"
#include "utils.h"
#include "SysCmd_internal.h"

// Splits a text into fields separated by blanks, tabs, line feeds (and
// carriage returns).  Local, so that the caller's tokenizer position stays.
static std::vector<std::string> SplitFields(const char* pText) {
    // A NULL text gives no fields, and a run of separators counts as one, so no field is ever
    // empty.
    std::vector<std::string> Fields;
    const char* p = pText ? pText : "";
    while (*p) {
        while (*p && strchr(" \t\n\r", *p)) p++;
        if (!*p) break;
        const char* pStart = p;
        while (*p && !strchr(" \t\n\r", *p)) p++;
        Fields.emplace_back(pStart, static_cast<size_t>(p - pStart));
    }
    return Fields;
}

// ---------------------------------------------------------------------------
// output capture

// Builds the command text of a row and starts it with its standard output
// read.  NULL when it cannot be started; ends the run for a missing program.
static FILE* StartCapture(int Index, const char* pFormat, va_list Args) {
    // An index outside the table has no command word to report, so the message names it by number,
    // for example "#90".
    if (Index < 0 || Index > SYSCMD_LAST) SysCmdUnresolved(("#" + std::to_string(Index)).c_str());
    std::string Text;
    if (Index >= 2) {
        // With flInitSysCmd on, a row is looked up at its first use. A row that still has no
        // directory afterwards ends the process in the next test.
        if (flInitSysCmd && !ComList[Index].pDir) FillCmdPath(Index);
        const SysCmdRow& R = ComList[Index];
        if (!R.pDir) SysCmdUnresolved(R.pCmd);
        // The blanks keep program, flags and arguments apart even when the row has no flags.
        Text = std::string(R.pDir) + "/" + R.pCmd + " " + R.pFlags + " ";
    }
    // For rows 0 and 1 the formatted text is the whole command line. The shell parses it in either
    // case, so callers quote any argument that is plain data.
    Text += SysCmdVFormat(pFormat, Args);
    // Flushing first keeps this program's buffered output ahead of what the command itself writes
    // to the same terminal or file. Only standard output is captured; error output still goes
    // where this process sends its own.
    fflush(stdout);
    fflush(stderr);
    return popen(Text.c_str(), "r");
}

// The pattern is a plain substring, not an expression; NULL or "" keeps every line.
static int Keep(const char* pPiece, const char* pPattern) {
    return !pPattern || !*pPattern || strstr(pPiece, pPattern) != nullptr;
}

static ResponseLine* NewResponseLine(const char* pText) {
    size_t Len = strlen(pText);
    // Header and text share one block, so a single PutMem frees both. The size counts up to Text,
    // then the characters and the NUL: a 3-character line needs the offset of Text plus 4.
    ResponseLine* pNew =
        static_cast<ResponseLine*>(GetMem(static_cast<int>(offsetof(ResponseLine, Text) + Len + 1)));
    if (!pNew) return nullptr;
    memcpy(pNew->Text, pText, Len + 1);
    pNew->pLine = pNew->Text;
    pNew->pNext = nullptr;
    return pNew;
}

// Returns the kept lines in output order, to be released with FreeResponseList. NULL means either
// that the command could not be started or that no line was kept; the caller cannot tell which.
ResponseLine* GetCmdResponse(int Index, const char* pPattern, const char* pFormat, ...) {
    va_list Args;
    va_start(Args, pFormat);
    FILE* fp = StartCapture(Index, pFormat, Args);
    va_end(Args);
    if (!fp) return nullptr;

    ResponseLine* pHead = nullptr;
    // Holds the address of the link to fill next: the head at first, then pNext of the last
    // element. Appending so needs no special case for the first line.
    ResponseLine** ppTail = &pHead;
    char Buf[4096];
    // A line longer than 4095 characters arrives in pieces; each piece is tested against the
    // pattern and stored by itself.
    while (fgets(Buf, sizeof Buf, fp)) {
        if (!Keep(Buf, pPattern)) continue;
        ResponseLine* pNew = NewResponseLine(Buf);
        if (!pNew) break;
        *ppTail = pNew;
        ppTail = &pNew->pNext;
    }
    // Waits for the command to end; its exit status is not passed on.
    pclose(fp);
    return pHead;
}

char* GetCmdResponseStr(int Index, const char* pPattern, const char* pFormat, ...) {
    va_list Args;
    va_start(Args, pFormat);
    FILE* fp = StartCapture(Index, pFormat, Args);
    va_end(Args);
    if (!fp) return nullptr;

    std::string All;
    bool Any = false;
    char Buf[4096];
    while (fgets(Buf, sizeof Buf, fp)) {
        if (!Keep(Buf, pPattern)) continue;
        Any = true;
        All += Buf;
        // Output may end without a line feed; adding one keeps every kept piece terminated.
        if (All.back() != '\n') All += '\n';
    }
    pclose(fp);
    if (!Any) return nullptr;
    return SaveStr_(All.c_str());
}

int FreeResponseList(ResponseLine* pList) {
    while (pList) {
        // The link is read before the element that holds it is released.
        ResponseLine* pNext = pList->pNext;
        PutMem(pList);
        pList = pNext;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// probes

static bool AllDigits(const std::string& s) {
    // An empty text is no number. Signs fail too, as does a heading such as "PID".
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

char* ParsePsIdList(const ResponseLine* pList, const char* pName) {
    if (!pName || !*pName) return nullptr;
    std::string Ids;
    for (const ResponseLine* p = pList; p; p = p->pNext) {
        std::vector<std::string> F = SplitFields(p->pLine);
        // The size test must come first, as it guards F[5]. Field 6 has to equal the name exactly
        // and field 1 has to be the id. Two hits with ids 412 and 977 give " 412 977 ".
        if (F.size() < 6 || F[5] != pName || !AllDigits(F[0])) continue;
        Ids += " " + F[0];
    }
    if (Ids.empty()) return nullptr;
    Ids += " ";
    return SaveStr_(Ids.c_str());
}

char* GetSysPsIdList(const char* pName) {
    if (!pName || !*pName) return nullptr;
    // The pattern only thins out the lines by substring; the exact comparison follows in
    // ParsePsIdList.
    ResponseLine* pList = GetCmdResponse(CMD_PS, pName, "%s", "");
    char* pIds = ParsePsIdList(pList, pName);
    FreeResponseList(pList);
    return pIds;
}

// The heading line tells which column to read. With "Filesystem 1K-blocks Used Available" the
// search stops at n = 3, and the data line "/dev/sda1 1000 400 600" gives 600. Avail is 0 whenever
// the result is 0.
int ParseDiskSpace(const ResponseLine* pList, DiskSpace* pRecord) {
    if (!pRecord) return 0;
    pRecord->Avail = 0;
    if (!pList) return 0;
    std::vector<std::string> Head = SplitFields(pList->pLine);
    size_t n = 0;
    while (n < Head.size() && strncasecmp(Head[n].c_str(), "avail", 5) != 0) n++;
    if (n == Head.size() || !pList->pNext) return 0;

    const char* pData = pList->pNext->pLine;
    snprintf(pRecord->Line, sizeof pRecord->Line, "%s", pData);
    std::vector<std::string> F = SplitFields(pData);
    if (n >= F.size()) return 0;
    pRecord->Avail = strtod(F[n].c_str(), nullptr);
    return 1;
}

int GetDiskSpace(const char* pPath, DiskSpace* pRecord) {
    if (!pRecord) return 0;
    pRecord->Avail = 0;
    if (!pPath) return 0;
    ResponseLine* pList = GetCmdResponse(CMD_DF, nullptr, "%s", SysCmdShellQuote(pPath).c_str());
    int Found = ParseDiskSpace(pList, pRecord);
    FreeResponseList(pList);
    return Found;
}

double DUPath(const char* pPath) {
    if (!pPath) return 0;
    ResponseLine* pList = GetCmdResponse(CMD_DU, nullptr, "%s", SysCmdShellQuote(pPath).c_str());
    // Reads the number at the start of the first line: "1234", a tab and a path give 1234. No
    // output gives 0.
    double Size = pList ? strtod(pList->pLine, nullptr) : 0;
    FreeResponseList(pList);
    return Size;
}

// The space an existing pName occupies counts as available. With 500 free and 200 used by it, a
// Required of 600 fits, since 600 <= 700. The sum needs du and df to count in the same unit.
int AvailSpace(const char* pDirectory, const char* pName, double Required) {
    if (!pDirectory || !*pDirectory) return 0;
    DiskSpace Rec;
    double Avail = 0;
    if (pName && *pName && FindFile(pDirectory, pName)) {
        std::string Path = std::string(pDirectory) + "/" + pName;
        double Used = DUPath(Path.c_str());
        // The result may be ignored here, because GetDiskSpace sets Avail to 0 when it fails.
        GetDiskSpace(pDirectory, &Rec);
        Avail = Rec.Avail + Used;
    } else if (GetDiskSpace(pDirectory, &Rec)) {
        Avail = Rec.Avail;
    } else {
        // Climb towards the root until df answers; stop where the parent
        // no longer changes ("/" or ".").
        std::string Parent = StripFn(pDirectory);
        if (Parent.empty() || Parent == pDirectory) return Required <= 0;
        return AvailSpace(Parent.c_str(), nullptr, Required);
    }
    return Required <= Avail;
}

int (*pfnProcessCounts)(long Pid) = nullptr;

// The ids of the list (freed) that the filter counts, in their order and
// framed like it; NULL for none.
static char* CountedIds(char* pIds) {
    // Without a filter the same pointer comes back; with one, the old list is released and a new
    // one returned. The caller must therefore go on with the result only.
    if (!pfnProcessCounts) return pIds;
    std::string Kept;
    for (const std::string& Id : SplitFields(pIds)) {
        long Pid = strtol(Id.c_str(), nullptr, 10);
        if (Pid <= 0 || !pfnProcessCounts(Pid)) continue;
        Kept += " " + Id;
    }
    PutMem(pIds);
    if (Kept.empty()) return nullptr;
    Kept += " ";  // framed like the ps list
    return SaveStr_(Kept.c_str());
}

char* CheckProcTableForExecs(const char* pList) {
    if (!pList) return nullptr;
    char Copy[512];
    // The commas are overwritten below, so the work is done on a copy.
    snprintf(Copy, sizeof Copy, "%s", pList);

    std::string Result;
    const size_t ResultMax = 1023;  // the result holds at most 1024 bytes with its NUL
    bool Any = false;
    char* p = Copy;
    while (p) {
        char* pComma = strchr(p, ',');
        if (pComma) *pComma = '\0';
        if (*p) {
            char* pIds = GetSysPsIdList(p);
            if (pIds) pIds = CountedIds(pIds);
            if (pIds) {
                std::string Entry = std::string(p) + " (" + pIds + ")\n";
                // An entry that does not fit is left out whole, and a later, shorter one may still
                // go in. Any is set regardless, so the result is not NULL once something was found
                // running.
                if (Result.size() + Entry.size() <= ResultMax) Result += Entry;
                Any = true;
                PutMem(pIds);
            }
        }
        p = pComma ? pComma + 1 : nullptr;
    }
    if (!Any) return nullptr;
    return SaveStr_(Result.c_str());
}

void KillProcessByName(const char* pName) {
    char* pIds = GetSysPsIdList(pName);
    if (!pIds) return;
    std::vector<std::string> Ids = SplitFields(pIds);
    PutMem(pIds);
    for (const std::string& Id : Ids) {
        long Pid = strtol(Id.c_str(), nullptr, 10);
        if (Pid <= 0) continue;  // never signal a process group
        // EPERM ends the loop and leaves the remaining ids alone. Other errors, such as a process
        // that has already gone, do not stop it.
        if (kill(static_cast<pid_t>(Pid), SIGKILL) != 0 && errno == EPERM) {
            sleep(1);
            return;
        }
    }
    sleep(1);
}

void SysGetSubnetMask() {}

// ---------------------------------------------------------------------------
// directory listings

char* ReadDir(DIR* pDir) {
    // The name lies in the stream's own entry, valid until the next read or the close, so the
    // listings below copy it at once.
    if (!pDir) return nullptr;
    struct dirent* pEnt = readdir(pDir);
    return pEnt ? pEnt->d_name : nullptr;
}

static char* PoolCopy(const std::string& Text) {
    char* p = static_cast<char*>(GetMem(static_cast<int>(Text.size() + 1)));
    if (!p) return nullptr;
    memcpy(p, Text.c_str(), Text.size() + 1);
    return p;
}

// The listing is built in one pass, so that entries appearing while the
// directory is read cannot outgrow the result.
char* GetDirFileList(const char* pDirectory) {
    if (!pDirectory) return nullptr;
    DIR* pDir = opendir(pDirectory);
    if (!pDir) return nullptr;
    std::string List;
    // "." and ".." are listed too, as in " . .. a b ".
    while (char* pName = ReadDir(pDir)) {
        List += ' ';
        List += pName;
    }
    closedir(pDir);
    List += ' ';
    return PoolCopy(List);
}

char* SearchDirFileList(const char* pDirectory, const char* pExt) {
    if (!pDirectory) return nullptr;
    DIR* pDir = opendir(pDirectory);
    if (!pDir) return nullptr;
    bool All = !pExt || !*pExt;
    std::string List;
    while (char* pName = ReadDir(pDir)) {
        bool Take;
        if (All) {
            Take = strcmp(pName, ".") != 0 && strcmp(pName, "..") != 0;
        } else {
            // Only the part after the last dot counts, and pExt is given without a dot: "x.tar.gz"
            // matches "gz" but not "tar.gz".
            const char* pDot = strrchr(pName, '.');
            Take = pDot && strcmp(pDot + 1, pExt) == 0;
        }
        if (Take) {
            List += ' ';
            List += pName;
        }
    }
    closedir(pDir);
    // No match gives NULL, never a list holding just a blank.
    if (List.empty()) return nullptr;
    List += ' ';
    return PoolCopy(List);
}
