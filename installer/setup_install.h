// setup: the installation work of the installer (media, archive, package
// list, print-subsystem files and scripts, legacy package upgrade).
//
// The routines called by the run itself are declared in setup.h; this header
// adds the templates of the generated scripts and the helpers that the
// modules setup_media.cpp, setup_pkglist.cpp, setup_scripts.cpp and
// setup_solaris.cpp share with each other and with their tests.
#ifndef KAVEL_SETUP_INSTALL_H
#define KAVEL_SETUP_INSTALL_H

#include <functional>
#include <string>
#include <utility>
#include <sys/stat.h>
#include <vector>

#include "setup.h"
#include "setup_change.h"
#include "setup_manifest.h"
#include "setup_plan.h"

// Fixed names of the distribution and of the installed suite.
#define SETUP_ARCHIVE      "Linuxi386Tvzz"        // <work area>/Linuxi386Tvzz.tar.Z
#define SETUP_PACKAGE      "pkg"                  // package directory inside the archive
#define SETUP_SHELL_LINE   "#!/bin/sh"            // first line of every generated script
#define SETUP_ANSWERS      ",y,yes,n,no,"         // answers to the old-daemon question
#define SETUP_BANNER_WIDTH 63                     // width of the banner lines

// Templates of the generated scripts ("%s" are filled in order, nothing else
// of the text is interpreted).  The three queue templates end with "esac"
// and no line feed; the simple one ends with a line feed.
extern const char* const szKavelPrinttvzzTemplate;  // queue interface script
extern const char* const szv4DriverTemplate;        // driver interface script
extern const char* const szKavelQSFTemplate;        // filter script
extern const char* const szSimpleScriptTemplate;    // wrapper of the key "bat"

// The registration tool of the legacy package upgrade.
extern const char* const pPathToInstallf;           // "/usr/sbin/installf"

// The banner of the generated files: five comment lines of 63 characters and
// the empty line after them, with the given year in the notice line.
std::string SetupBanner(int year);

// The template with its "%s" replaced, in order, by the values (a "%s" beyond
// the last value is replaced by the empty text).  Nothing else is changed.
std::string FillTemplate(const char* tmpl, const char* const* values, int count);

// The package-list edit: runs sed with `sedArgs` on <appDir>/<file> into the
// temporary file /tmp/<my_name>.tmp (removed first, then created afresh, so
// no entry planted there is followed), sends sed's errors to the setup log
// and copies the result over the file only when sed succeeded.  A failing
// sed ends the run with status 1 (fatal mode), the file left as it was.
void EditPkgFile(const char* sedArgs, const char* appDir, const char* file);

// The checksum file of the media (sha256sum's format: "<hex>  <name>" for
// every piece), named in the media list; "SHA256SUMS" on upper-case media.
#define SETUP_SUMS         "sha256sums"
#define SETUP_SUMS_UPPER   "SHA256SUMS"
// The fixed log of the decompression commands.
#define SETUP_DECOMPRESS_LOG "/tmp/setup.log"

// The whole media list of the directory ("disks", else "DISKS" upper-cased
// up to the first "end_of_list"), however long; sets flUpperCaseMedia.  Ends
// the run (entry 21, SetupFailureStatus()) when neither can be read.
std::string ReadMediaList(const char* directory);
extern int flUpperCaseMedia;  // the list in use came from "DISKS"

// Removes what a replacement of path cut short in an earlier run left
// beside it: entries named exactly <path>.kvtmp~XXXXXX~ or
// <path>.kvtmp~<number>.<number>~ (the temporary names of SafeReplace, of
// the directories made whole and of ReplaceLink), root's (or, below the
// application directory, the directory owner's; a directory only root's in
// a directory of root's), in a directory no other user can write to.  Each
// directory is listed once per run.
void RemoveStaleTemps(const char* path);

// Creates a missing directory (with its missing parents) whole: made at a
// temporary name beside it, given the mode (a chmod mode text, or NULL),
// then renamed into place; logged like CreateFile.  An existing directory
// only gets the mode, as with CreateFile.  A failure ends the run (status
// 1), like a fatal-mode step of CreateFile.
void CreateDirWhole(const char* dir, const char* mode);

// Reads the media list of the setup directory and copies every file it names
// into the work area (cp -p, fatal mode), by its line and word rules.  A
// named file missing from the setup directory stops the run, before the
// first copy, with a message naming it (SetupEndRun, refusal status).
void CopyMediaFiles(const char* workArea);

// Checks a media list before anything is changed: every word that the copy
// would place into a command must be safe for the shell; the first word that
// is not ends the run with SetupFailureStatus() and a clear message.
void CheckMediaListText(const std::string& text);
// The same for the list now in LineBuf.
void CheckMediaListWords();

// Makes the work area this run's alone: the directories above it must be
// safe from other users (else status 2); whatever stands at its name is
// removed without following links (else status 1); then it is created with
// mkdir, mode 700, and checked through a descriptor opened with
// O_NOFOLLOW|O_DIRECTORY to be that new directory of ours (a failed or raced
// creation: status 2).  Messages on standard output name the work area.
void MakeWorkArea(const char* workArea);

// Parses a checksum file: (name, lower-case hex digest) pairs in file order,
// empty lines skipped.  0 with *badLine (1-based) at a line of another form.
int ParseChecksumFile(const std::string& text,
                      std::vector<std::pair<std::string, std::string>>& sums, int* badLine);

// Checks the copied pieces against the checksum file before they are
// joined: a piece missing, not in the checksum file (extra), shorter or
// otherwise different from its checksum, or a checksum of a piece the list
// does not name, stops the run with a message naming the piece (standard
// output and the log; SetupEndRun with the refusal status).  Media whose
// list names no checksum file are not checked; the log says so.
// Before the pieces, the signature of the checksum file is judged against
// the trusted keys (LoadTrustedKeys, JudgeMediaSignature); a refusal ends
// the run the same way.
void CheckMediaPieces(const char* workArea);

// Signed media.  The media list may name, beside the checksum file, its
// detached Ed25519 signature (64 bytes) and the public key that made it
// (PEM); on upper-case media the names are in capitals.
#define SETUP_SIG          "sha256sums.sig"
#define SETUP_SIG_UPPER    "SHA256SUMS.SIG"
#define SETUP_SIGNER       "signer.pem"
#define SETUP_SIGNER_UPPER "SIGNER.PEM"
// The keys by which this host takes media: one PEM public key per file.
#define SETUP_TRUSTED_KEYS "/etc/kavel/trusted-keys"
extern const char* pTrustedKeysDir;  // SETUP_TRUSTED_KEYS; tests point it elsewhere

// An Ed25519 public key: where it came from and its 32 bytes.
struct SignKey {
    std::string Name;
    std::string Raw;
};

// The raw key of a PEM text holding exactly one Ed25519 public key: 1, or 0
// for anything else (another kind of key, two keys, no key, junk).
int ParseSignKey(const std::string& pem, std::string& raw);
// The key's fingerprint: the SHA-256 of its DER form in hexadecimal (what
// "openssl pkey -pubin -outform DER | sha256sum" prints); "" when the key
// cannot be encoded.
std::string SignKeyFingerprint(const std::string& raw);
// 1 when sig is a good Ed25519 signature of data by the raw key, else 0.
int VerifySignKey(const std::string& raw, const std::string& data, const std::string& sig);

// The components of a path or archive member name, in order: empty ones
// (doubled, leading or trailing "/") and "." left out, ".." kept.
std::vector<std::string> NameParts(const std::string& name);

// Walks that change owners and modes (setup_walk.cpp).  No path below the
// place a walk starts from is resolved by name twice: directories are
// opened relative to their parent's descriptor with O_NOFOLLOW, entries
// changed through their own descriptor or with AT_SYMLINK_NOFOLLOW, so no
// link or rename made while the walk runs can move it elsewhere.
struct SetupWalkItem {
    int dirFd = -1;       // the directory the entry is in
    const char* name = "";  // its name there
    int fd = -1;          // a directory: its own descriptor (else -1)
    struct stat st {};    // what it is (of the descriptor, for a directory)
    std::string rel;      // its path as messages name it
};
// Returns 0 to go on, else an errno value that ends the walk.
typedef std::function<int(const SetupWalkItem&)> SetupWalkFn;
// The entry name of the directory dirFd and, when it is a directory,
// everything below it, parents before what they hold; rel names name in
// messages.  0, or the first errno value (fn's or the walk's) with the
// entry's rel path in failed.  An entry that disappears is skipped.
int SetupWalkTree(int dirFd, const std::string& name, const std::string& rel, const SetupWalkFn& fn,
                  std::string& failed);
// A path split into the trusted directory a walk starts from (the
// application directory when the path lies below it, else the path's own
// directory) and the rest.
void SetupSplitPlace(const std::string& path, std::string& base, std::string& rel);
// The descriptor of the directory that holds the last component of rel
// below base (that component in leaf, "." for none), every component below
// base opened without following a link; a negative errno value otherwise
// (-ELOOP with the link's path relative to base in at).
int SetupOpenParentBeneath(const std::string& base, const std::string& rel, std::string& leaf,
                           std::string& at);
// The names in the directory open at fd (not "." and ".."), in the order
// the directory gives them; fd stays open and is read from its start.  0,
// or an errno value (also when reading the directory fails part way).
int SetupListDirFd(int fd, std::vector<std::string>& names);
// The walk (recursive) or the one entry at path, reached as above.  0 or an
// errno value with failed naming the entry.
int SetupWalkPlace(const std::string& path, bool recursive, const SetupWalkFn& fn,
                   std::string& failed);
// The changes a walk makes to an entry: owner and group ((uid_t)-1 and
// (gid_t)-1 keep one), and the mode (nothing for a link).  0 or errno.
int SetupChownItem(const SetupWalkItem& item, uid_t uid, gid_t gid);
int SetupChmodItem(const SetupWalkItem& item, mode_t mode);

// Reads the trusted keys of the directory (an absolute path) into keys,
// sorted by file name.  The directory and every directory above it must
// belong to root and be writable by nobody else (one above may be sticky),
// and no link is followed on the way; every entry but "." and ".." must be
// a plain file of root's, writable by nobody else, holding one Ed25519
// public key in PEM.  A directory that does not exist holds no key.
// Returns "" when the keys can be used, else the refusal message (one
// line, naming the path, its owner and mode, or what is wrong).
std::string LoadTrustedKeys(const char* dir, std::vector<SignKey>& keys);

// The judgement of a media's signature.
enum MediaSignatureVerdict {
    SIG_TRUSTED,         // signed by a trusted key
    SIG_INTEGRITY_ONLY,  // no trusted keys; signed by the media's own key
    SIG_UNSIGNED,        // no trusted keys; not signed
    SIG_REFUSED,         // no signature, unknown key or bad signature
};
struct MediaSignature {
    std::string SumsName, Sums;       // the signed file's name and bytes
    std::string SigName, Sig;         // SigName "" when the media are not signed
    std::string KeyName, KeyPem;      // KeyName "" when the media name no key
    // What the signed file is, in the messages, and the name its signature
    // has on the media: the checksum file's unless the release statement
    // is judged.
    std::string What = "the checksum file";
    std::string SigWanted;            // "" : sha256sums.sig (SHA256SUMS.SIG)
};
// The verdict for the media against the trusted keys (of the directory
// dir, named in the messages); *text is the line for the log (trusted,
// integrity only, unsigned: the last two are warnings) or the refusal
// message.  *signer (when not NULL) gets the raw key that made a good
// signature (trusted or integrity only), else "".
int JudgeMediaSignature(const std::vector<SignKey>& trusted, const char* dir,
                        const MediaSignature& media, std::string* text,
                        std::string* signer = NULL);

// ---------------------------------------------------------------------------
// The release statement (setup_release.cpp).  mkdist writes it as the text
// file "release" (RELEASE on upper-case media), named in the media list and
// signed (release.sig) by the key of signer.pem:
//   product=tvzz
//   version=<version>
//   serial=<decimal number that grows with every release>
//   date=YYYY-MM-DD
// then, as sha256sum writes them, the SHA-256 of every other file of the
// media: the media list, the size files, the checksum file, the signature
// of the checksum file and the key, every piece, and setup.
#define SETUP_RELEASE          "release"
#define SETUP_RELEASE_UPPER    "RELEASE"
#define SETUP_RELEASE_SIG      "release.sig"
#define SETUP_RELEASE_SIG_UPPER "RELEASE.SIG"
// The host's settings of setup: root's, read like the trusted keys.
#define SETUP_CONF_DIR         "/etc/kavel"
#define SETUP_CONF_NAME        "setup.conf"
extern const char* pSetupConfDir;  // SETUP_CONF_DIR; tests point it elsewhere

struct ReleaseStatement {
    std::string Product, Version, Date;
    unsigned long long Serial = 0;
    std::vector<std::pair<std::string, std::string>> Files;  // (name, hex digest)
};
// Parses a release statement: "" and *out filled, else why it cannot be
// used (one line, without "ERROR: ").
std::string ParseReleaseStatement(const std::string& text, ReleaseStatement* out);

// The host's settings (SETUP_CONF_NAME in the directory dir, which is
// walked like the trusted-keys directory).  "" when they can be used (a
// missing file gives the defaults), else the refusal message.
struct SetupPolicy {
    bool RequireRelease = false;  // require-release-statement=yes
};
std::string LoadSetupPolicy(const char* dir, SetupPolicy* policy);

// Opens the directory (an absolute path) from "/" down, each directory
// below the one before without following a link, and checks that every one
// belongs to root and is writable by nobody else (those above it may be
// sticky).  Returns the descriptor, or -1 with *refusal set (naming `what`
// and the directory at fault) or, when a directory on the way is missing,
// with *refusal empty.
int OpenRootsDirectory(const char* dir, const char* what, std::string* refusal);
// Reads a file of the directory descriptor without following a link: it
// must be a plain file of root's that nobody else can write.  "" or why not.
std::string ReadRootsFile(int dirFd, const char* name, std::string* text, size_t limit);

// Judges the release statement of the media in the work area (named in the
// media list) after the signature's verdict: every file the list names and
// setup itself must match it, and the size files and the media list must
// be what the run read.  Refuses (SetupEndRun) otherwise.  Fills the
// media's release (MediaRelease) for the record.
void CheckReleaseStatement(const char* workArea, const std::string& listText,
                           const std::string& statementText, const std::string& signerRaw,
                           bool signedStatement);
// Notes the media's release when they carry no statement (statement kind
// "checksums" or "unsigned").
void NoteMediaWithoutStatement(const std::string& signerRaw, bool signedSums);
// The media list text the copy used (CopyMediaFiles keeps it).
extern std::string gCopiedMediaList;

// The work area's file name (relative) opened without following a link:
// a plain file, else the run is refused (status 3) naming it.
void RequireWorkAreaFile(const char* name);

// Compares the media's release with the installation's record: an older
// release of the same signer is refused (status 3) unless --allow-downgrade,
// the same release ends the run with status 0 unless --reinstall.  Called
// once the media are judged, before the first change.
void CheckInstalledRelease();
// After a complete installation: the installation's setup and its record
// (<app dir>/.install/setup and .install/release).  A failure ends the run
// (status 1) naming the file.
void WriteInstallRecord();

#endif
