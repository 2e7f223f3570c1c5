/* Fault injection for tests: a library loaded with LD_PRELOAD into a program
 * under test.  It sits in front of the C library's file-system calls and,
 * driven by environment variables, records the order of those calls on
 * chosen paths, makes chosen calls fail, and stops a process just before it
 * creates a chosen name so that a test can put something there first.
 *
 * Variables (all optional; with none set the library only passes calls on):
 *   KAVEL_FAULT_PATHS   patterns (fnmatch, "*" also matches "/"), separated
 *                       by ":", of the absolute paths that are recorded
 *   KAVEL_FAULT_LOG     file the record is appended to, one line per call:
 *                       pid TAB call TAB path TAB second-path-or-"-" TAB
 *                       "0" or the errno name of the failure
 *   KAVEL_FAULT_WRITE   N[+]:ERRNO[:PATTERN]  the N-th write (from the N-th on
 *                       with "+") fails with ERRNO; counted over writes to
 *                       paths matching PATTERN, or over every write
 *   KAVEL_FAULT_FSYNC   N[+]:ERRNO[:PATTERN]  the same for fsync/fdatasync
 *   KAVEL_FAULT_RENAME  N[+]:ERRNO[:PATTERN]  the same for rename/renameat
 *                       (either name matching counts)
 *   KAVEL_FAULT_PAUSE   N:PATTERN  before the N-th call that creates a name
 *                       matching PATTERN (open/openat with O_CREAT, mkdir,
 *                       symlink, the target of a rename), the process
 *                       appends "pid call path" and a newline to
 *                       KAVEL_FAULT_PAUSE_NOTE and waits until the file
 *                       KAVEL_FAULT_PAUSE_GO exists (at most
 *                       KAVEL_FAULT_PAUSE_TIMEOUT seconds, default 60)
 * Counters are per process.  Writes through stdio streams are seen too: a
 * stream opened for writing on a matching path (fopen, fdopen) is made over
 * these calls.  Calls the C library makes inside itself (the open inside
 * mkstemp, for instance) are not seen; mkstemp and its kin are recorded as
 * the call "mkstemp" with the name they made.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

/* Exported functions take the place of the C library's calls of the same names and lead into a few
   static do_ functions. Those work out absolute paths, may wait in pause_before or take an errno
   from fault, make the real call found through next, and log the outcome with record. The log and
   the pause note are written with the real functions, so that work is neither logged nor counted.
   The rule counters, the pause counter and the stream table are shared by the whole process. */
#define EXPORT __attribute__((visibility("default")))

/* dlsym returns an untyped pointer, so these types must agree exactly with the real functions,
   including the "..." of open and openat, which affects how the arguments are passed. */
typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);
typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef int (*fd_fn)(int);
typedef int (*rename_fn)(const char *, const char *);
typedef int (*renameat_fn)(int, const char *, int, const char *);
typedef int (*renameat2_fn)(int, const char *, int, const char *, unsigned);
typedef int (*unlink_fn)(const char *);
typedef int (*unlinkat_fn)(int, const char *, int);
typedef int (*mkdir_fn)(const char *, mode_t);
typedef int (*mkdirat_fn)(int, const char *, mode_t);
typedef int (*symlink_fn)(const char *, const char *);
typedef int (*symlinkat_fn)(const char *, int, const char *);
typedef FILE *(*fopen_fn)(const char *, const char *);
typedef FILE *(*fdopen_fn)(int, const char *);
typedef int (*mkostemps_fn)(char *, int, int);

/* RTLD_NEXT searches the libraries after this one in load order, so the result is the C library's
   function and not the wrapper here. A plain lookup of "write" would find the wrapper and recurse
   without end. */
static void *next(const char *name) {
    void *p = dlsym(RTLD_NEXT, name);
    if (p == NULL) {
        static const char msg[] = "kavelfault: a call is missing\n";
        (void)!write(2, msg, sizeof msg - 1);
        abort();
    }
    return p;
}
/* Expands to a declaration and an if statement, so it belongs inside a block, before the first use
   of real_NAME. The static pointer is local to that block: each place that uses the macro looks
   its function up once and keeps it. */
#define REAL(type, name) static type real_##name; if (!real_##name) real_##name = (type)next(#name)

/* ---- paths ---- */

static int pattern_match(const char *list, const char *path) {
    /* An unset or empty list matches nothing, so without KAVEL_FAULT_PATHS nothing is recorded. A
       null path (no second name) does not match either. */
    if (list == NULL || *list == '\0' || path == NULL)
        return 0;
    char buf[PATH_MAX];
    const char *p = list;
    while (*p) {
        const char *end = strchr(p, ':');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len > 0 && len < sizeof buf) {
            memcpy(buf, p, len);
            buf[len] = '\0';
            if (fnmatch(buf, path, 0) == 0)
                return 1;
        }
        if (!end)
            break;
        p = end + 1;
    }
    return 0;
}

/* The kernel's link names the file as it is now: after a rename, a descriptor shows the new name.
   If the link cannot be read the result is an empty string. readlink adds no terminator, hence the
   size - 1 and the byte set by hand. */
static void fd_path(int fd, char *out, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, size - 1);
    if (n < 0)
        n = 0;
    out[n] = '\0';
}

/* The absolute form of a path given relative to dirfd (or the cwd). */
static void abs_path(int dirfd, const char *path, char *out, size_t size) {
    if (path == NULL) {
        out[0] = '\0';
        return;
    }
    if (path[0] == '/') {
        snprintf(out, size, "%s", path);
    } else {
        char base[PATH_MAX];
        if (dirfd == AT_FDCWD) {
            if (getcwd(base, sizeof base) == NULL)
                base[0] = '\0';
        } else {
            fd_path(dirfd, base, sizeof base);
        }
        /* A base of "/" is dropped, so that "etc" seen from the root becomes "/etc" and not
           "//etc", which no pattern written as "/etc" would match. */
        snprintf(out, size, "%s/%s", strcmp(base, "/") == 0 ? "" : base, path);
    }
    /* "/./" and a final "/." go; ".." is left as it is */
    char *p;
    /* With the cwd /tmp, "./a/./b/." starts as "/tmp/./a/./b/.", the loop makes it "/tmp/a/b/."
       and the last step "/tmp/a/b". The source and target of the move overlap, which memmove
       allows and memcpy does not. */
    while ((p = strstr(out, "/./")) != NULL)
        memmove(p, p + 2, strlen(p + 2) + 1);
    size_t len = strlen(out);
    /* The length test leaves a bare "/." alone, which would otherwise become an empty string. */
    if (len > 2 && strcmp(out + len - 2, "/.") == 0)
        out[len - 2] = '\0';
}

/* ---- record ---- */

static void record(const char *call, const char *path, const char *path2, int err) {
    /* The environment is read at each call, so a program that changes these variables while it
       runs changes what is recorded from then on. */
    const char *log = getenv("KAVEL_FAULT_LOG");
    if (log == NULL || *log == '\0')
        return;
    const char *pats = getenv("KAVEL_FAULT_PATHS");
    if (!pattern_match(pats, path) && !pattern_match(pats, path2))
        return;
    /* Opening and writing the log can change errno, which belongs to the call being recorded. */
    int saved = errno;
    /* The exported open and write would call record again for the log itself whenever its path
       matches a pattern. */
    REAL(open_fn, open);
    REAL(write_fn, write);
    /* Opened anew for each line, in append mode and written with one call, so that lines from
       several processes add up in one file instead of overwriting each other. */
    int fd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        char line[2 * PATH_MAX + 128];
        const char *name = err ? strerrorname_np(err) : "0";
        int n = snprintf(line, sizeof line, "%d\t%s\t%s\t%s\t%s\n", (int)getpid(), call,
                         path ? path : "-", path2 && *path2 ? path2 : "-", name ? name : "?");
        /* snprintf returns the length the whole line would have had, which can exceed the buffer;
           only what was really stored is written. */
        if (n > 0)
            (void)!real_write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
        close(fd);
    }
    errno = saved;
}

/* ---- failures ---- */

struct rule {
    int parsed;
    long n;         /* 0: no rule */
    /* Set by the "+" after N: calls after the N-th fail too. */
    int from_on;
    int err;
    const char *pattern;
    /* Matching calls seen so far, including those that were made to fail. */
    long count;
};

static int errno_of(const char *s) {
    static const struct { const char *name; int value; } names[] = {
        {"ENOSPC", ENOSPC}, {"EIO", EIO},       {"EDQUOT", EDQUOT}, {"EROFS", EROFS},
        {"EACCES", EACCES}, {"EPERM", EPERM},   {"EXDEV", EXDEV},   {"EFBIG", EFBIG},
        {"EINTR", EINTR},   {"EBUSY", EBUSY},   {"ENOENT", ENOENT}, {"EEXIST", EEXIST},
    };
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
        if (strncmp(s, names[i].name, strlen(names[i].name)) == 0 &&
            (s[strlen(names[i].name)] == '\0' || s[strlen(names[i].name)] == ':'))
            return names[i].value;
    return atoi(s) > 0 ? atoi(s) : EIO;
}

/* The variable is read once, at the first call the rule is asked about; later changes to it have
   no effect. A forked child inherits the parsed rule and its count, while a program started by
   exec begins again from zero. */
static void parse_rule(struct rule *r, const char *var) {
    if (r->parsed)
        return;
    r->parsed = 1;
    const char *v = getenv(var);
    if (v == NULL || *v == '\0')
        return;
    char *end;
    r->n = strtol(v, &end, 10);
    if (*end == '+') {
        r->from_on = 1;
        end++;
    }
    r->err = EIO;
    r->pattern = NULL;
    if (*end == ':') {
        r->err = errno_of(end + 1);
        const char *colon = strchr(end + 1, ':');
        if (colon)
            r->pattern = colon + 1;
    }
}

/* 0, or the errno the call is to fail with. */
static int fault(struct rule *r, const char *var, const char *path, const char *path2) {
    parse_rule(r, var);
    if (r->n <= 0)
        return 0;
    /* Tested before counting, so calls on other paths do not use up N. For a rename either name is
       enough. */
    if (r->pattern && !pattern_match(r->pattern, path) && !pattern_match(r->pattern, path2))
        return 0;
    /* With "2:EIO" the first matching call passes, the second fails and the third passes again;
       with "2+:EIO" the third fails as well. The atomic step gives each thread's call a number of
       its own. */
    long c = __atomic_add_fetch(&r->count, 1, __ATOMIC_SEQ_CST);
    if (c == r->n || (r->from_on && c > r->n))
        return r->err;
    return 0;
}

/* Static storage starts as zeros: not parsed, no rule, no pattern. The fsync rule counts fsync and
   fdatasync together, and the rename rule counts all three rename calls together. */
static struct rule write_rule, fsync_rule, rename_rule;

/* ---- the pause before a name is made ---- */

static long pause_count;

/* Called before the real call, while the name is still free for a test to take. The path must
   already be absolute, because the pattern is compared with it as it stands. */
static void pause_before(const char *call, const char *path) {
    const char *v = getenv("KAVEL_FAULT_PAUSE");
    if (v == NULL || *v == '\0' || path == NULL)
        return;
    char *end;
    long n = strtol(v, &end, 10);
    if (*end != ':' || !pattern_match(end + 1, path))
        return;
    /* The counter passes N once, so a process waits at most once. The count covers matching names
       over all the creating calls together, not per call. */
    if (__atomic_add_fetch(&pause_count, 1, __ATOMIC_SEQ_CST) != n)
        return;
    int saved = errno;
    REAL(open_fn, open);
    REAL(write_fn, write);
    const char *note = getenv("KAVEL_FAULT_PAUSE_NOTE");
    const char *go = getenv("KAVEL_FAULT_PAUSE_GO");
    /* The note comes before the wait: WaitForNote in FaultRun.h watches for this file to learn
       that the process has stopped. */
    if (note && *note) {
        int fd = real_open(note, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            char line[PATH_MAX + 64];
            int len = snprintf(line, sizeof line, "%d %s %s\n", (int)getpid(), call, path);
            if (len > 0)
                (void)!real_write(fd, line, (size_t)len < sizeof line ? (size_t)len : sizeof line - 1);
            close(fd);
        }
    }
    /* Without a file to wait for, the note is written and the call goes on at once. */
    if (go && *go) {
        const char *t = getenv("KAVEL_FAULT_PAUSE_TIMEOUT");
        long ms = (t && atol(t) > 0 ? atol(t) : 60) * 1000;
        struct stat st;
        struct timespec tick = {0, 10 * 1000 * 1000};
        /* Each round sleeps 10 ms and counts 10, so the default of 60 seconds is 6000 rounds. When
           the time runs out the call proceeds just as if the file had appeared. */
        for (long waited = 0; waited < ms && stat(go, &st) != 0; waited += 10)
            nanosleep(&tick, NULL);
    }
    errno = saved;
}

/* ---- calls ---- */

static int do_open(int dirfd, const char *path, int flags, mode_t mode, const char *call) {
    char abs[PATH_MAX];
    abs_path(dirfd, path, abs, sizeof abs);
    /* Only an open that may create a name can pause; opening an existing file for reading does not
       advance the pause counter. */
    if (flags & O_CREAT)
        pause_before(call, abs);
    REAL(openat_fn, openat);
    int fd = real_openat(dirfd, path, flags, mode);
    int err = fd < 0 ? errno : 0;
    /* A failed open without O_CREAT is left out, so searches for files that do not exist do not
       fill the record; failed creations are kept. */
    if (fd >= 0 || (flags & O_CREAT)) {
        char desc[64];
        /* The flags become part of the call's name: an exclusive create through open is logged as
           "open+creat+excl", and an openat with only O_NOFOLLOW as "openat+nofollow". */
        snprintf(desc, sizeof desc, "%s%s%s", call, (flags & O_CREAT) ? "+creat" : "",
                 (flags & O_EXCL) ? "+excl" : "");
        /* O_NOFOLLOW is told apart: an exclusive create never follows anyway */
        if ((flags & O_NOFOLLOW) && !(flags & O_EXCL))
            strncat(desc, "+nofollow", sizeof desc - strlen(desc) - 1);
        record(desc, abs, NULL, err);
    }
    errno = err;
    return fd;
}

/* The caller passes a mode only with these flags, and reading an argument that was not passed is
   undefined. The bare __O_TMPFILE bit is tested because O_TMPFILE also contains O_DIRECTORY, which
   would make a plain directory open match. */
static mode_t mode_arg(int flags, va_list ap) {
    return (flags & (O_CREAT | __O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

EXPORT int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return do_open(AT_FDCWD, path, flags, mode, "open");
}
EXPORT int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return do_open(AT_FDCWD, path, flags, mode, "open");
}
/* glibc's fortified headers turn some two-argument opens into these functions, which would
   otherwise go past the wrappers. They carry no mode, so 0 is passed. */
EXPORT int __open_2(const char *path, int flags) { return do_open(AT_FDCWD, path, flags, 0, "open"); }
EXPORT int __open64_2(const char *path, int flags) { return do_open(AT_FDCWD, path, flags, 0, "open"); }
EXPORT int openat(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return do_open(dirfd, path, flags, mode, "openat");
}
EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return do_open(dirfd, path, flags, mode, "openat");
}
EXPORT int __openat_2(int dirfd, const char *path, int flags) { return do_open(dirfd, path, flags, 0, "openat"); }
EXPORT int __openat64_2(int dirfd, const char *path, int flags) { return do_open(dirfd, path, flags, 0, "openat"); }
EXPORT int creat(const char *path, mode_t mode) {
    return do_open(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode, "open");
}
EXPORT int creat64(const char *path, mode_t mode) {
    return do_open(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode, "open");
}

/* Spares each write the readlink when no variable asks for paths, failures or records; do_write
   then passes straight to the real call. */
static int interesting_fd(int fd, char *path, size_t size) {
    const char *pats = getenv("KAVEL_FAULT_PATHS");
    int any = (pats && *pats) || getenv("KAVEL_FAULT_WRITE") || getenv("KAVEL_FAULT_FSYNC");
    if (!any) {
        path[0] = '\0';
        return 0;
    }
    fd_path(fd, path, size);
    return 1;
}

static ssize_t do_write(int fd, const void *buf, size_t count) {
    char path[PATH_MAX];
    REAL(write_fn, write);
    if (!interesting_fd(fd, path, sizeof path))
        return real_write(fd, buf, count);
    /* A planned failure replaces the real call, so nothing reaches the file and -1 is returned. It
       is recorded like a real failure. */
    int err = fault(&write_rule, "KAVEL_FAULT_WRITE", path, NULL);
    ssize_t n = -1;
    if (err == 0) {
        /* A short write counts as success here: it is recorded as "0", and the caller sees the
           smaller number. */
        n = real_write(fd, buf, count);
        if (n < 0)
            err = errno;
    }
    record("write", path, NULL, err);
    errno = err;
    return n;
}

EXPORT ssize_t write(int fd, const void *buf, size_t count) { return do_write(fd, buf, count); }

static int do_sync(int fd, const char *call) {
    char path[PATH_MAX];
    fd_path(fd, path, sizeof path);
    int err = fault(&fsync_rule, "KAVEL_FAULT_FSYNC", path, NULL);
    int rc = -1;
    if (err == 0) {
        /* REAL builds the function's name from its argument at compile time, so each of the two
           calls needs its own branch. */
        if (strcmp(call, "fsync") == 0) {
            REAL(fd_fn, fsync);
            rc = real_fsync(fd);
        } else {
            REAL(fd_fn, fdatasync);
            rc = real_fdatasync(fd);
        }
        if (rc != 0)
            err = errno;
    }
    record(call, path, NULL, err);
    errno = err;
    return rc;
}

EXPORT int fsync(int fd) { return do_sync(fd, "fsync"); }
EXPORT int fdatasync(int fd) { return do_sync(fd, "fdatasync"); }

static int do_rename(int olddir, const char *oldp, int newdir, const char *newp, unsigned flags,
                     const char *call) {
    char a[PATH_MAX], b[PATH_MAX];
    abs_path(olddir, oldp, a, sizeof a);
    abs_path(newdir, newp, b, sizeof b);
    /* The pause comes before the failure rule, so a rename that is going to fail still stops
       first. Only the new name is matched, as the old one exists already. */
    pause_before(call, b);
    int err = fault(&rename_rule, "KAVEL_FAULT_RENAME", a, b);
    int rc = -1;
    if (err == 0) {
        /* renameat2 is looked up only when flags ask for it, because next aborts the program if
           the C library lacks the function. Without flags renameat does the same. */
        if (flags) {
            REAL(renameat2_fn, renameat2);
            rc = real_renameat2(olddir, oldp, newdir, newp, flags);
        } else {
            REAL(renameat_fn, renameat);
            rc = real_renameat(olddir, oldp, newdir, newp);
        }
        if (rc != 0)
            err = errno;
    }
    /* The old name goes first and the new one second; Durable in FaultRun.h finds a replacement by
       that second path and takes the first as its temporary file. */
    record(call, a, b, err);
    errno = err;
    return rc;
}

EXPORT int rename(const char *a, const char *b) { return do_rename(AT_FDCWD, a, AT_FDCWD, b, 0, "rename"); }
EXPORT int renameat(int da, const char *a, int db, const char *b) { return do_rename(da, a, db, b, 0, "renameat"); }
EXPORT int renameat2(int da, const char *a, int db, const char *b, unsigned f) {
    return do_rename(da, a, db, b, f, "renameat2");
}

/* Serves unlink, unlinkat and rmdir, the last through AT_REMOVEDIR. Removals are recorded, but no
   rule makes them fail and they do not pause. */
static int do_unlink(int dirfd, const char *path, int flags, const char *call) {
    char a[PATH_MAX];
    abs_path(dirfd, path, a, sizeof a);
    REAL(unlinkat_fn, unlinkat);
    int rc = real_unlinkat(dirfd, path, flags);
    int err = rc ? errno : 0;
    record(call, a, NULL, err);
    errno = err;
    return rc;
}

EXPORT int unlink(const char *path) { return do_unlink(AT_FDCWD, path, 0, "unlink"); }
EXPORT int unlinkat(int dirfd, const char *path, int flags) {
    return do_unlink(dirfd, path, flags, (flags & AT_REMOVEDIR) ? "unlinkat+dir" : "unlinkat");
}
EXPORT int rmdir(const char *path) { return do_unlink(AT_FDCWD, path, AT_REMOVEDIR, "rmdir"); }

static int do_mkdir(int dirfd, const char *path, mode_t mode, const char *call) {
    char a[PATH_MAX];
    abs_path(dirfd, path, a, sizeof a);
    pause_before(call, a);
    REAL(mkdirat_fn, mkdirat);
    int rc = real_mkdirat(dirfd, path, mode);
    int err = rc ? errno : 0;
    record(call, a, NULL, err);
    errno = err;
    return rc;
}

EXPORT int mkdir(const char *path, mode_t mode) { return do_mkdir(AT_FDCWD, path, mode, "mkdir"); }
EXPORT int mkdirat(int dirfd, const char *path, mode_t mode) { return do_mkdir(dirfd, path, mode, "mkdirat"); }

static int do_symlink(const char *target, int dirfd, const char *path, const char *call) {
    char a[PATH_MAX];
    abs_path(dirfd, path, a, sizeof a);
    pause_before(call, a);
    REAL(symlinkat_fn, symlinkat);
    int rc = real_symlinkat(target, dirfd, path);
    int err = rc ? errno : 0;
    /* The link's target is logged as written, without being made absolute, and it too is compared
       with KAVEL_FAULT_PATHS. */
    record(call, a, target, err);
    errno = err;
    return rc;
}

EXPORT int symlink(const char *target, const char *path) { return do_symlink(target, AT_FDCWD, path, "symlink"); }
EXPORT int symlinkat(const char *target, int dirfd, const char *path) {
    return do_symlink(target, dirfd, path, "symlinkat");
}

/* mkstemp and its kin: made inside the C library, recorded afterwards. */
static int made_temp(int fd, char *tmpl) {
    /* errno is taken first, since getcwd inside abs_path may change it. */
    int err = fd < 0 ? errno : 0;
    char a[PATH_MAX];
    /* By now the C library has replaced the X's in the template, so the recorded path is the name
       of the file really made. */
    abs_path(AT_FDCWD, tmpl, a, sizeof a);
    record("mkstemp", a, NULL, err);
    errno = err;
    return fd;
}

EXPORT int mkostemps(char *tmpl, int suffixlen, int flags) {
    REAL(mkostemps_fn, mkostemps);
    return made_temp(real_mkostemps(tmpl, suffixlen, flags), tmpl);
}
EXPORT int mkostemps64(char *tmpl, int suffixlen, int flags) { return mkostemps(tmpl, suffixlen, flags); }
EXPORT int mkstemp(char *tmpl) { return mkostemps(tmpl, 0, 0); }
EXPORT int mkstemp64(char *tmpl) { return mkostemps(tmpl, 0, 0); }
EXPORT int mkostemp(char *tmpl, int flags) { return mkostemps(tmpl, 0, flags); }
EXPORT int mkostemp64(char *tmpl, int flags) { return mkostemps(tmpl, 0, flags); }
EXPORT int mkstemps(char *tmpl, int suffixlen) { return mkostemps(tmpl, suffixlen, 0); }
EXPORT int mkstemps64(char *tmpl, int suffixlen) { return mkostemps(tmpl, suffixlen, 0); }

/* ---- stdio streams over these calls ----
 * A stream that writes to a matching path is made with fopencookie, so that
 * its writes pass through write() above; fileno() of such a stream still
 * gives its descriptor. */

#define MAX_STREAMS 64
/* Ties each stream made by cookie_stream to its descriptor, since the C library knows none for
   such a stream. A slot with a null f is free. */
static struct { FILE *f; int fd; } streams[MAX_STREAMS];

/* The cookie is the descriptor number itself, cast to a pointer, so there is nothing to allocate
   or free. */
static ssize_t cookie_read(void *c, char *buf, size_t size) { return read((int)(long)c, buf, size); }
static ssize_t cookie_write(void *c, const char *buf, size_t size) {
    /* Called when stdio empties its buffer, not for each fputs: two short strings and an fclose
       normally make one write for the rules and the record. */
    ssize_t n = do_write((int)(long)c, buf, size);
    return n < 0 ? -1 : n;
}
static int cookie_seek(void *c, off64_t *pos, int whence) {
    /* pos holds the offset asked for on entry and must hold the resulting position on return. */
    off64_t r = lseek64((int)(long)c, *pos, whence);
    if (r < 0)
        return -1;
    *pos = r;
    return 0;
}
static int cookie_close(void *c) {
    int fd = (int)(long)c;
    /* The slot is freed before the close, because the descriptor's number can be given out again
       as soon as it is closed. */
    for (int i = 0; i < MAX_STREAMS; i++)
        if (streams[i].f && streams[i].fd == fd) {
            streams[i].f = NULL;
            break;
        }
    return close(fd);
}

static int writes_stream(const char *mode) {
    return mode && (strchr(mode, 'w') || strchr(mode, 'a') || strchr(mode, '+'));
}

static int cookies_wanted(const char *path) {
    const char *w = getenv("KAVEL_FAULT_WRITE");
    /* Any write rule brings in every writing stream, whatever its path, because a rule without a
       pattern counts all writes. */
    return pattern_match(getenv("KAVEL_FAULT_PATHS"), path) || (w && *w);
}

static FILE *cookie_stream(int fd, const char *mode) {
    cookie_io_functions_t io = {cookie_read, cookie_write, cookie_seek, cookie_close};
    FILE *f = fopencookie((void *)(long)fd, mode, io);
    if (f == NULL)
        return NULL;
    for (int i = 0; i < MAX_STREAMS; i++)
        if (streams[i].f == NULL) {
            streams[i].f = f;
            streams[i].fd = fd;
            return f;
        }
    return f;
}

EXPORT FILE *fdopen(int fd, const char *mode) {
    REAL(fdopen_fn, fdopen);
    char path[PATH_MAX];
    fd_path(fd, path, sizeof path);
    if (!writes_stream(mode) || !cookies_wanted(path))
        return real_fdopen(fd, mode);
    /* fopencookie knows nothing of the descriptor, so a closed one is caught here, with the errno
       set by fcntl. */
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0)
        return NULL;
    /* fdopen with "a" has to make the descriptor append, and a cookie stream does not do that by
       itself. */
    if (strchr(mode, 'a') && !(fl & O_APPEND))
        fcntl(fd, F_SETFL, fl | O_APPEND);
    return cookie_stream(fd, mode);
}

static FILE *do_fopen(const char *path, const char *mode) {
    REAL(fopen_fn, fopen);
    char a[PATH_MAX];
    abs_path(AT_FDCWD, path, a, sizeof a);
    if (!writes_stream(mode) || !cookies_wanted(a))
        return real_fopen(path, mode);
    /* "w+" becomes O_RDWR with O_CREAT and O_TRUNC, "a" becomes O_WRONLY with O_CREAT and
       O_APPEND, and "r+" is O_RDWR alone, so it does not create the file. */
    int flags = strchr(mode, '+') ? O_RDWR : O_WRONLY;
    if (strchr(mode, 'w'))
        flags |= O_CREAT | O_TRUNC;
    else if (strchr(mode, 'a'))
        flags |= O_CREAT | O_APPEND;
    if (strchr(mode, 'x'))
        flags |= O_EXCL;
    if (strchr(mode, 'e'))
        flags |= O_CLOEXEC;
    /* A mode such as "rw" passes writes_stream through its "w", but the C library goes by the
       first letter and opens for reading only; it is handed on before the flags above can create
       or empty a file. */
    if (mode[0] == 'r' && !strchr(mode, '+'))
        return real_fopen(path, mode);
    /* Going through do_open lets fopen pause and be recorded like open. The mode 0666, cut by the
       process's mask, is what fopen itself uses. */
    int fd = do_open(AT_FDCWD, path, flags, 0666, "open");
    if (fd < 0)
        return NULL;
    FILE *f = cookie_stream(fd, mode);
    if (f == NULL) {
        /* close may overwrite the errno that tells why the stream could not be made. */
        int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

EXPORT FILE *fopen(const char *path, const char *mode) { return do_fopen(path, mode); }
EXPORT FILE *fopen64(const char *path, const char *mode) { return do_fopen(path, mode); }

typedef int (*fileno_fn)(FILE *);

static int stream_fd(FILE *f) {
    for (int i = 0; i < MAX_STREAMS; i++)
        if (streams[i].f == f)
            return streams[i].fd;
    return -1;
}

/* Programs call fsync(fileno(f)), so a cookie stream must yield its real descriptor. -1 from
   stream_fd means the stream is not in the table, and the C library answers. */
EXPORT int fileno(FILE *f) {
    int fd = stream_fd(f);
    if (fd >= 0)
        return fd;
    REAL(fileno_fn, fileno);
    return real_fileno(f);
}
EXPORT int fileno_unlocked(FILE *f) {
    int fd = stream_fd(f);
    if (fd >= 0)
        return fd;
    REAL(fileno_fn, fileno_unlocked);
    return real_fileno_unlocked(f);
}
