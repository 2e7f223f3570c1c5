/*
 * utils.h - the foundation library of the Kavel common library:
 *   pool strings, word (token) lists and path names   (utils.cpp)
 *   the tokenizer                                      (utils_token.cpp)
 *   file queries                                       (utils_files.cpp)
 *   line input and the current input file              (utils_input.cpp)
 *   in-place file editing                              (utils_edit.cpp)
 *   logging, errors and file-system operations         (utils_log.cpp)
 *   SHA-256 digests                                    (utils_sha256.cpp)
 * The directory listings ReadDir, GetDirFileList and SearchDirFileList are
 * declared in SysCmd.h.
 *
 * Everything here is single-threaded process state: the tokenizer position,
 * the current input file, the shared line buffers and the static results of
 * the path routines have no locks.
 */
/* Globals declared here (a calling program reads or sets them):
 * common_109, szTokenIn, GetTokenBuf, chTokenDel, common_113, common_114,
 * common_115, InputFileName, FileStatus, LineBuf, LineLen, pLine, LineCnt,
 * InPos, flInputFilterState, SavedFileSize, FnOut, common_007, common_034,
 * common_035, common_116, my_name, flUseLog, pLogPath, pLog, LogFileMode,
 * LogLost, LogLostErrno. */
#ifndef KAVEL_UTILS_H
#define KAVEL_UTILS_H

#include <stdio.h>
#include <stdint.h>
#include <time.h>
#include <stddef.h>

#include "MemMgr.h"
#include "kavel_api_begin.h"

#define KAVEL_PRINTF(f, a) __attribute__((format(printf, f, a)))
#define KAVEL_NORETURN     __attribute__((noreturn))

/* ------------------------------------------------------------------------
 * Pool strings, word lists and path names
 * ------------------------------------------------------------------------ */

extern char *common_109;            /* "Unable to allocate memory" */

/* Pool strings: NUL-terminated texts in pool memory, given back with PutMem.
   Out of memory ends the process (SysError, status 1); never NULL for a
   non-NULL format.  The result is always sized to fit the formatted text. */
char *SaveStr(const char *format, ...) KAVEL_PRINTF(1, 2);
char *SaveStr__(const char *format, ...) KAVEL_PRINTF(1, 2); /* NULL format: NULL */
char *SaveStr_(const char *text);                           /* verbatim copy */

int   StrLen(const char *text);
char *StrStr(const char *text, const char *pattern);      /* "" never matches */
char *StrCaseStr(const char *text, const char *pattern);
char *StrChr(const char *text, int c);                    /* skips \-escaped chars */
char *StrNChr(const char *text, int c, int n);            /* n-th occurrence, 1-based */
char *StrNStr(const char *text, const char *pattern, int n);
void  SortTokens(char *list, char delimiter, int ignoreCase);
void  SetVarContent(void *dst, const void *src, int len, int reverse);
float CvtFloatFormat(float value, int from, int to);      /* 0 in, 1 cm, 2 pt */
char *StripAllBackslashes(char *text);
char *StripNonPrint(char *text, int flag);
/* Bytes of the whole UTF-8 character at text (1 to 4), 0 when the bytes
   there are no whole, shortest-form character of at most U+10FFFF, or at
   the end of the text.  Never reads past a NUL. */
int   Utf8CharLen(const char *text);
double MaxD(double a, double b);

/* Token lists: the first character is the delimiter, every word is followed
   by it (",y,yes,n,no,"); positions are 1-based, 0 = absent.  A word whose
   framed form would exceed 511 characters is never found (result 0). */
#define TOKEN_FRAME_MAX 511
int FindToken(const char *word, const char *list);
int FindTokenC(const char *word, const char *list);               /* case-blind */
int FindTokenWithDelim(const char *list, const char *word, char delimiter);

/* Path names: each routine returns its own static buffer, valid until its
   next call.  Results longer than the buffer are cut to its size. */
#define STRIP_NAME_MAX 127     /* StripPath, StripExt, StripPathExt, StripPathName */
#define STRIP_DIR_MAX  255     /* StripFn */
char *StripPath(const char *path);      /* last component; NULL gives "" */
char *StripFn(const char *path);        /* directory part; NULL/"" gives "." */
char *StripExt(const char *name);
char *StripPathExt(const char *path);   /* NULL when there is no component */
char *StripPathName(const char *path);
char *GetToolPath(const char *invocation); /* pool string: the program's directory */

/* ------------------------------------------------------------------------
 * Tokenizer (one process-wide scan position)
 * ------------------------------------------------------------------------ */

#define TOKEN_BUF_SIZE 255           /* GetTokenBuf: at most 254 characters */
/* Start value that continues the scan and makes a token ended by a line
   feed come back as NULL (the token stays in GetTokenBuf). */
#define TOKEN_LINE ((char *)-1)

extern char *szTokenIn;                 /* scan position after the last token */
extern char  GetTokenBuf[TOKEN_BUF_SIZE];
extern char  chTokenDel;                /* delimiter consumed last, 0 = none */

/* start: a text to begin with, NULL to continue, TOKEN_LINE to continue with
   the line-feed rule.  Tokens longer than 254 characters are cut to their
   first 254 characters (the rest of the token is consumed). */
char *GetToken(const char *start, const char *delimiters);
char *GetTokenParse(char *start, const char *delimiters);  /* in place */
/* Re-entrant: the position lives in *cursor, the token goes to buffer, which
   must hold TOKEN_BUF_SIZE characters (tokens are cut like GetToken's). */
char *GetTokenD(const char *start, const char *delimiters, const char **cursor,
                char *buffer);
char *GetTokenN(const char *start, const char *delimiters, int n);
int   GetTokenCount(const char *start, const char *delimiters);
int   ParseStr(char *text, const char *delimiters, char **array, int capacity);
void  SetTokenBuf(const char *text);
char *GetTokenBufInput(void);
char *SkipSpace(const char *text);
char *Gets(char *buffer, int size);

/* ------------------------------------------------------------------------
 * File queries (the directory listings are in SysCmd.h)
 * ------------------------------------------------------------------------ */

#define FIND_FILE_PATH_MAX 255      /* joined "dir/name" of FindFile(_) */
#define FILE_SEARCH_LINE   510      /* FileSearch: line length, buffer 512 */

long  GetFileSize(const char *path);            /* 0 when it cannot be examined */
long  GetFileTime(const char *path);            /* mtime, 0 when not examinable */
int   GetFileType(const char *path);            /* 0 none, 1 dir, 2 link, 3 other */
int   FindFile(const char *dir, const char *name);   /* entry listed in its dir */
int   FindFile_(const char *dir, const char *name);  /* path can be examined */
char *FileSearch(const char *path, const char *pattern, int mode);
char *GetEnv(const char *name);                 /* pool string or NULL */
char *FindExistingPath(const char *path, int *flag);

/* ------------------------------------------------------------------------
 * Line input and the current input file
 * ------------------------------------------------------------------------ */

#define LINEBUF_SIZE  4096
#define LINE_SIZE     262143
#define INPUT_PIECE   510           /* physical lines are read in such pieces */

extern char *common_113;            /* "ERROR: can't open file, %s" */
extern char *common_114;            /* "ERROR: can't open file, %s\n" */
extern char *common_115;            /* "can't open file, %s" */

extern char  InputFileName[256];    /* path last given to OpenInputFile */
extern int   FileStatus;            /* 0 open, 1 closed, 2 last open failed */
extern char  LineBuf[LINEBUF_SIZE];
extern int   LineLen;
extern char *pLine;
extern int   LineCnt;
extern long  InPos;
extern unsigned char flInputFilterState;    /* 1 at load */
extern int   SavedFileSize;

/* Report levels: 0 silent, 1 report and go on, 2 report and end. */
FILE *OpenFile(FILE *old, const char *path, const char *mode, int level);
FILE *OpenFileF(FILE *old, const char *mode, int level, const char *format, ...)
    KAVEL_PRINTF(4, 5);
int   OpenRawFile(const char *path, int flags);
int   OpenInputFile(const char *path, int level);
int   OpenInputFileF(int level, const char *format, ...) KAVEL_PRINTF(2, 3);
void  CloseInputFile(void);
int   GetFileLine(void);
int   GetFileTextLine(const char *delimiters);
int   GetLine(void);
int   GetLineN(int n);
int   GetLinePos(long offset);
char *fgetsp(char *buffer, int size, FILE *stream, long offset);
int   GetFileContent(const char *dir, const char *name);
int   GetFileContentR(const char *dir, const char *name, char *buffer, int size);
char *GetSavedFileContent(const char *dir, const char *name);

/* ------------------------------------------------------------------------
 * In-place file editing (file 'B.E', or B when E is empty)
 * ------------------------------------------------------------------------ */

extern char  FnOut[128];            /* OpenIOFiles: the temporary file */

int   FileChange(const char *base, const char *ext, const char *pattern,
                 const char *replacement);
int   FileChangeChar(const char *base, const char *ext, const char *code,
                     const char *replacement);
int   FileDel(const char *base, const char *ext, int n, const char *pattern);
int   FileDelLine(const char *base, const char *ext, int n, const char *pattern);
int   FileDelLinePair(const char *base, const char *ext, int n, const char *pattern,
                      const char *endPattern);
int   FileDelFormat(const char *base, const char *ext, const char *operation,
                    const char *pattern);
/* The template's "%s<digits>" start marker is removed from the caller's text. */
int   FileInsert(const char *base, const char *ext, char *templ);
int   FileSearchInsert(const char *base, const char *ext, char *templ,
                       const char *pattern);
FILE *OpenIOFiles(const char *base, const char *ext);
int   ReplaceInputFile(void);
char *GenName(const char *phrase);

/* ------------------------------------------------------------------------
 * Logging, errors and file-system operations
 * ------------------------------------------------------------------------ */

extern char *common_007;            /* "ERROR: couldn't open %s\n" */
extern char *common_034;            /* "ERROR: unable to locate system command '%s'\n" */
extern char *common_035;            /* "ERROR" */
extern char *common_116;            /* "ERROR: %s\n" */

extern char *my_name;               /* program name (pool string), NULL until set */
extern unsigned char flUseLog;      /* 0 at load; PutLogMsg writes only when set */
extern char *pLogPath;              /* directory of the log, "/tmp" */
extern FILE *pLog;                  /* the log while a message is written */
extern int   LogFileMode;           /* permission bits of a log made new: 0666 */
extern int   LogLost;               /* messages PutLogMsg could not write, 0 at load */
extern int   LogLostErrno;          /* the system's reason for the last one lost */

void  SysError(const char *format, ...) KAVEL_PRINTF(1, 2) KAVEL_NORETURN;
void  errormsg(const char *format, ...) KAVEL_PRINTF(1, 2);
void  ErrorMsg(int level, int status, const char *format, ...) KAVEL_PRINTF(3, 4);
void  PutLogMsg(const char *format, ...) KAVEL_PRINTF(1, 2);
/* 1 written; 0 when the file cannot be opened or the text not written
   whole (a full disk), reported on standard error with the path. */
int   CreateTextFile(const char *path, const char *mode, int permissions,
                     const char *format, ...) KAVEL_PRINTF(4, 5);
int   SysCmdP(int level, const char *format, ...) KAVEL_PRINTF(2, 3);
void  CreateFile(const char *dir, const char *name, const char *mode,
                 const char *owner, const char *group);
void  DeleteFile(const char *dir, const char *name);
void  DeleteFile_(const char *path, const char *name);
void  RenameFile(const char *dir, const char *oldName, const char *newName);
/* Safe replacement of a file.  The new content goes to a temporary file of
   a unique name beside the target ("<name>.<random>~", created with
   O_CREAT|O_EXCL|O_NOFOLLOW, so nobody can occupy or redirect it); when it is
   complete it gets its mode (and, when root runs, its owner and group)
   through the descriptor, is fsync'd, renamed over the target and the
   directory is fsync'd.  Readers see the old file or the new one whole; a
   full disk, a crash or a busy program leaves the old file as it was.
   A target that is a symbolic link is replaced by a plain file, never
   written through.  Mode: SAFE_MODE_KEEP takes the mode, owner and group of
   the existing target (the given default mode, ~umask applied, when there
   is none); any other value is the new file's mode as it is.  A default
   mode with SAFE_MODE_EXACT added is given to a new file as it is, without
   the umask (files shared by several users, such as record files).
   Results are 0 or the errno value of the failing step; on failure the
   temporary file is gone, the target is unchanged and the record needs no
   further call.  Nothing here ends the process or writes a message: the
   caller reports the failure with the object and strerror(result). */
#define SAFE_MODE_KEEP (-1)
#define SAFE_MODE_EXACT 0x10000
/* SafeReplaceCopy only: the copy gets the source's mode (set-id bits too)
   and, where the caller may give files away, the source's owner and group,
   like cp -p run by root. */
#define SAFE_MODE_SOURCE (-2)
typedef struct SafeReplace SafeReplace;
/* The temporary file of a replacement of P is named P SAFE_TEMP_INFIX
   XXXXXX "~" (six random letters or digits): a name no person gives a file,
   so that a clean-up of stale temporaries can tell them from a user's own
   "P.backup~" or "P.before~". */
#define SAFE_TEMP_INFIX ".kvtmp~"
/* 1 when the directory entry is the name of a replacement's temporary file
   of the file named base (base SAFE_TEMP_INFIX, six letters or digits, "~"),
   exactly; the one test a clean-up of stale temporaries makes. */
int   IsSafeReplaceTemp(const char *entry, const char *base);
struct SafeReplace {
    int   Fd;                  /* the temporary file, -1 when none */
    int   DirFd;               /* the directory of Path and Tmp (AT_FDCWD: paths) */
    FILE *pStream;             /* stdio stream over Fd (SafeReplaceStream) */
    int   Mode;                /* as given to SafeReplaceBegin */
    int   DefaultMode;         /* mode of a new file under SAFE_MODE_KEEP */
    char  Path[4096];          /* the target (a name in DirFd for the ...At forms) */
    char  Tmp[4096];           /* the temporary file */
};
/* Starts a replacement of path: 0 with r->Fd open for writing, else errno
   (ENAMETOOLONG for a path of 4096 characters or more). */
int   SafeReplaceBegin(struct SafeReplace *r, const char *path, int mode, int defaultMode);
/* Descriptor-relative forms, for a directory that somebody else can change
   while root writes into it: the target is the entry name in the directory
   open at dirFd, its temporary file is made beside it in that directory,
   the rename and the directory's fsync go through dirFd; no path is
   resolved again, so a directory renamed or swapped for a link meanwhile
   never moves the write elsewhere.  name is one component (no "/", not "."
   or "..": EINVAL; a dirFd below 0: EBADF).  dirFd stays the caller's and
   must stay open until the commit or the abort. */
int   SafeReplaceBeginAt(struct SafeReplace *r, int dirFd, const char *name, int mode,
                         int defaultMode);
/* The same with a temporary file of a fixed name (the editing routines' "B.Eout"):
   whatever entry stands at tmpName is removed first (never followed) and the
   file is then created with O_CREAT|O_EXCL|O_NOFOLLOW. */
int   SafeReplaceBeginNamed(struct SafeReplace *r, const char *path, const char *tmpName,
                            int mode, int defaultMode);
/* A stdio stream over the temporary file, owned by r (closed by Commit or
   Abort); NULL when it cannot be made. */
FILE *SafeReplaceStream(struct SafeReplace *r);
/* Flushes, syncs, sets mode and owner, renames over the target, syncs the
   directory.  0 or errno (EIO when a write through the stream failed). */
int   SafeReplaceCommit(struct SafeReplace *r);
/* SafeReplaceCommit that hands the descriptor of the new file (now the
   target, open for reading and writing) to the caller in *pFd instead of
   closing it; the caller closes it.  On failure *pFd is -1 and everything
   is as after a failed SafeReplaceCommit, except after a failure of the
   directory's sync alone (SafeReplaceInPlace): *pFd is then the file in
   place.  Not with a stream. */
int   SafeReplaceCommitFd(struct SafeReplace *r, int *pFd);
/* After a failed commit: 1 when the new file was renamed into place and
   only the sync of its directory failed (the target holds the new content,
   which a crash may still lose), 0 when the target is unchanged. */
int   SafeReplaceInPlace(const struct SafeReplace *r);
/* Gives up: closes and removes the temporary file.  Safe to call twice. */
void  SafeReplaceAbort(struct SafeReplace *r);
/* The whole replacement with a text or bytes in memory. */
int   SafeReplaceWrite(const char *path, const void *data, size_t size, int mode,
                       int defaultMode);
/* Replaces dst by a copy of the file src (read through one descriptor; a
   source that is not a regular file is refused with EINVAL). mode as above;
   SAFE_MODE_KEEP with defaultMode -1 gives a new file the source's mode;
   SAFE_MODE_SOURCE copies mode, owner and group of the source (cp -p). */
int   SafeReplaceCopy(const char *src, const char *dst, int mode, int defaultMode);
/* SafeReplaceCopy up to its commit: r holds the written temporary file
   (its write-back to the disk already started), to be given to
   SafeReplaceCommit or SafeReplaceCommitAll, or to SafeReplaceAbort.  On
   failure (errno value) r needs no further call. */
int   SafeReplaceCopyBegin(struct SafeReplace *r, const char *src, const char *dst, int mode,
                           int defaultMode);
/* SafeReplaceCopy and SafeReplaceCopyBegin of the entry name of the
   directory open at dirFd (as SafeReplaceBeginAt). */
int   SafeReplaceCopyAt(const char *src, int dirFd, const char *name, int mode, int defaultMode);
int   SafeReplaceCopyBeginAt(struct SafeReplace *r, const char *src, int dirFd, const char *name,
                             int mode, int defaultMode);
/* Commits n started replacements together, as cp costs: all are given
   their mode and owner and their write-back is started, then each is
   fsync'd; only then are they renamed into place, and each of their
   directories is fsync'd once after the last rename.  So every file is
   durable before it replaces its old one, and none is half old, half new.
   0, or the errno value of the first failure with its index in *pFailed
   (when not NULL): the files before it that were renamed stay in place
   (whole and durable), the others are given up, targets unchanged; no
   record needs a further call.  Not with SafeReplaceCommitFd. */
int   SafeReplaceCommitAll(struct SafeReplace *rs, size_t n, size_t *pFailed);

/* Files this run writes its logs to (the setup log, and the fixed log that
   shell redirections name).  Such a file has a guessable name in a
   world-writable directory and is written by root, so it is only ever the
   file this run created: the first call for a path in the process removes
   whatever stands there (a link, a FIFO, a directory of any depth, which
   is first renamed aside, somebody's file) without following links and
   creates the file afresh with O_EXCL and mode LogFileMode; later calls
   check, without following links, that the path is still that very file
   (same device and inode, a plain file with one name) and make it afresh
   otherwise.  Fresh: empty the file (the first message
   of a run).  Results: a descriptor open for appending, owned by the
   caller, or -1 with errno when no such file can be had (nothing is written
   then).  LogFileReady is the same check without the descriptor: 1 when
   the path may be appended to by name (the shell's ">>"), 0 when not. */
int   OpenLogFile(const char *path, int fresh);
int   LogFileReady(const char *path);

/* SHA-256, computed by OpenSSL's libcrypto (EVP).  Digests are given as 64
   lower-case hexadecimal digits and a NUL (the text sha256sum prints).
   Sha256Init takes a digest context that Sha256Final gives back: every
   Init is closed by one Final (the record may then be Init'ed again).  When
   no context can be had, Update does nothing and Final gives the empty
   text, which matches no digest; Sha256File then fails with ENOMEM. */
#define SHA256_HEX_SIZE 65
typedef struct Sha256 Sha256;
struct evp_md_ctx_st;
struct Sha256 {
    struct evp_md_ctx_st *Ctx;   /* libcrypto's digest context, or NULL */
};
void  Sha256Init(struct Sha256 *s);
void  Sha256Update(struct Sha256 *s, const void *data, size_t size);
void  Sha256Final(struct Sha256 *s, char hex[SHA256_HEX_SIZE]);  /* s may be re-Init'ed */
void  Sha256Hex(const void *data, size_t size, char hex[SHA256_HEX_SIZE]);
/* The digest of a regular file, read through one descriptor opened without
   following a link: 0, or errno (EINVAL for anything but a regular file;
   hex is then the empty text). */
int   Sha256File(const char *path, char hex[SHA256_HEX_SIZE]);
/* The same of the entry name of the directory open at dirFd (AT_FDCWD: a
   path), for a directory somebody else can change: nothing above it is
   looked up again. */
int   Sha256FileAt(int dirFd, const char *name, char hex[SHA256_HEX_SIZE]);

char *GetHostname(void);
char *GetUserName(void);
int   SniffLprng(void);
int   SniffCUPS(void);

#include "kavel_api_end.h"
#endif /* KAVEL_UTILS_H */
