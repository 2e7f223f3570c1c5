// setup: the installation manifest and `setup --verify`.
//
// What it is for: after a complete run the installer records what the
// installation holds and what the run wrote outside it, so that later the
// administrator (or a fleet tool) can ask whether the installation still is
// what was installed, the way package managers verify their packages.
//
// What it owns: the list of places outside the application directory that
// this run wrote (noted by the step that writes them), the files that a
// package-list line edited (configuration), the manifest file
// <application directory>/.install/manifest (root's, 0644, replaced whole
// through SafeReplace) and the --verify command.
//
// Manifest format (text, one entry a line, fields separated by one blank;
// the first line is "kavel-manifest 1"):
//     TYPE MODE UID GID SIZE MTIME SHA256 FLAGS PATH [TARGET]
//   TYPE   f file, d directory, l symbolic link, x anything else
//   MODE   the permission bits in octal (set-id and sticky bits included)
//   UID, GID  numeric owner and group
//   SIZE   bytes of a file, length of a link's target, 0 otherwise
//   MTIME  modification time, seconds.nanoseconds
//   SHA256 64 hex digits of a file's contents, "-" otherwise
//   FLAGS  "-" or letters: c configuration (a list line edited it),
//          o outside the application directory
//   PATH   absolute; TARGET only for links.  In PATH and TARGET a byte
//          below 0x21, 0x7f and "\" are written as "\" and three octal
//          digits.
// The .install directory itself is not part of the manifest.
//
// Failure rules: noting never fails.  SetupWriteManifest reports a failure
// on standard output and in the log, naming the file and the system's
// reason, and returns 0; the caller decides the run's status.
// SetupVerifyMain never ends the process: it returns the status.
#ifndef KAVEL_SETUP_MANIFEST_H
#define KAVEL_SETUP_MANIFEST_H

#include <sys/types.h>

#include <string>
#include <vector>

#ifndef SETUP_RECORD_DIR
#define SETUP_RECORD_DIR    ".install"   // <application directory>/.install
#endif
#define SETUP_MANIFEST_NAME "manifest"
#define SETUP_MANIFEST_HEAD "kavel-manifest 1"

// How a noted place was written.
enum {
    SETUP_NOTE_FILE = 0,    // one entry (a file, a link, a directory alone)
    SETUP_NOTE_TREE = 1,    // the entry and everything below it
    SETUP_NOTE_CONFIG = 2,  // a file a package-list line edited
};
// Notes a place the run wrote (absolute path).  Places inside the
// application directory need noting only as configuration: the whole
// directory is recorded anyway.
void SetupNoteWritten(const std::string& path, int how);

// Writes the manifest of the installation in appDir: everything below it
// (but .install), the noted places outside, /usr/Kavel/tvzz, and the
// outside entries of the previous manifest that still exist.  1 when
// written, 0 after reporting why not.
int SetupWriteManifest(const char* appDir);

// setup --verify [DIR] [--config] [--extra]: argv[1] is "--verify".
// Status 0 no difference, 1 differences, 2 usage, 3 cannot verify.
int SetupVerifyMain(int argc, char** argv);

// One entry of a manifest.
struct ManifestEntry {
    char type = 'x';
    unsigned mode = 0;
    unsigned long uid = 0, gid = 0;
    unsigned long long size = 0;
    long long mtimeSec = 0;
    long mtimeNsec = 0;
    std::string digest;   // "" when none
    bool config = false;
    bool outside = false;
    std::string path;
    std::string target;   // links only
};

// The entry of the path as it stands now (lstat, the digest of a file).
// 0, or errno (the entry is then unusable).
int ManifestStat(const std::string& path, ManifestEntry& e, bool digest = true);
// The line of an entry, without its line feed, and back.
std::string ManifestLine(const ManifestEntry& e);
bool ParseManifestLine(const std::string& line, ManifestEntry& e);
// Reads a manifest file: 0, or errno (EINVAL: not a manifest, the line in
// *badLine when not NULL).
int ReadManifest(const std::string& file, std::vector<ManifestEntry>& entries, int* badLine = nullptr);
// The nine-letter code of rpm -V for what differs between the recorded and
// the present entry ("S.5....T."), "" when nothing does.  The digest of the
// present file is computed only when it is needed.
std::string ManifestDifference(const ManifestEntry& was, const ManifestEntry& now, int* err);

#endif
