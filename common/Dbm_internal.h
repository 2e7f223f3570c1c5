/*
 * Dbm_internal.h - file handling shared by the record files (Dbm.cpp) and
 * the tagged databases (Dbm_tagged.cpp).  Not for programs.
 *
 * Owns nothing beyond what each call says: a lock descriptor returned by
 * DbmLockFile is the caller's until DbmUnlockFile; a descriptor returned by
 * DbmOpenForRead is the caller's to close.  Results are 0 or an errno value;
 * nothing here ends the process, and only the lock wait and DbmSay write
 * messages.
 *
 * Writers of one database serialize on an advisory lock (flock) of the
 * database file itself, or of its directory while the file does not exist
 * yet.  A writer that waited for the lock checks that the file it locked is
 * still the one at the path (the writer before it may have renamed a new
 * one there) and otherwise locks the new one.  A writer holds the lock from
 * the reload before its change to the rename after it; readers take no lock
 * and see the old file or the new one whole (the new one arrives by
 * rename).  This holds on local file systems, where flock and rename
 * behave as POSIX says; the lock is advisory: a program that writes the
 * file without taking it is not held back.
 */
#ifndef KAVEL_DBM_INTERNAL_H
#define KAVEL_DBM_INTERNAL_H

#include <sys/stat.h>
#include <sys/types.h>

/* Failures of the store's own (no errno value): the lock wait ran out
   (DbmReason tells for how long and, where known, who holds the lock), a
   symbolic link at the name of a file to be written. */
#define DBM_ELOCKWAIT 100001
#define DBM_ESYMLINK  100002

/* Writes one message of the store: through DbmReport when the program set
   it, else on standard error. */
void DbmSay(int kind, const char *name, const char *object, const char *reason);

/* Removes the temporaries of SafeReplace ("<file>.kvtmp~XXXXXX~") that stand
   beside path: those a writer killed during a rewrite left.  Only with the
   writers' lock held, so that no writer of ours is in the middle of one;
   only regular files of this process's user (another user's entry of the
   same name stays). */
void DbmRemoveStale(const char *path);

/* Takes the writers' lock of the database file at path, waiting for other
   writers.  0 with *pFd the lock's descriptor, else errno: the file or its
   directory cannot be opened (ELOOP for a symbolic link at the path,
   EISDIR or EINVAL for anything but a plain file), or this process
   already holds the lock (EDEADLK: another handle of the same database is
   in the middle of a change). */
int  DbmLockFile(const char *path, int *pFd);
/* (The wait is bounded by DbmLockTimeout, Dbm.h; after a second it is told
   through DbmSay, and when the time is up the result is DBM_ELOCKWAIT.) */
void DbmUnlockFile(int fd);

/* Creates the directory and its missing parents (mkdir -p), 0 or errno. */
int  DbmMakeDirs(const char *dir);

/* Whether the existing file at path may be replaced: 0 when it is missing
   (*exists 0) or a plain file that its owner or the caller may write
   (*exists 1, st filled); EISDIR, EINVAL (not a plain file) or EACCES (a
   read-only file) otherwise. */
int  DbmCheckTarget(const char *path, struct stat *st, int *exists);

/* Opens path for reading without following a FIFO's or device's wishes
   (O_NONBLOCK) and checks that it is a plain file: 0 with *pFd and *st,
   ENOENT when missing, else errno (EISDIR, EINVAL for other kinds). */
int  DbmOpenForRead(const char *path, int *pFd, struct stat *st);

/* Reads exactly size bytes from fd's start (pread), 0 or errno (EIO when
   the file ended early). */
int  DbmReadAll(int fd, char *buf, size_t size);

/* The system's text for an errno value. */
const char *DbmReason(int err);

#endif /* KAVEL_DBM_INTERNAL_H */
