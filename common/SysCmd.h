// System command layer: the table of external commands, their resolution on
// the command search path, their execution with modes, logging and settle
// times, and the capture and parsing of their output.  Also home of the
// directory listings (ReadDir, GetDirFileList, SearchDirFileList).
/* Globals declared here (a calling program reads or sets them):
 * ComList, SearchPaths, FullSearchPath, flInitSysCmd, flSysCmdLog,
 * flSysCmdDotOpen, pfnSysCmdFatal, pfnSysCmdSafePoint, pfnProcessCounts. */
#ifndef KAVEL_SYSCMD_H
#define KAVEL_SYSCMD_H

#include <dirent.h>
#include "kavel_api_begin.h"

// One row of the command table.
typedef struct SysCmdRow SysCmdRow;
struct SysCmdRow {
    const char* pCmd;    // command word: file name of the program (empty in rows 0/1, NULL ends the table)
    const char* pFlags;  // default flags written after the program path (possibly empty)
    char* pDir;          // directory in which the program was found; NULL until resolved
    int Settle;          // after running: 0 nothing, n > 0 sleep n seconds, -1 wait for the process
};

// Number of rows of ComList, the end row (82) included.
#define SYSCMD_ROWS 83
// Index of the last program row.
#define SYSCMD_LAST 81

// Row indexes used by the library itself.
enum {
    CMD_FREE = 0,      // free-form command line, not logged
    CMD_FREE_LOG = 1,  // free-form command line, logged
    CMD_CANCEL = 2,
    CMD_CAT = 3,
    CMD_CHGRP = 4,
    CMD_CHMOD = 5,
    CMD_CHOWN = 6,
    CMD_CLEAR = 7,
    CMD_CP = 9,
    CMD_CP_R = 10,
    CMD_LN = 17,
    CMD_MV = 25,
    CMD_MKDIR = 26,
    CMD_RM = 29,
    CMD_RM_R = 30,
    CMD_SH = 31,
    CMD_SLEEP = 32,
    CMD_TAR_X = 34,
    CMD_TOUCH = 35,
    CMD_WHOAMI = 37,
    CMD_SED = 40,
    CMD_DU = 41,
    CMD_LPD = 43,
    CMD_PS = 55,
    CMD_DF = 57
};

// Modes of SysCmd.
enum { SYSCMD_QUIET = 0, SYSCMD_WARN = 1, SYSCMD_FATAL = 2 };

extern SysCmdRow ComList[SYSCMD_ROWS];
extern const char* SearchPaths;       // "/usr/sbin:/usr/bin:/bin:/sbin:/etc:/usr/etc"
extern char* FullSearchPath;          // SearchPaths ":" PATH (pool string), NULL until built
extern unsigned char flInitSysCmd;    // 1 at start: resolve rows lazily on first use
extern unsigned char flSysCmdLog;     // 0 at start: SysCmd writes dots and log lines when on
extern unsigned char flSysCmdDotOpen; // set when SysCmd has written a dot; a caller that starts
                                      // a line of its own ends the dots' line first and clears it

// What outside text may reach a shell command line.  The one rule of the
// system, used by the installer, the editing routines, the record store and
// the tools alike:
//  - IsShellSafeText: 1 when the text can stand in a command line as it is,
//    unquoted: no quotes, "$", backquote, backslash, ";", "&", "|", "<", ">",
//    parentheses, braces, glob characters ("*", "?", "[", "]"), blanks or
//    control characters, and no "~" or "#" at its start.  NULL and "" are
//    safe (they add nothing).
//  - ShellQuote: the text as one single-quoted shell word ('...' with each
//    embedded quote written '\''), for texts that are data to the command
//    (a sed expression, a path with blanks).  A pool string, the caller's to
//    PutMem; NULL gives ''.
// Neither writes anything or ends the process.
int IsShellSafeText(const char* pText);
char* ShellQuote(const char* pText);

// Command table and search paths.  Only absolute directories are searched:
// empty and relative components of PATH (the current directory, whatever it
// is at the time) are skipped.  A command that is used while it cannot be
// located ends the process with "ERROR: unable to locate system command
// '%s'\n" on standard error and status 1; a program that must not end that
// way checks its rows with TestCmd first.
void InitSysCmdList();
int FillCmdPaths(const char* pDirectory);
int FillCmdPath(int Index);
int TestCmd(int Index);
char* GetCmd(int Index);
char* GetCmdNoFlags(int Index);

// Command execution.  Index > 0 logged, <= 0 not logged; Mode 0 quiet,
// 1 warning, 2 fatal (a failure ends the process with status 1).  Result 0
// on success, non-zero when the command failed.  The output of logged
// commands is appended to the setup log only when it is the file this run
// created (LogFileReady, utils.h), else discarded.
// A failure of a warning or fatal command is logged with the command text
// and the last lines of its error output (which is also added to the log);
// a fatal one prints the same lines on standard output.
int SysCmd(int Index, int Mode, const char* pFormat, ...) __attribute__((format(printf, 3, 4)));
// The text run by /bin/sh -c, as system() runs it, with the result system()
// gives (-1 with errno when no shell could be started).  Every command of
// the library runs this way.  While it runs, SIGINT and SIGQUIT that the
// caller leaves at their default are ignored, as system() does; one the
// caller catches keeps its handler, so that a Ctrl-C of the terminal's
// group reaches the caller however the command ends.  A command ended by
// SIGINT raises SIGINT in the caller afterwards.  NULL gives 1.
int SysCmdShell(const char* pText);
// Called, when set, by a fatal command's failure before the process ends
// with status 1: the program that owns the process cleans up and ends it
// with its own status.  Not called again for a failure during that call.
extern void (*pfnSysCmdFatal)(void);
// Called, when set, at the start of every SysCmd and again when its
// command has ended (before a failure is judged): a program that catches
// the signals that end a run (SIGINT, SIGTERM, SIGHUP) stops there, at a
// point between commands, and ends the process itself.
extern void (*pfnSysCmdSafePoint)(void);
// The progress dot of a logged command (flSysCmdDotOpen set), and the end of
// the dots' line before a line of its own (nothing when no dot is open).
void SysCmdDot(void);
void SysCmdEndDots(void);
// The end of a command that had to succeed, as SysCmd's fatal mode ends:
// on standard output, on a line of its own, "ERROR: <why>", "ERROR:
// <command>" and "ERROR:   <line>" for each line of pSaid (NULL or ""
// for none); then pfnSysCmdFatal (once), then exit status 1.  For steps a
// program does itself that stand for a command row.
void SysCmdFatalExit(const char* pWhy, const char* pCommand, const char* pSaid) __attribute__((noreturn));

// One captured output line; the element and its text are one pool allocation.
typedef struct ResponseLine ResponseLine;
struct ResponseLine {
    ResponseLine* pNext;  // next line, NULL at the end
    char* pLine;          // the line exactly as read (line feed included); points into Text
    char Text[1];
};

// Result of the df probe.
typedef struct DiskSpace DiskSpace;
struct DiskSpace {
    char Line[512];  // the df data line as read (at most 511 characters)
    double Avail;    // the available amount, in the unit df prints
};

ResponseLine* GetCmdResponse(int Index, const char* pPattern, const char* pFormat, ...)
    __attribute__((format(printf, 3, 4)));
char* GetCmdResponseStr(int Index, const char* pPattern, const char* pFormat, ...)
    __attribute__((format(printf, 3, 4)));
int FreeResponseList(ResponseLine* pList);
char* GetSysPsIdList(const char* pName);
int GetDiskSpace(const char* pPath, DiskSpace* pRecord);
int AvailSpace(const char* pDirectory, const char* pName, double Required);
double DUPath(const char* pPath);
char* CheckProcTableForExecs(const char* pList);
// Which processes CheckProcTableForExecs counts: NULL (the default) counts
// every process of a listed name; otherwise only those whose id the function
// answers with 1.  A name alone proves little (any user can start a program
// of any name), so a caller that acts on the result for root sets a test of
// what the process really runs.
extern int (*pfnProcessCounts)(long Pid);
void KillProcessByName(const char* pName);
void SysGetSubnetMask();

// Parsers of captured output, used by the probes above (exposed for reuse and
// testing): the process ids of `pName` in ps -ace output, and the available
// amount from df output.  Same results as the probes.
char* ParsePsIdList(const ResponseLine* pList, const char* pName);
int ParseDiskSpace(const ResponseLine* pList, DiskSpace* pRecord);

// Directory listings (space-framed token lists in pool memory).
char* ReadDir(DIR* pDir);
char* GetDirFileList(const char* pDirectory);
char* SearchDirFileList(const char* pDirectory, const char* pExt);

#include "kavel_api_end.h"
#endif
