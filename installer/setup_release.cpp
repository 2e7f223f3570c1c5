// The release of the media and the record of the installation: the release
// statement that the media's signature covers (every other file of the
// media is checked against it), the host's settings in /etc/kavel, the
// options --allow-downgrade, --reinstall and --media, the comparison of the
// media's release with the installation's record, and the record and the
// installer copy that a complete run leaves in <app dir>/.install.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "setup_install.h"

// Set by --allow-downgrade. CheckInstalledRelease then turns its refusal of a lower serial into a
// warning and lets the run go on.
unsigned char flAllowDowngrade = 0;
// Set by --reinstall. Without it, media whose serial equals the installed one end the run early
// with SETUP_EXIT_OK.
unsigned char flReinstall = 0;
// NULL until --media is given. After that it is an absolute path without trailing slashes, except
// for "/" itself; when the option is repeated, the last one counts.
char* pMediaDirArg = NULL;
const char* pSetupConfDir = SETUP_CONF_DIR;
// CheckReleaseStatement compares this text with the list it is given and refuses the run on a
// difference. While it is empty, that comparison is skipped.
std::string gCopiedMediaList;

namespace {

// Means something only while gMediaJudged is true. CheckReleaseStatement and
// NoteMediaWithoutStatement fill it; CheckInstalledRelease compares it and WriteInstallRecord
// saves it.
InstallRecord gMediaRelease;
bool gMediaJudged = false;
// Kept in memory from the check to the end of the run, so that the copy written into the
// installation is made of the very bytes whose checksum was compared, not of a second read of the
// media.
std::string gSetupBytes;          // the installer of the media, as judged
bool gHaveSetupBytes = false;
// Keyed by the name passed to ReadSizeFile. CheckReleaseStatement looks up "isize" and "tsize"
// here to prove that the figures used early in the run are those the statement covers.
std::map<std::string, std::string> gSizeTexts;  // size files as the space check read them

// 512u << 20 is 536870912 bytes (512 MiB), the most that is read into memory for an installer.
const size_t kSetupLimit = 512u << 20;

// The date is taken in UTC, so the host's time zone does not change what is recorded. The text
// needs 10 characters and the terminator, which fit the 16 bytes.
std::string Today()
{
    char text[16];
    time_t now = time(NULL);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}


std::string HexOf(const std::string& data)
{
    char hex[SHA256_HEX_SIZE];
    Sha256Hex(data.data(), data.size(), hex);
    return hex;
}

// Does not return, and callers build on that: after a failed lookup they use the pointer without a
// further test. The status says whether the machine had already been changed when the refusal
// came.
[[noreturn]] void Refuse(const std::string& message)
{
    SetupSay("%s\n", message.c_str());
    SetupEndRun(SetupFailureStatus());
}

// Nineteen digits are the limit because the largest such number, 9999999999999999999, still fits
// 64 bits, so the sum below cannot overflow. Signs and blanks are rejected, leading zeros are
// accepted ("007" gives 7), and *value is left alone on failure.
bool IsDecimal(const std::string& text, unsigned long long* value)
{
    if (text.empty() || text.size() > 19)
        return false;
    unsigned long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (unsigned long long)(c - '0');
    }
    *value = v;
    return true;
}

// Checks the form and the ranges (month 1 to 12, day 1 to 31) but does not match the day to the
// length of the month. The length test comes first because the fixed indexes below depend on it.
bool IsDate(const std::string& d)
{
    if (d.size() != 10 || d[4] != '-' || d[7] != '-')
        return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (d[i] < '0' || d[i] > '9')
            return false;
    const int month = (d[5] - '0') * 10 + (d[6] - '0'), day = (d[8] - '0') * 10 + (d[9] - '0');
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// A value of the statement or the record: printable, no blank.
bool IsWord(const std::string& w)
{
    if (w.empty() || w.size() > 64)
        return false;
    for (char c : w)
        if ((unsigned char)c <= ' ' || (unsigned char)c >= 0x7f)
            return false;
    return true;
}

// The "key=value" lines of a text with the keys in this order; the rest
// of the text after them in *rest.
bool KeyLines(const std::string& text, const std::vector<const char*>& keys, std::vector<std::string>* values,
              std::string* rest)
{
    // Position of the next unread line. Each key must have a line that ends in a newline, so a
    // text cut off within these lines is rejected.
    size_t at = 0;
    values->clear();
    for (const char* key : keys) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return false;
        const std::string line = text.substr(at, end - at);
        const size_t n = strlen(key);
        // The character right after the key must be '='. For the key "version", "version=2.1"
        // gives "2.1", while "versions=2.1" fails because an 's' stands at index 7. An empty value
        // passes here and is left to the callers' checks.
        if (line.compare(0, n, key) != 0 || line.size() <= n || line[n] != '=')
            return false;
        values->push_back(line.substr(n + 1));
        at = end + 1;
    }
    *rest = text.substr(at);
    return true;
}

std::string ReleaseText(const InstallRecord& r)
{
    // Media known by checksums alone carry serial 0 and the day of the run as date, which would
    // mislead in a message, so the kind of media is told instead.
    if (r.Statement != "release" && r.Serial == 0)
        return "release " + r.Version + " (" + r.Statement + " media, without a release statement)";
    return "release " + r.Version + " (serial " + std::to_string(r.Serial) + ", " + r.Date + ")";
}

// The installer of the media: <setup dir>/setup, else the running program.
void KeepSetupWithoutStatement()
{
    if (gHaveSetupBytes)
        return;
    // The second read happens only if the first fails. Links are followed because /proc/self/exe
    // is itself one. If both reads fail, the flag stays false and the record is later written
    // without an installer copy.
    gHaveSetupBytes = ReadFileBytes(std::string(pPathToSetup) + "/setup", gSetupBytes, kSetupLimit, true) ||
                      ReadFileBytes("/proc/self/exe", gSetupBytes, kSetupLimit, true);
}

}  // namespace

// Returns 1 only when the whole regular file was read to its end. On 0, out may hold a part of the
// file and must not be used. O_NONBLOCK keeps the open from hanging on a FIFO, which the file type
// test then turns away.
int ReadFileBytes(const std::string& path, std::string& out, size_t limit, bool follow)
{
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return 0;
    }
    // Static, so the 64 KiB stay off the stack; calls from several threads at once would overwrite
    // each other's data.
    static char buf[1 << 16];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            return n == 0;
        }
        out.append(buf, (size_t)n);
        // Tested after the append: a file of exactly limit bytes is accepted, and a longer one is
        // dropped after at most one buffer too many, so memory stays bounded.
        if (out.size() > limit) {
            close(fd);
            return 0;
        }
    }
}

// ---------------------------------------------------------------------------
// Options.

void TakeReleaseOptions(int* argc, char** argv)
{
    // Next free slot of argv, which is compacted in place. It never passes i, so no unread
    // argument is overwritten. For example {setup, --reinstall, /work, --media, /cd} becomes
    // {setup, /work} with *argc 2.
    int out = 1;
    const char* name = my_name ? my_name : "setup";
    for (int i = 1; i < *argc; i++) {
        const char* a = argv[i];
        if (strcmp(a, "--allow-downgrade") == 0) {
            flAllowDowngrade = 1;
            continue;
        }
        if (strcmp(a, "--reinstall") == 0) {
            flReinstall = 1;
            continue;
        }
        const char* dir = NULL;
        if (strcmp(a, "--media") == 0) {
            if (i + 1 >= *argc) {
                fprintf(stderr, "%s: option '--media' needs a directory\nTry '%s --help' for more information.\n",
                        name, name);
                exit(SETUP_EXIT_USAGE);
            }
            dir = argv[++i];
        } else if (strncmp(a, "--media=", 8) == 0) {
            dir = a + 8;
        } else {
            argv[out++] = argv[i];
            continue;
        }
        if (dir[0] != '/') {
            fprintf(stderr, "%s: --media needs an absolute directory, not '%s'\nTry '%s --help' for more information.\n",
                    name, dir, name);
            exit(SETUP_EXIT_USAGE);
        }
        std::string d(dir);
        // "/cd//" becomes "/cd". The size test keeps "/" from shrinking to an empty text.
        while (d.size() > 1 && d.back() == '/')
            d.pop_back();
        // Ends the run with the usage status if the path holds characters the shell would
        // interpret.
        RequireShellSafeText("the media directory", d.c_str(), SETUP_EXIT_USAGE);
        pMediaDirArg = SaveStr_(d.c_str());
    }
    // Restores the NULL that ends an argument vector; out is at most the old *argc, so the slot
    // lies within the array.
    argv[out] = NULL;
    *argc = out;
}

// ---------------------------------------------------------------------------
// The host's settings.

std::string LoadSetupPolicy(const char* dir, SetupPolicy* policy)
{
    *policy = SetupPolicy();
    // The function returns an empty text on success and a complete error message otherwise. The
    // policy starts from its defaults, so a missing directory or file counts as success with those
    // defaults. After an error the policy may already hold settings from earlier lines.
    std::string refusal;
    int fd = OpenRootsDirectory(dir, "the settings directory", &refusal);
    if (fd < 0)
        return refusal;  // "" when it does not exist: the defaults
    const std::string file = std::string(dir) + "/" SETUP_CONF_NAME;
    struct stat st;
    // Only a file that does not exist means defaults. Any other failure goes on to ReadRootsFile,
    // so that a file which is present but cannot be examined is not silently taken for a missing
    // one.
    if (fstatat(fd, SETUP_CONF_NAME, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        close(fd);
        return std::string();
    }
    std::string text;
    const std::string why = ReadRootsFile(fd, SETUP_CONF_NAME, &text, 65536);
    close(fd);
    if (!why.empty())
        return "ERROR: the settings file " + file + ": " + why;
    size_t at = 0;
    // The line number advances on blank and comment lines too, so messages give the number an
    // editor shows. A last line without a newline is still read: end becomes the text's size, and
    // at, one beyond it, ends the loop.
    for (int number = 1; at < text.size(); number++) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        auto trim = [](std::string t) {
            // '\r' counts as a blank, so files with CRLF line ends are read the same way.
            const size_t a = t.find_first_not_of(" \t\r");
            if (a == std::string::npos)
                return std::string();
            return t.substr(a, t.find_last_not_of(" \t\r") - a + 1);
        };
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        const size_t eq = line.find('=');
        // A line without '=' becomes a key with an empty value, so a bare
        // "require-release-statement" is refused for its value and not as an unknown setting. If
        // the setting stands twice, the later line counts.
        const std::string key = eq == std::string::npos ? line : trim(line.substr(0, eq));
        const std::string value = eq == std::string::npos ? std::string() : trim(line.substr(eq + 1));
        const std::string where = "ERROR: the settings file " + file + ": line " + std::to_string(number) + ": ";
        // An unknown key stops the run rather than being skipped; otherwise a misspelt setting
        // would quietly leave the default in force.
        if (key != "require-release-statement")
            return where + "unknown setting \"" + key + "\" (known: require-release-statement)";
        if (value == "yes")
            policy->RequireRelease = true;
        else if (value == "no")
            policy->RequireRelease = false;
        else
            return where + "require-release-statement takes yes or no, not \"" + value + "\"";
    }
    return std::string();
}

// ---------------------------------------------------------------------------
// The release statement.

std::string ParseReleaseStatement(const std::string& text, ReleaseStatement* out)
{
    *out = ReleaseStatement();
    // Returns an empty text on success, else the end of a sentence that the caller puts after the
    // statement's name. On failure *out may be partly filled.
    std::vector<std::string> v;
    std::string rest;
    if (!KeyLines(text, {"product", "version", "serial", "date"}, &v, &rest))
        return "does not begin with the lines product=, version=, serial= and date=";
    if (!IsWord(v[0]) || !IsWord(v[1]))
        return "names no product or version";
    if (!IsDecimal(v[2], &out->Serial))
        return "gives the serial \"" + v[2] + "\", not a decimal number";
    if (!IsDate(v[3]))
        return "gives the date \"" + v[3] + "\", not YYYY-MM-DD";
    out->Product = v[0];
    out->Version = v[1];
    out->Date = v[3];
    int bad = 0;
    if (!ParseChecksumFile(rest, out->Files, &bad))
        return "line " + std::to_string(bad + 4) + " is not a checksum line";
    for (size_t i = 0; i < out->Files.size(); i++) {
        const std::string& name = out->Files[i].first;
        // Only plain names pass. Since a media list word must match one of them before its work
        // area path is built, a word with a slash cannot lead out of the work area.
        if (name.find('/') != std::string::npos || name == "." || name == "..")
            return "names \"" + name + "\", which is not a file name";
        // digestOf takes the first match, so a name given twice with different checksums would
        // leave the second one unnoticed.
        for (size_t j = 0; j < i; j++)
            if (out->Files[j].first == name)
                return "names " + name + " twice";
    }
    return std::string();
}

// Returns 0 or an errno value; anything but a regular file gives EINVAL. The text is remembered
// only on success. Reading stops beyond 65536 bytes without an error, but such a text cannot pass
// CheckReleaseStatement, whose own read has that limit.
int ReadSizeFile(const char* name, std::string* text)
{
    text->clear();
    const std::string path = std::string(pPathToSetup) + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return EINVAL;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved before close, which may change errno.
            int err = errno;
            close(fd);
            return err;
        }
        text->append(buf, (size_t)n);
        if (text->size() > 65536)
            break;
    }
    close(fd);
    gSizeTexts[name] = *text;
    return 0;
}

// Each failed check ends the run through Refuse, so returning at all means the media passed. The
// checks go both ways between statement and list, then cover the copied files, the installer and
// the texts read before the copy. gMediaRelease is filled last, so a refused run never leaves a
// judged release behind.
void CheckReleaseStatement(const char* workArea, const std::string& listText, const std::string& statementText,
                           const std::string& signerRaw, bool signedStatement)
{
    const bool upper = flUpperCaseMedia != 0;
    const std::string relName = upper ? SETUP_RELEASE_UPPER : SETUP_RELEASE;
    const std::string relSigName = upper ? SETUP_RELEASE_SIG_UPPER : SETUP_RELEASE_SIG;
    ReleaseStatement st;
    const std::string why = ParseReleaseStatement(statementText, &st);
    if (!why.empty())
        Refuse("ERROR: the release statement " + relName + " " + why + "; refused");
    if (st.Product != SETUP_PRODUCT)
        Refuse("ERROR: the release statement " + relName + " is for the product " + st.Product + ", not " +
               SETUP_PRODUCT + "; refused");
    auto upcase = [](std::string t) {
        for (char& c : t)
            c = (char)toupper((unsigned char)c);
        return t;
    };
    // On upper-case media the list and the files carry upper-case names, so the statement's names
    // are raised before they are compared.
    if (upper)
        for (auto& f : st.Files)
            f.first = upcase(f.first);
    // The returned pointer points into st.Files, which must not change while it is in use; the
    // renaming above therefore comes first.
    auto digestOf = [&st](const std::string& name) -> const std::string* {
        for (const auto& f : st.Files)
            if (f.first == name)
                return &f.second;
        return NULL;
    };

    // Every file the list names, as copied, is the file the statement names.
    std::vector<std::string> words;
    {
        std::string cur;
        // The added newline makes the loop handle a last line that lacks one. A line that is
        // exactly "end_of_list" ends the whole list; as one word among others it ends only its own
        // line.
        for (char c : listText + "\n") {
            if (c == '\n' || c == '\r') {
                if (cur == "end_of_list")
                    break;
                char* w = GetToken(cur.c_str(), " \t\r\n");
                for (; w != NULL && strcmp(w, "end_of_list") != 0; w = GetToken(NULL, " \t\r\n"))
                    words.push_back(w);
                cur.clear();
            } else {
                cur += c;
            }
        }
    }
    auto isPiece = [](const std::string& w) {
        return w.compare(0, 8, "pkg_tar.") == 0 || w.compare(0, 8, "PKG_TAR.") == 0;
    };
    const std::string setupName = upper ? "SETUP" : "setup";
    // First direction: what the statement names must be listed, or a file dropped from the list
    // would go unnoticed. The installer is exempt because it is checked further down, straight
    // from the media directory.
    for (const auto& f : st.Files) {
        if (f.first == setupName)
            continue;
        bool listed = false;
        for (const std::string& w : words)
            listed = listed || w == f.first;
        if (!listed)
            Refuse(isPiece(f.first) ? "ERROR: piece " + f.first + " is missing from the media list"
                                    : "ERROR: " + f.first + ", named in the release statement " + relName +
                                          ", is missing from the media list; refused");
    }

    // The pieces first, named as the checksum file's check names them.
    for (int pass = 0; pass < 2; pass++)
        for (const std::string& w : words) {
            // Pass 0 takes the pieces and pass 1 the rest: "pkg_tar.01" is handled in the first,
            // "isize" in the second. The statement and its signature are skipped, since a
            // statement cannot contain its own checksum.
            if (w == relName || w == relSigName || isPiece(w) != (pass == 0))
                continue;
            // Second direction: a listed file that the statement does not name is refused before
            // its path is built or the file is opened.
            const std::string* want = digestOf(w);
            if (want == NULL)
                Refuse(isPiece(w) ? "ERROR: piece " + w + " is not in the release statement " + relName +
                                        " (an extra piece)"
                                  : "ERROR: " + w + ", named in the media list, is not in the release statement " +
                                        relName + "; refused");
            char hex[SHA256_HEX_SIZE];
            // The copy in the work area is hashed, not the file on the media, so a medium that
            // changes after the copy cannot alter what was checked.
            const int err = Sha256File((std::string(workArea) + "/" + w).c_str(), hex);
            if (err != 0)
                Refuse("ERROR: " + w + " cannot be read in the work area: " + strerror(err) + "; refused");
            if (*want != hex)
                Refuse(isPiece(w) ? "ERROR: piece " + w + " is damaged or incomplete (its checksum differs)"
                                  : "ERROR: " + w + " does not match the release statement " + relName +
                                        " (its checksum differs); the media were changed or damaged");
        }
    // The installer of the media, which the installation keeps.
    const std::string* setupWant = digestOf(setupName);
    // Needed because the loop over the statement skips this name: a statement that omits the
    // installer would otherwise get through.
    if (setupWant == NULL)
        Refuse("ERROR: the release statement " + relName + " names no setup; refused");
    const std::string setupPath = std::string(pPathToSetup) + "/setup";
    if (!ReadFileBytes(setupPath, gSetupBytes, kSetupLimit, true))
        Refuse("ERROR: " + setupPath + " cannot be read; refused");
    if (HexOf(gSetupBytes) != *setupWant)
        Refuse("ERROR: " + setupPath + " does not match the release statement " + relName +
               " (its checksum differs); the media were changed or damaged");
    // Set only after the checksum matched, so that WriteInstallRecordNow does not install
    // unchecked bytes from this path.
    gHaveSetupBytes = true;

    // What the run read before the copy must be what was judged: the size
    // files of the space check, and the media list the copy followed.
    for (const char* size : {"isize", "tsize"}) {
        // A size file that was not read earlier in the run has influenced nothing and needs no
        // comparison here.
        auto it = gSizeTexts.find(size);
        if (it == gSizeTexts.end())
            continue;
        const std::string listed = upper ? upcase(size) : std::string(size);
        bool named = false;
        for (const std::string& w : words)
            named = named || w == listed;
        std::string copy;
        // Being listed matters because the loop above has then matched the copy's checksum with
        // the statement. If the earlier text equals that copy, the space check worked with covered
        // figures.
        if (!named || !ReadFileBytes(std::string(workArea) + "/" + listed, copy, 65536, false))
            Refuse("ERROR: the size file " + listed + " is not covered by the release statement " + relName +
                   "; refused");
        if (copy != it->second)
            Refuse("ERROR: the size file " + std::string(size) + " changed on the media while setup read it; refused");
    }
    if (!gCopiedMediaList.empty() && gCopiedMediaList != listText)
        Refuse("ERROR: the media list changed on the media while setup copied it; refused");

    gMediaRelease = InstallRecord();
    gMediaRelease.Product = st.Product;
    gMediaRelease.Version = st.Version;
    gMediaRelease.Serial = st.Serial;
    gMediaRelease.Date = st.Date;
    // "none" is a marker that CheckInstalledRelease tests: without a signer, releases are not put
    // in order.
    gMediaRelease.Signer = signerRaw.empty() ? "none" : SignKeyFingerprint(signerRaw);
    gMediaRelease.Statement = signedStatement ? "release" : "unsigned";
    gMediaJudged = true;
    PutLogMsg("the media hold %s of %s\n", ReleaseText(gMediaRelease).c_str(), st.Product.c_str());
}

// Counterpart of CheckReleaseStatement for media without a statement. The version is the running
// program's own, the date is today's, and serial 0 marks that no release number is known.
void NoteMediaWithoutStatement(const std::string& signerRaw, bool signedSums)
{
    gMediaRelease = InstallRecord();
    gMediaRelease.Product = SETUP_PRODUCT;
    gMediaRelease.Version = SETUP_VERSION;
    gMediaRelease.Serial = 0;
    gMediaRelease.Date = Today();
    gMediaRelease.Signer = signerRaw.empty() ? "none" : SignKeyFingerprint(signerRaw);
    gMediaRelease.Statement = signedSums ? "checksums" : "unsigned";
    gMediaJudged = true;
    KeepSetupWithoutStatement();
}

const InstallRecord& MediaRelease()
{
    return gMediaRelease;
}

// ---------------------------------------------------------------------------
// The installation's record.

std::string InstallRecordText(const InstallRecord& r)
{
    // The order of the keys and the final newline are part of the format: ReadInstallRecord
    // accepts exactly these six lines in this order and nothing after them. A change here must be
    // made there too.
    return "product=" + r.Product + "\nversion=" + r.Version + "\nserial=" + std::to_string(r.Serial) +
           "\ndate=" + r.Date + "\nsigner=" + r.Signer + "\nstatement=" + r.Statement + "\n";
}

// A missing record and a doubtful one both give false, which the caller treats as no known
// release. *out is a default record until every check has passed.
bool ReadInstallRecord(const char* appDir, InstallRecord* out)
{
    *out = InstallRecord();
    int dfd = open(appDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return false;
    // Opened relative to the directory already held, so renaming a parent meanwhile cannot
    // redirect the lookup. The application directory may be a link; the record directory and the
    // record itself may not.
    int rfd = openat(dfd, SETUP_RECORD_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dfd);
    if (rfd < 0)
        return false;
    int fd = openat(rfd, SETUP_RECORD_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close(rfd);
    if (fd < 0)
        return false;
    struct stat st;
    std::string text;
    // The record decides about downgrades, so it counts only if the effective user owns it and
    // neither group nor others can write it. The size test keeps the contents smaller than the
    // buffer below.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size < 4096;
    char buf[4096];
    ssize_t n = ok ? read(fd, buf, sizeof buf) : -1;
    close(fd);
    if (n <= 0)
        return false;
    text.assign(buf, (size_t)n);
    std::vector<std::string> v;
    std::string rest;
    if (!KeyLines(text, {"product", "version", "serial", "date", "signer", "statement"}, &v, &rest) ||
        !rest.empty())
        return false;
    InstallRecord r;
    r.Product = v[0];
    r.Version = v[1];
    r.Date = v[3];
    r.Signer = v[4];
    r.Statement = v[5];
    if (!IsWord(r.Product) || !IsWord(r.Version) || !IsDecimal(v[2], &r.Serial) || !IsDate(r.Date))
        return false;
    // A signer is either "none" or 64 lower-case hex digits. It is later compared as text, so an
    // upper-case spelling would look like another signer.
    bool hex = r.Signer.size() == 64;
    for (char c : r.Signer)
        hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!hex && r.Signer != "none")
        return false;
    if (r.Statement != "release" && r.Statement != "checksums" && r.Statement != "unsigned")
        return false;
    *out = r;
    return true;
}

// Runs after the media were judged and needs the current install directory. Returning lets the run
// go on; an older release ends it as refused, and the same release ends it as nothing to do,
// unless the matching option was given.
void CheckInstalledRelease()
{
    if (pCurrentInstallDir == NULL || !gMediaJudged)
        return;
    const std::string app = std::string(pCurrentInstallDir) + "/" SETUP_MAKER "/" SETUP_PRODUCT;
    InstallRecord rec;
    if (!ReadInstallRecord(app.c_str(), &rec))
        return;
    const InstallRecord& m = gMediaRelease;
    // Only a signer's releases can be put in order: unsigned media, or
    // media of another key, say nothing about the installed release.
    if (m.Signer == "none" || m.Signer != rec.Signer)
        return;
    // If just one side has a statement, the other counts with serial 0. Checksum media over
    // installed serial 5 are therefore a downgrade, while media with serial 5 over a checksum
    // record are newer.
    if (m.Statement != "release" && rec.Statement != "release")
        return;  // neither side names a serial
    // With serial 41 on the media and 42 installed the run is refused; with 43 on the media
    // neither this test nor the next applies and the run goes on.
    if (m.Serial < rec.Serial) {
        if (!flAllowDowngrade)
            Refuse("ERROR: the media hold " + ReleaseText(m) + ", older than " + ReleaseText(rec) +
                   " installed in " + app + " by the same signer; refused (--allow-downgrade installs it)");
        SetupSay("WARNING: --allow-downgrade: %s replaces the newer %s in %s\n", ReleaseText(m).c_str(),
                 ReleaseText(rec).c_str(), app.c_str());
        return;
    }
    if (m.Serial == rec.Serial) {
        if (!flReinstall) {
            SetupSay("%s: %s is already installed in %s; nothing changed (--reinstall installs it again)\n",
                     my_name, ReleaseText(rec).c_str(), app.c_str());
            // Removes the work area and exits. The status can still become a failure if log
            // messages were lost.
            SetupEndRun(SETUP_EXIT_OK);
        }
        PutLogMsg("--reinstall: %s is installed again in %s\n", ReleaseText(m).c_str(), app.c_str());
    }
}

static void WriteInstallRecordNow();

void WriteInstallRecord()
{
    if (!gMediaJudged)
        return;
    const std::string dir = std::string(pAppDir) + "/" SETUP_RECORD_DIR;
    // The path and the text go along with the function that does the writing, so a plan can record
    // the change without making it. That function takes no arguments and builds both again from
    // pAppDir and gMediaRelease, which must stay unchanged until it runs.
    SetupChangeWrite(dir + "/" SETUP_RECORD_FILE, InstallRecordText(gMediaRelease), WriteInstallRecordNow);
}

static void WriteInstallRecordNow()
{
    const std::string dir = std::string(pAppDir) + "/" SETUP_RECORD_DIR;
    // Does not return, because SetupEndRun exits; the code after each call relies on that. The
    // error arrives as an argument, so the message output cannot overwrite it.
    auto fail = [](const std::string& what, int err) {
        SetupSay("ERROR: the installation's record %s cannot be written: %s\n", what.c_str(), strerror(err));
        SetupEndRun(SETUP_EXIT_FAILED);
    };
    // EEXIST is also reported for a file or a link of that name, so the open below checks that it
    // really is a directory.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        fail(dir, errno);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    // A link in place of the directory is told as "not a directory" instead of as a link loop.
    if (fd < 0)
        fail(dir, errno == ELOOP ? ENOTDIR : errno);
    // A directory that others own or can write would let them replace the record, so the run fails
    // rather than write into it.
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        fail(dir, EPERM);
    }
    close(fd);
    // What a run killed while it wrote them left beside them goes first.
    RemoveStaleTemps((dir + "/" SETUP_RECORD_SETUP).c_str());
    RemoveStaleTemps((dir + "/" SETUP_RECORD_FILE).c_str());
    // The installer copy goes before the record, so an error that ends the run here leaves the new
    // release unrecorded. Without installer bytes the record is written alone.
    if (gHaveSetupBytes) {
        const std::string setup = dir + "/" SETUP_RECORD_SETUP;
        int err = SafeReplaceWrite(setup.c_str(), gSetupBytes.data(), gSetupBytes.size(), 0755, 0755);
        // The installation itself is complete: a disk too full for the
        // installer's copy is told, and the record still keeps the release.
        if (err == ENOSPC || err == EDQUOT)
            SetupSay("WARNING: the installation's setup %s cannot be written: %s; later media are judged "
                     "by their own setup until a run can write it\n",
                     setup.c_str(), strerror(err));
        else if (err != 0)
            fail(setup, err);
    }
    const std::string record = dir + "/" SETUP_RECORD_FILE;
    const std::string text = InstallRecordText(gMediaRelease);
    int err = SafeReplaceWrite(record.c_str(), text.data(), text.size(), 0644, 0644);
    // Here a full disk is fatal too: without the record, later runs could not tell which release
    // is installed.
    if (err != 0)
        fail(record, err);
    PutLogMsg("the installation records %s in %s\n", ReleaseText(gMediaRelease).c_str(), record.c_str());
}
