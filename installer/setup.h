// setup: the text-mode installer of the Kavel printing suite.
//
// Run state shared by every installer module, the installer's message tables,
// and the declarations of every installer routine.  The modules:
//   setup.cpp           the run of main (SetupMain: the order of the steps),
//                       command line, usage, the end of a run, the checks
//                       before the first change
//   setup_run.cpp       the run's shared services below the step files: run
//                       state, first-change mark and statuses, messages
//                       (SetupSay, SetupStep), StripToBaseName, the check of
//                       outside texts
//   setup_change.cpp    the change interface: every change a run makes to the
//                       machine, applied by a run, recorded by a plan
//                       (setup_change.h)
//   setup_plan.cpp      setup --plan (setup_plan.h)
//   setup_manifest.cpp  the installation manifest, setup --verify (setup_manifest.h)
//   setup_msgs.cpp      the six built-in message tables, nlsSetupStrCvt
//   setup_existing.cpp  existing installation, relocation
//   setup_space.cpp     free-space check
//   setup_guard.cpp     running-process guard, clean-up
//   setup_trust.cpp     trusted directories, mask, environment, one-run lock
//   setup_media.cpp     distribution media, archive, Install          (setup_install.h)
//   setup_release.cpp   release statement, host settings, the installation's
//                       record and kept setup, --media/--reinstall/--allow-downgrade
//   setup_pkglist.cpp   package list interpreter
//   setup_scripts.cpp   print-subsystem flag file, generated scripts
//   setup_solaris.cpp   legacy system-package upgrade
//
// Tests: unit tests in tests/test_setup.cpp.
// Everything that writes the installer's fixed places (/usr/Kavel, /usr/bin,
// /var/spool, /etc/rc2.d, /tmp/setup.log) runs as an end-to-end script inside
// the sandbox, see tests/e2e/README: every tests/e2e/*_test.sh is a CTest test
// of its own (core_*_test.sh for the entry, existing installation, free space,
// guard and clean-up; install_*_test.sh for media, package list and scripts;
// safety_*, media_* and status_*_test.sh for other users at the fixed names,
// the integrity of the media and the exit statuses;
// pkglist_*, upgrade_* and kill_*_test.sh for hostile package lists,
// repeatable upgrades and relocations, full disks and runs cut short).
#ifndef KAVEL_SETUP_H
#define KAVEL_SETUP_H

#include <stdio.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "utils.h"
#include "SysCmd.h"

// ---------------------------------------------------------------------------
// Fixed words of the product.
#define SETUP_VERSION      "4.00.57"
#define SETUP_MAKER        "Kavel"   // maker directory, work-area suffix, spool name
#define SETUP_PRODUCT      "tvzz"    // product code: application directory, archive
#define SETUP_DEFAULT_DIR  "/usr"    // default install directory

// Number of entries of every message table (0 to 71).
#define SETUP_MSG_COUNT 72

// ---------------------------------------------------------------------------
// Exit statuses of a run.  0: "-v", a complete installation, or the user's own
// choice (no at the old-daemon question, quit at the running-process menu).
#define SETUP_EXIT_OK       0
#define SETUP_EXIT_FAILED   1   // failed after changes began (also every fatal-mode command)
#define SETUP_EXIT_USAGE    2   // an unknown option, a bad argument, a work area that cannot be made
#define SETUP_EXIT_REFUSED  3   // refused before anything was changed

// Set (SetupMarkChanged) just before the run's first change to the machine:
// the relocation of an existing installation (SetupMain), the removal of the
// old daemon's boot scripts (readyForInstallation), or the first step of the
// installation proper after the archive is unpacked (Install).  Everything
// before it (the work area and what is copied, joined and unpacked there,
// a work directory the command line named) is the run's own.
extern unsigned char flSetupChanged;
void SetupMarkChanged();
// The status of a run that ends without a complete installation:
// SETUP_EXIT_REFUSED before the first change, SETUP_EXIT_FAILED after it.
int SetupFailureStatus();

// Set by QuitForRunningProcesses when standard input ended at its menu:
// nobody answered, so the run ends with SetupFailureStatus(), not 0.
extern unsigned char flSetupNoAnswer;

// Ends a run that stops early: removes the work area (and the work directory
// the command line named, when this run made it), then exits with the
// status.  The queue tool is not run: nothing of the suite was touched.
// SetupMain also makes every other exit with a status other than 0 do the
// same removal, so that no refusal or failure leaves them behind.
[[noreturn]] void SetupEndRun(int status);
// The status a run ends with, its log considered: a run whose log lost
// messages says so and does not end as a success.
int WithLogStatus(int status);
// The removal of SetupEndRun (setup_media.cpp): the work area, only once it
// was made by this run (MakeWorkArea), and the directories that
// CreateWorkDirectory made, when empty.  Does its work once per process.
void RemoveWorkArea();

// SIGINT, SIGTERM and SIGHUP end a run at its next safe point, never in
// the middle of a step that must be whole (a batch of copies being renamed
// into place).  SetupCatchSignals (first thing of a run) only notes the
// signal; SetupSafePoint, called between commands (pfnSysCmdSafePoint),
// between package-list lines and between the entries of a copy, then says
// "<name>: interrupted by SIGINT; status N" on standard output and in the
// log, removes the run's temporaries (DropPkgTemporaries) and its work
// area with further signals held, and ends the process with
// SetupFailureStatus(): 3 when nothing had been changed, else 1.  A signal
// that comes after the last safe point ends the run the same way when it
// exits.  A command that a Ctrl-C (SIGINT to the process group) ended
// counts as the run's own SIGINT.
void SetupCatchSignals();
// system() for the commands the run hands to the shell directly (the
// decompressors, the queue tool, the legacy registration): a command that
// SIGINT ended makes the run's own SIGINT.  The status system() gives.
int SetupSystem(const char* command);
void SetupSafePoint();
int SetupInterrupted();  // 1 once a signal was caught
// Registered by SetupMain with on_exit: a signal after the last safe point
// is reported, and every exit with a status other than 0 removes what the
// run made for itself.
void SetupAtExit(int status, void*);
// pfnSysCmdFatal of the run: a fatal command's failure ends it like every
// other early end (SetupEndRun with SetupFailureStatus()).
void SetupFatalCommand();
// Removes what the package list was making when the run was cut short: the
// directories built at temporary names, the copies written but not yet
// renamed into place, the sed edit's temporary file (setup_pkglist.cpp).
void DropPkgTemporaries();

// A message of the run's own on standard output and, the same text, in the
// setup log.
void SetupSay(const char* format, ...) __attribute__((format(printf, 1, 2)));

// End of input at a question or menu (`where` names it): one line naming it
// and the status the run ends with, on standard output and in the log.  The
// caller ends the run.
void SetupNoAnswer(const char* where);

// One line naming a step of the run ("setup: unpacking the archive"), after
// ending the line of the commands' dots when one is open.
void SetupStep(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The usage text with every exit status ("-h", "--help").
void PrintSetupUsage(FILE* out);

// Decompressors, started by their fixed paths.
#define SETUP_UNCOMPRESS "/usr/bin/uncompress"
#define SETUP_GZIP       "/usr/bin/gzip"

// ---------------------------------------------------------------------------
// Run state.  Filled by SetupMain in the order of its steps and only read
// afterwards.  Strings are pool strings, never released.  (my_name, flUseLog
// and LineBuf belong to the common library, utils.h.)
extern char* pKavelInstallDir;          // the work area: <dir>/KavelInstall
extern char* pPathToSetup;              // the setup directory (absolute)
extern char* pCmdLineInstallDir;        // install directory of the command line, or NULL
extern char* pCurrentInstallDir;        // install directory of an existing installation, or NULL
extern char* pTargetInstallDir;         // the install directory of this run
extern char* pAppDir;                   // <pTargetInstallDir>/Kavel/tvzz
extern unsigned char flCreatedTmpDir;   // the command-line work directory was created by us
extern const char* pBinaryInstanceCheckList;  // ",tvadmin,tvqadmin,tolvin,tvrtvzztty,TVQ,TVRM,qsf,"

// ---------------------------------------------------------------------------
// Entry, command line, messages (setup.cpp, setup_msgs.cpp).

// The whole installation run; ends the process with exit, never returns.
// installer/main.cpp calls it; tests run it in a child process.
[[noreturn]] void SetupMain(int argc, char** argv);

// Interprets the arguments after the program name: sets pCmdLineInstallDir
// and pKavelInstallDir and notes the last work directory named; ends the run
// for "-v" (after making that work directory, status 0), for "-h" and
// "--help" (usage text on standard output, status 0), "-V" and "--version"
// (the version on standard output, status 0), any other argument starting
// with "-" (one line naming it on standard error, status 2) and for a
// directory text that must not reach a shell command (status 2).
void parseCommandLineOptions(int argc, char** argv);

// Makes the work directory named last on the command line when it is
// missing (sets flCreatedTmpDir); entry 3 and status 2 when it cannot be.
void CreateWorkDirectory();
// Removes, deepest first, the directories CreateWorkDirectory made that are
// still this run's and empty (rmdir: never a tree); the first one that is
// not empty stays, with what holds it.  Called by every removal of the work
// area.
void RemoveCreatedWorkDirs();
// The directories CreateWorkDirectory made, the top one first.
extern std::vector<std::string> gCreatedWorkDirs;

// Entry 35 and status 3 unless the user is root.
void RequireRoot();

// "ERROR: unable to locate system command '%s'\n" on standard error and
// status 3 (before the first change) unless every program of the command
// table that a run uses, and one of the decompressors, can be found.
void RequireCommands();

// Shortens the text in place to an install directory: cut at the first
// "tvzz", then at the first "Kavel", then drop one final "/" (not from "/").
// NULL gives NULL.
char* StripToBaseName(char* path);

// IsShellSafeText, the rule for outside texts in command lines, is the
// command layer's (SysCmd.h).

// Checks an outside text before it is placed into command lines.  When it is
// not safe: prints "ERROR: <what> \"<text>\" holds characters that the shell
// would interpret; refused\n" (control characters shown as "?") on standard
// output and ends the process with the given status.
void RequireShellSafeText(const char* what, const char* text, int status);

// Text of entry `index` (0 to 71) of the message table of the language chosen
// from LANG on the first call.  Entry 71: not enough space at a location (the
// location, then the threshold as a double for its "%e").
char* nlsSetupStrCvt(int index);

// The language chosen from a LANG value (the value as it is, suffix already
// cut): 0 English, 1 Spanish, 2 Italian, 3 French, 4 German, 5 Portuguese.
int SetupLanguageOf(const char* lang);
// The message table of a language (0 to 5), SETUP_MSG_COUNT entries.
char** SetupMessageTable(int language);

// ---------------------------------------------------------------------------
// Trust in the machine (setup_trust.cpp).

// The PATH of the run and of every command and suite program it starts.
#define SETUP_PATH      "/usr/sbin:/usr/bin:/sbin:/bin"
// The one-run lock: a file of root's in a directory only root can write.
#define SETUP_LOCK_FILE "/run/kavel-setup.lock"

// Why a path is not trusted: the entry at fault, its owner and mode, and a
// short reason ("can be changed by other users" ...).
struct TrustProblem {
    std::string path;
    uid_t uid = 0;
    mode_t mode = 0;
    const char* why = "";
};

// 1 when no other user can change what the absolute path leads to: every
// existing directory from "/" down to it belongs to root (or this process's
// user) and is not writable by others, nor by a group other than root's,
// unless it is sticky; below a sticky directory the entry itself must be
// root's (or ours).  Symbolic
// links on the way are followed and their targets checked the same way.
// The first missing component ends the check (the run makes the rest).
// 0 with *problem filled otherwise (problem may be NULL).  Changes nothing.
int TrustedPath(const char* path, TrustProblem* problem);
// The path with the links of its existing part resolved and the rest as
// written ("." and ".." of the rest taken as they read).
std::string SetupNormalPath(const std::string& path);
// 1 when the path a is b or lies below it (b "/" holds everything); texts
// as SetupNormalPath gives them.
bool SetupPathInside(const std::string& a, const std::string& b);
// "<path> <why> (owner <name>, mode <octal>)".
std::string TrustProblemText(const TrustProblem& problem);
// The user's name, or the number when the user has no entry.
std::string SetupOwnerName(uid_t uid);

// Refuses the run (SetupEndRun(SetupFailureStatus())) unless TrustedPath
// holds for the path: "ERROR: <what> <path>: <problem>; refused" on standard
// output and in the log.
void RequireTrustedPath(const char* what, const char* path);
// RequireTrustedPath for every place the run installs into or runs from:
// the application directory, the existing installation, /usr/Kavel/tvzz,
// the spool directory, /etc/rc2.d and /usr/bin.
void RequireTrustedInstallPlaces();
// Refuses the run (SetupEndRun(SetupFailureStatus())) when the application
// directory is longer than a later run can read back (255 characters), the
// work area too long for the media's names below it, or the work area and
// the application directory (or the installation a relocation moves) lie
// inside each other.  In setup.cpp.
void RequireSensiblePlaces();

// First thing of a run: /dev/null on any of the descriptors 0 to 2 that is
// closed, the mask 022, and an environment of the caller's
// LANG, LANGUAGE, LC_*, TERM, TZ, COLUMNS, LINES and KAVEL_* variables only,
// with PATH=SETUP_PATH and HOME, LOGNAME and USER of the effective user.
// Every command and suite program inherits it.
void SetupTrustedProcess();

// Takes the one-run lock (kept until the process ends).  Another run holding
// it, or a lock file that is not a plain file of root's, ends the run with
// SETUP_EXIT_REFUSED and a message naming the file (and the other run's
// process id), before anything is changed.
void SetupTakeRunLock();

// ---------------------------------------------------------------------------
// Existing installation and relocation (setup_existing.cpp).

// Install directory of the installation found at /usr/Kavel/tvzz, or NULL; a
// link to a missing directory is noted and removed by
// RemoveDanglingInstallLink at the run's first change.  A link target holding characters
// that the shell would interpret ends the run (status 2) before anything
// is changed.
char* locatePreviousInstallation();
void RemoveDanglingInstallLink();

// Moves the installation from pCurrentInstallDir to pTargetInstallDir (the
// relocation block of the run, step 12).  On one file system the directory
// is renamed; across file systems it is copied to <target>/Kavel/.tvzz.moving,
// renamed into place when the copy is whole, and the link switched to it;
// the old copy stays until finishRelocation.  A copy that fails (a full
// disk) removes the partial copy and ends the run (SetupFailureStatus()),
// the old installation untouched.
void relocateInstallation();

// Last step of a relocation across file systems, called once the run's
// installation is complete: removes the old installation that the marker
// /usr/Kavel/.tvzz.relocated names (never the installation the link leads
// to), then the marker.  Does nothing without a marker, so every complete
// run finishes a relocation that an earlier run left unfinished.
void finishRelocation();

// Space (in kilobytes, as du -s counts) that a relocation needs at the new
// install directory besides the distribution: the size of the installation
// when it has to be copied there (another file system), 0 when it is only
// renamed or nothing moves.  For the free-space check.
long long RelocationMoveSize();

// ---------------------------------------------------------------------------
// Free-space check (setup_space.cpp).

// Returns when the space suffices or cannot be measured; otherwise prints the
// message (entry 49, 55, 56, 65 or 71) and exits with SetupFailureStatus()
// (3: nothing has been changed yet).  A size file that does not hold a plain
// non-negative number is refused like a missing one.
void FreeSpaceForInstall(const char* workArea, const char* installDir, const char* makerDir);
// Reads the size file of the setup directory without following a link
// (setup_release.cpp): 0 with *text, EINVAL when it is not a plain file,
// ELOOP when it is a link, else errno.  The text is kept: a release
// statement must cover what the space check used.
int ReadSizeFile(const char* name, std::string* text);
// The whole content of a regular file, never waiting for a FIFO or device
// (setup_release.cpp): 1 with out set, 0 when it cannot be read or is larger
// than limit.  follow: a link on the media is read as the file it names, as
// a copy with cp would; in the work area nothing is followed.
int ReadFileBytes(const std::string& path, std::string& out, size_t limit, bool follow);
// 1 when the run can make entries at path: the nearest directory of it that
// exists (the path itself, or the directory a file there is in) is
// writable for this process and not on a read-only file system.  0 with
// *why ("<directory>: <reason>") otherwise.  Changes nothing.
int SetupWritablePlace(const char* path, std::string* why);
// Refuses the run (SetupEndRun(SetupFailureStatus())) unless the place is
// writable: "ERROR: <what> <path> cannot be written (<why>); refused".
void RequireWritablePlace(const char* what, const char* path);
// RequireWritablePlace for the application directory, /usr/Kavel/tvzz, the
// spool directory, /etc/rc2.d (when it is there) and /tmp.
void RequireWritablePlaces();
// 1 with *value set when the text starts with a plain non-negative decimal
// number (blanks, digits, an optional fraction, then white space or the end).
int SetupPlainSize(const char* text, double* value);

// ---------------------------------------------------------------------------
// Running-process guard and clean-up (setup_guard.cpp).

// 1 when the user chose to quit or standard input ended at the menu (then
// flSetupNoAnswer is set as well), 0 when none of the listed programs runs
// (any more).
int QuitForRunningProcesses(const char* programList);
// The guard's test of a process (pfnProcessCounts while it runs): 1 when it
// runs as root (real or effective user) or its executable lies below the
// application directory, the existing installation or /usr/Kavel/tvzz.
int SetupProcessCounts(long pid);

// Last step of every run: removes the work area (and a work directory we
// created), runs tvqadmin -upgrade and -clean.  The queue tool is run only
// when it and every directory above it are root's and writable by nobody
// else (else a warning names it and why).
void KavelClean(const char* workArea);

// The removal steps of KavelClean: the work area, and the work directory
// that the command line named and we created, but only when it is empty
// then.  Neither is removed when it holds the application directory, the
// target of /usr/Kavel/tvzz or /usr/Kavel/tvzz itself.
void RemoveWorkArea(const char* workArea);

// ---------------------------------------------------------------------------
// Distribution media and archive unpacking (setup_media.cpp).
// The media made ready in the work area: the media list checked, the work
// area made (MakeWorkArea), the listed files copied, the pieces checked
// against the checksum file.  Every refusal here comes before the first
// change, so the run does it before a relocation.
void PrepareMedia(const char* workArea);
int installFromSite(const char* workArea);      // PrepareMedia, UnpackMedia, Install; 0
int GetDisksData(const char* directory);        // result not used by callers
void genZFile();
int readyForInstallation();                     // 1 when the installation may go on
// Joins, decompresses and unpacks the archive in the work area and checks the
// whole package list; a refusal ends the run before anything is changed.  0.
int UnpackMedia();
int Install();                                  // 0 ran, 1 quit in the package list; a refusal ends the run

// The release an installation holds, and the release of the media
// (setup_release.cpp).  An installation keeps, root's and replaced whole
// after every complete run, <app dir>/.install/release: the lines
//   product=<product>  version=<version>  serial=<N>  date=<YYYY-MM-DD>
//   signer=<SHA-256 fingerprint of the signer's public key, hex> | none
//   statement=release | checksums | unsigned
// in this order, and <app dir>/.install/setup, the installer of that
// release (mode 755), which can judge and install later media
// (setup --media DIR).
#define SETUP_RECORD_DIR    ".install"
#define SETUP_RECORD_FILE   "release"
#define SETUP_RECORD_SETUP  "setup"
struct InstallRecord {
    std::string Product, Version, Date;
    unsigned long long Serial = 0;
    std::string Signer = "none";     // hex fingerprint, or "none"
    std::string Statement;           // "release", "checksums" or "unsigned"
};
// Reads <appDir>/.install/release (a plain file of root's, not followed
// through a link): true with *out filled, false when there is none or it
// is not a record of this form.
bool ReadInstallRecord(const char* appDir, InstallRecord* out);
// The record's text, as written.
std::string InstallRecordText(const InstallRecord& record);
// The release of the media of this run, once they are judged (PrepareMedia):
// what the record will say.
const InstallRecord& MediaRelease();
// Options of the release checks: --allow-downgrade, --reinstall, and
// --media DIR (the media directory instead of the program's own).
extern unsigned char flAllowDowngrade;
extern unsigned char flReinstall;
extern char* pMediaDirArg;
// Takes these options out of the argument list (first thing of a run);
// a --media without a directory, or with a relative one or one that
// starts with "-", ends the run with SETUP_EXIT_USAGE.
void TakeReleaseOptions(int* argc, char** argv);

// Package list interpreter (setup_pkglist.cpp).
int ProcessPkgList(const char* package);        // 0 done, 1 the user quit at "checkps"
// Reads and checks the whole list <work area>/<package>/pkg.list before
// anything of it is carried out (unsafe words, lines the line input would
// cut, words the tokenizer would cut, NUL bytes, continuations that join
// words).  0 when the list may be carried out; otherwise 1 after printing
// the refusal with the list's line number.  Changes nothing.
int CheckPkgList(const char* package);
// Makes path a symbolic link to target in one step (a link made beside it,
// renamed over it), never leaving the path missing; logged like the ln row.
// 0 or errno.
int ReplaceLink(const char* target, const char* path);
// Set by Install when the installation ran to its end (not refused, not
// quit): finishRelocation only acts then.
extern unsigned char flInstallComplete;

// Print-subsystem flag file and generated scripts (setup_scripts.cpp).
int createPrintingSubsystemFile(const char* appDir);
void createInstallationDirectories(const char* installDir);
void createQueueScripts(const char* spoolDir);
int generateKavelPrinttvzzScript(const char* path, const char* shellLine, const char* tmpl);
int generatev4DriverScript(const char* path, const char* shellLine, const char* tmpl);
int generateKavelQSFScript(const char* path, const char* shellLine, const char* tmpl,
                           const char* spoolText);
void GenSimpleScript(const char* path, const char* shellLine, const char* tmpl,
                     const char* value1, const char* value2, const char* value3);

// Legacy system-package upgrade (setup_solaris.cpp).
int upgradeSolarisPackage(const char* package, const char* directory);  // 1

#endif
