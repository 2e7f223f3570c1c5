// Distribution media and archive unpacking: the media list (which names
// only the media's own files), the copy of the distribution into the work
// area, the signature and checksum checks, the root check and the
// old-daemon question, joining (into a file made new), decompressing
// (through a counted pipe, the decompressor's status judged), the archive's
// listing and unpacking, and the upgrade and fresh-installation sequences.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <cerrno>
#include <dirent.h>
#include <strings.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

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


// Upper-casing of a list read from "DISKS": up to the first "end_of_list".
static void UpperCaseList(std::string& text)
{
    size_t end = text.find(szEndOfList);
    if (end == std::string::npos)
        end = text.size();
    for (size_t i = 0; i < end; i++)
        text[i] = (char)toupper((unsigned char)text[i]);
}

// 1 when the directory is the work area (whose files are never followed).
static bool IsWorkArea(const char* directory)
{
    return pKavelInstallDir != NULL && strcmp(directory, pKavelInstallDir) == 0;
}

// Upper bound of a media list or checksum file: far beyond any real media.
static const size_t kListLimit = 16u << 20;

int flUpperCaseMedia = 0;

std::string ReadMediaList(const char* directory)
{
    std::string text;
    const std::string dir(directory);
    const bool follow = !IsWorkArea(directory);
    if (ReadFileBytes(dir + "/disks", text, kListLimit, follow)) {
        flUpperCaseMedia = 0;
        return text;
    }
    if (!ReadFileBytes(dir + "/DISKS", text, kListLimit, follow)) {
        // No media list: the media are incomplete, refused like a missing
        // piece (nothing of the machine has been changed for it).
        char* msg = SaveStr(nlsSetupStrCvt(21), SETUP_MAKER);
        ErrorMsg(2, SetupFailureStatus(), "%s", msg);
    }
    // The media shows its names in capitals: so must the list, up to the
    // first "end_of_list" (which stays in lower case).
    flUpperCaseMedia = 1;
    UpperCaseList(text);
    return text;
}

int GetDisksData(const char* directory)
{
    const std::string text = ReadMediaList(directory);
    snprintf(LineBuf, LINEBUF_SIZE, "%s", text.c_str());
    return 1;
}

// The names of the media besides the archive pieces, in lower case (the
// upper-case media show them in capitals).
static const char* const kMediaNames[] = {
    "disks", SETUP_SUMS, SETUP_SIG, SETUP_SIGNER, SETUP_RELEASE, SETUP_RELEASE_SIG, "isize", "tsize", "setup",
};

static bool SameNameAnyCase(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// Why a media-list word may not be copied into the work area, else "".  The
// list may name only the archive pieces and the media's own files: never
// a path, never a name that the run itself makes in the work area (the
// joined archive, the tar file, the package directory).
static std::string MediaNameFault(const std::string& word)
{
    if (word.find('/') != std::string::npos)
        return "is a path, not a file name of the media";
    if (word == ".")
        return "is not a file name";
    if (word.find("..") != std::string::npos)
        return "holds \"..\"";
    for (const char* own : {SETUP_ARCHIVE ".tar.Z", SETUP_ARCHIVE ".tar", SETUP_PACKAGE})
        if (SameNameAnyCase(word, own))
            return "is one of the names the run makes in the work area";
    if ((strncmp(word.c_str(), "pkg_tar.", 8) == 0 || strncmp(word.c_str(), "PKG_TAR.", 8) == 0) &&
        word.size() > 8)
        return "";
    for (const char* name : kMediaNames)
        if (SameNameAnyCase(word, name))
            return "";
    return "is not a file of the media (the archive pieces pkg_tar.*, disks, isize, tsize, "
           "sha256sums, sha256sums.sig, signer.pem, release, release.sig, setup)";
}

void CheckMediaListText(const std::string& text)
{
    for (const std::string& line : MediaLines(text.c_str()))
        for (const std::string& word : MediaLineWords(line)) {
            RequireShellSafeText("media list word", word.c_str(), SetupFailureStatus());
            const std::string why = MediaNameFault(word);
            if (!why.empty()) {
                SetupSay("ERROR: the media list names %s, which %s; refused\n", word.c_str(), why.c_str());
                SetupEndRun(SetupFailureStatus());
            }
        }
}

void CheckMediaListWords()
{
    CheckMediaListText(std::string(LineBuf));
}

void CopyMediaFiles(const char* workArea)
{
    const std::string text = ReadMediaList(pPathToSetup);
    CheckMediaListText(text);  // the list may have changed since the first look
    gCopiedMediaList = text;   // compared with the copy once it is judged
    // Every named file must be there before the first one is copied: a
    // piece missing from the media is reported by its name.
    std::vector<std::string> words;
    for (const std::string& line : MediaLines(text.c_str()))
        for (const std::string& word : MediaLineWords(line))
            words.push_back(word);
    for (const std::string& word : words) {
        struct stat st;
        const std::string path = std::string(pPathToSetup) + "/" + word;
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            printf("ERROR: %s, named in the media list, is missing from %s\n", word.c_str(),
                   pPathToSetup);
            fflush(stdout);
            SetupEndRun(SetupFailureStatus());
        }
    }
    for (const std::string& word : words)
        SysCmd(9, 2, "%s/%s %s", pPathToSetup, word.c_str(), workArea);
}

// ---------------------------------------------------------------------------
// The work area.

// Set once MakeWorkArea has made the work area: only then is what stands at
// its name this run's to remove.
static bool gWorkAreaMade = false;

[[noreturn]] static void WorkAreaFailure(const char* what, const char* path, int err, int status)
{
    printf("ERROR: work area %s: %s: %s\n", path, what, strerror(err));
    fflush(stdout);
    exit(status);
}

void MakeWorkArea(const char* workArea)
{
    // The directory that holds it, and every directory above, must be safe
    // from other users: else the work area could be swapped under the run.
    std::string parent(workArea);
    size_t slash = parent.find_last_of('/');
    parent = slash == std::string::npos || slash == 0 ? std::string("/") : parent.substr(0, slash);
    char real[PATH_MAX];
    if (realpath(parent.c_str(), real) == NULL)
        WorkAreaFailure("cannot find the directory that holds it", workArea, errno, SETUP_EXIT_USAGE);
    // Checked as named, so that a link of another user's on the way (in a
    // sticky directory such as /tmp) is refused as well as the directories
    // it leads to.
    TrustProblem problem;
    const std::string named = parent[0] == '/' ? parent : std::string(real);
    if (!TrustedPath(named.c_str(), &problem)) {
        printf("ERROR: work area %s: %s can be changed by other users; use another work "
               "directory\n",
               workArea, problem.path.c_str());
        fflush(stdout);
        exit(SETUP_EXIT_USAGE);
    }

    // Whatever stands at its name goes, without following links (rm -rf
    // removes a link, never what it points to); then the directory is made
    // afresh by this run.  An entry that appears in between (somebody
    // else's) makes mkdir fail: removed and tried again a few times, then
    // the run stops.
    struct stat st;
    bool made = false;
    for (int attempt = 0; attempt < 3 && !made; attempt++) {
        DeleteFile(NULL, workArea);
        if (mkdir(workArea, 0700) == 0)
            made = true;
        else if (errno != EEXIST)
            WorkAreaFailure("cannot be created", workArea, errno, SETUP_EXIT_USAGE);
    }
    if (!made)
        WorkAreaFailure("cannot be removed, or another user keeps making it", workArea, EEXIST,
                        SETUP_EXIT_FAILED);
    gWorkAreaMade = true;
    int fd = open(workArea, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened;
    if (fd < 0)
        WorkAreaFailure("cannot be opened after creation", workArea, errno, SETUP_EXIT_USAGE);
    if (fstat(fd, &opened) != 0 || lstat(workArea, &st) != 0 || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        WorkAreaFailure("is not the directory this run created", workArea, EEXIST, SETUP_EXIT_USAGE);
    }
    if (fchmod(fd, 0700) != 0) {
        int err = errno;
        close(fd);
        WorkAreaFailure("cannot be made private", workArea, err, SETUP_EXIT_USAGE);
    }
    close(fd);
}

void RemoveWorkArea()
{
    static bool removed = false;
    if (pKavelInstallDir == NULL || removed)
        return;
    removed = true;
    if (chdir("/") != 0)
        perror("/");
    if (gWorkAreaMade)
        DeleteFile(NULL, pKavelInstallDir);
    if (!flCreatedTmpDir)
        return;
    std::string dir(pKavelInstallDir);
    size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (!dir.empty() && dir != "/")
        RemoveCreatedWorkDirs();
}

// ---------------------------------------------------------------------------
// The checksum file.

// The pieces of the archive as the joining takes them: words separated by
// blanks, carriage returns and line feeds (tabs are not separators here),
// up to the first "end_of_list", that begin with "pkg_tar." or "PKG_TAR.".
static std::vector<std::string> ArchivePieces(const std::string& text)
{
    std::vector<std::string> pieces;
    for (char* w = GetToken(text.c_str(), " \r\n"); w != NULL; w = GetToken(NULL, " \r\n")) {
        if (strcmp(w, szEndOfList) == 0)
            break;
        if (strncmp(w, "pkg_tar.", 8) == 0 || strncmp(w, "PKG_TAR.", 8) == 0)
            pieces.push_back(w);
    }
    return pieces;
}

int ParseChecksumFile(const std::string& text, std::vector<std::pair<std::string, std::string>>& sums,
                      int* badLine)
{
    sums.clear();
    int number = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        number++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        // "<64 hexadecimal digits> <blank or *><name>", as sha256sum writes.
        bool ok = line.size() > 66 && (line[64] == ' ') && (line[65] == ' ' || line[65] == '*');
        for (size_t i = 0; ok && i < 64; i++)
            ok = isxdigit((unsigned char)line[i]) != 0;
        if (!ok) {
            *badLine = number;
            return 0;
        }
        std::string hex = line.substr(0, 64);
        for (char& c : hex)
            c = (char)tolower((unsigned char)c);
        sums.emplace_back(line.substr(66), hex);
    }
    return 1;
}

// ---------------------------------------------------------------------------
// The signature of the checksum file.

const char* pTrustedKeysDir = SETUP_TRUSTED_KEYS;

namespace {

// Owners of libcrypto's objects, freed however a check ends.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

const size_t kEd25519Key = 32, kEd25519Sig = 64;

Pkey RawPublicKey(const std::string& raw)
{
    if (raw.size() != kEd25519Key)
        return Pkey();
    return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, NULL,
                                            (const unsigned char*)raw.data(), raw.size()));
}

}  // namespace

int ParseSignKey(const std::string& pem, std::string& raw)
{
    raw.clear();
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), (int)pem.size()));
    if (!bio || pem.size() > (1u << 20)) {
        ERR_clear_error();
        return 0;
    }
    Pkey key(PEM_read_bio_PUBKEY(bio.get(), NULL, NULL, NULL));
    // Exactly one key: nothing but blank space may follow it.
    char rest[256];
    int extra = 0;
    for (int n; (n = BIO_read(bio.get(), rest, sizeof rest)) > 0;)
        for (int i = 0; i < n; i++)
            if (!isspace((unsigned char)rest[i]))
                extra = 1;
    ERR_clear_error();
    if (!key || extra || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return 0;
    unsigned char buf[kEd25519Key];
    size_t len = sizeof buf;
    if (EVP_PKEY_get_raw_public_key(key.get(), buf, &len) != 1 || len != kEd25519Key) {
        ERR_clear_error();
        return 0;
    }
    raw.assign((const char*)buf, len);
    return 1;
}

std::string SignKeyFingerprint(const std::string& raw)
{
    Pkey key = RawPublicKey(raw);
    unsigned char* der = NULL;
    int len = key ? i2d_PUBKEY(key.get(), &der) : -1;
    if (len <= 0) {
        ERR_clear_error();
        return std::string();
    }
    char hex[SHA256_HEX_SIZE];
    Sha256Hex(der, (size_t)len, hex);
    OPENSSL_free(der);
    return hex;
}

int VerifySignKey(const std::string& raw, const std::string& data, const std::string& sig)
{
    if (sig.size() != kEd25519Sig)
        return 0;
    Pkey key = RawPublicKey(raw);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    int good = key && ctx && EVP_DigestVerifyInit(ctx.get(), NULL, NULL, NULL, key.get()) == 1 &&
               EVP_DigestVerify(ctx.get(), (const unsigned char*)sig.data(), sig.size(),
                                (const unsigned char*)data.data(), data.size()) == 1;
    ERR_clear_error();
    return good;
}

namespace {

// "root (uid 0), mode 755" for the messages.
std::string OwnerAndMode(const struct stat& st)
{
    char text[64];
    snprintf(text, sizeof text, " (uid %u) with mode %o", (unsigned)st.st_uid,
             (unsigned)(st.st_mode & 07777));
    return SetupOwnerName(st.st_uid) + text;
}

// Root's, and writable by nobody else (a sticky directory above may be:
// nobody can then rename or remove the root-owned entry below it).
bool RootsAlone(const struct stat& st, bool stickyWillDo)
{
    if (st.st_uid != 0)
        return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    return stickyWillDo && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

int OpenRootsDirectory(const char* dir, const char* what, std::string* refusal)
{
    refusal->clear();
    // "ERROR: <what> D" and, for a directory above it, ": <that directory>".
    auto where = [dir, what](const std::string& at) {
        return std::string("ERROR: ") + what + " " + dir + (at == dir ? "" : ": " + at);
    };
    if (dir[0] != '/') {
        *refusal = where(dir) + " is not an absolute path";
        return -1;
    }
    const std::vector<std::string> parts = NameParts(dir);  // not the tokenizer: it may be in use

    // From "/" down, each directory opened below the one before without
    // following a link, and looked at through that descriptor.
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string path = "/";
    for (size_t i = 0;; i++) {
        if (fd < 0) {
            *refusal = where(path) + ": " + strerror(errno);
            return -1;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            int err = errno;
            close(fd);
            *refusal = where(path) + ": " + strerror(err);
            return -1;
        }
        const bool last = i == parts.size();
        if (!RootsAlone(st, !last)) {
            close(fd);
            *refusal = where(path) + " belongs to " + OwnerAndMode(st) +
                       "; it must belong to root and be writable by nobody else";
            return -1;
        }
        if (last)
            return fd;
        path += (path == "/" ? "" : "/") + parts[i];
        int next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int err = errno;
        close(fd);
        if (next < 0 && err == ENOENT)
            return -1;  // no such directory: nothing in it
        if (next < 0 && (err == ELOOP || err == ENOTDIR)) {
            struct stat lst;
            if (lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
                *refusal = where(path) + " is a symbolic link; it must be a directory of root's";
            else
                *refusal = where(path) + " is not a directory";
            return -1;
        }
        fd = next;
        errno = err;
    }
}

std::string ReadRootsFile(int dirFd, const char* name, std::string* text, size_t limit)
{
    text->clear();
    int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP ? std::string("a symbolic link; it must be a plain file")
                              : std::string(strerror(errno));
    struct stat st;
    std::string why;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a plain file";
    } else if (!RootsAlone(st, false)) {
        why = "belongs to " + OwnerAndMode(st) + "; it must belong to root and be writable by nobody else";
    } else {
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0 && text->size() <= limit;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                why = strerror(errno);
                break;
            }
            text->append(buf, (size_t)n);
        }
    }
    close(fd);
    return why;
}

std::string LoadTrustedKeys(const char* dir, std::vector<SignKey>& keys)
{
    keys.clear();
    std::string refusal;
    int fd = OpenRootsDirectory(dir, "the trusted-keys directory", &refusal);
    if (fd < 0)
        return refusal;  // "" when the directory does not exist: no trusted key
    std::string path;
    for (const std::string& part : NameParts(dir))
        path += "/" + part;
    if (path.empty())
        path = "/";
    DIR* d = fdopendir(fd);
    if (d == NULL) {
        int err = errno;
        close(fd);
        return std::string("ERROR: the trusted-keys directory ") + dir + ": " + strerror(err);
    }
    std::vector<std::string> names;
    for (struct dirent* e; (e = readdir(d)) != NULL;)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string file = path + "/" + name;
        const std::string what = "ERROR: the trusted key " + file + ": ";
        std::string pem;
        const std::string why = ReadRootsFile(dirfd(d), name.c_str(), &pem, 65536);
        if (!why.empty()) {
            refusal = what + why;
            break;
        }
        SignKey key{file, std::string()};
        if (!ParseSignKey(pem, key.Raw)) {
            refusal = what + (pem.find("PRIVATE KEY-----") != std::string::npos
                                  ? "a private key; only the public key belongs on the hosts"
                                  : "not one Ed25519 public key in PEM form");
            break;
        }
        keys.push_back(key);
    }
    closedir(d);
    if (!refusal.empty())
        keys.clear();
    return refusal;
}

int JudgeMediaSignature(const std::vector<SignKey>& trusted, const char* dir,
                        const MediaSignature& media, std::string* text, std::string* signer)
{
    std::string unused;
    if (signer == NULL)
        signer = &unused;
    signer->clear();
    const std::string sums = media.SumsName, sig = media.SigName;
    std::string mediaKey;
    bool keyParsed = !media.KeyName.empty() && ParseSignKey(media.KeyPem, mediaKey);
    const std::string badSig = "ERROR: bad signature: " + sig + " is not a signature of " + media.What +
                               " " + sums + " by ";
    const std::string changed = "; the media were changed or damaged";

    if (!trusted.empty()) {
        if (sig.empty()) {
            *text = "ERROR: no signature: the media list names no signature " +
                    (!media.SigWanted.empty() ? media.SigWanted
                                              : std::string(flUpperCaseMedia ? SETUP_SIG_UPPER : SETUP_SIG)) +
                    ", and this host takes only media signed by a key in " + dir;
            return SIG_REFUSED;
        }
        for (const SignKey& key : trusted)
            if (VerifySignKey(key.Raw, media.Sums, media.Sig)) {
                *text = media.What + " " + sums + " is signed by the trusted key " + key.Name +
                        " (SHA256:" + SignKeyFingerprint(key.Raw) + ")";
                *signer = key.Raw;
                return SIG_TRUSTED;
            }
        if (keyParsed) {
            for (const SignKey& key : trusted)
                if (key.Raw == mediaKey) {
                    *text = badSig + "the trusted key " + key.Name + changed;
                    return SIG_REFUSED;
                }
            if (VerifySignKey(mediaKey, media.Sums, media.Sig)) {
                *text = "ERROR: unknown key: the media are signed by the key SHA256:" +
                        SignKeyFingerprint(mediaKey) + " (" + media.KeyName + "), which is not in " + dir;
                return SIG_REFUSED;
            }
        }
        *text = badSig + "any key in " + dir + changed;
        return SIG_REFUSED;
    }

    if (sig.empty()) {
        *text = "WARNING: the media are not signed and " + std::string(dir) +
                " holds no key; the media are installed without a signature check";
        return SIG_UNSIGNED;
    }
    if (media.KeyName.empty()) {
        *text = "ERROR: bad signature: the media list names the signature " + sig + " but no key " +
                (flUpperCaseMedia ? SETUP_SIGNER_UPPER : SETUP_SIGNER) + " to check it by";
        return SIG_REFUSED;
    }
    if (!keyParsed) {
        *text = "ERROR: bad signature: the key " + media.KeyName +
                " of the media is not one Ed25519 public key in PEM form";
        return SIG_REFUSED;
    }
    if (!VerifySignKey(mediaKey, media.Sums, media.Sig)) {
        *text = badSig + "the key " + media.KeyName + " of the media" + changed;
        return SIG_REFUSED;
    }
    *signer = mediaKey;
    *text = "WARNING: the media are signed by the key SHA256:" + SignKeyFingerprint(mediaKey) +
            ", which is not trusted (" + dir + " holds no key): the signature shows only that the "
            "media are whole, not who made them";
    return SIG_INTEGRITY_ONLY;
}

// Stops the run, before anything is installed, with the message.
[[noreturn]] static void RefuseMedia(const std::string& message)
{
    printf("%s\n", message.c_str());
    fflush(stdout);
    PutLogMsg("%s\n", message.c_str());
    SetupEndRun(SetupFailureStatus());
}

// Stops the run, before anything is installed, with a message naming the
// piece.
[[noreturn]] static void RefusePiece(const char* format, const std::string& piece)
{
    printf(format, piece.c_str());
    printf("\n");
    fflush(stdout);
    PutLogMsg(format, piece.c_str());
    PutLogMsg("\n");
    SetupEndRun(SetupFailureStatus());
}

// The pieces against the checksum file (its bytes already judged).
static void CheckPiecesAgainstSums(const char* workArea, const std::string& text,
                                   const std::string& sumsName, const std::string& sumsText)
{
    std::vector<std::pair<std::string, std::string>> sums;
    int bad = 0;
    if (!ParseChecksumFile(sumsText, sums, &bad))
        RefusePiece(("ERROR: the checksum file %s: line " + std::to_string(bad) +
                     " is not a checksum line").c_str(), sumsName);
    if (flUpperCaseMedia)
        for (auto& entry : sums)
            UpperCaseList(entry.first);

    const std::vector<std::string> pieces = ArchivePieces(text);
    for (const std::string& piece : pieces) {
        const std::pair<std::string, std::string>* want = NULL;
        for (const auto& entry : sums)
            if (entry.first == piece)
                want = &entry;
        if (want == NULL)
            RefusePiece("ERROR: piece %s is not in the checksum file (an extra piece)", piece);
        char hex[SHA256_HEX_SIZE];
        int err = Sha256File((std::string(workArea) + "/" + piece).c_str(), hex);
        if (err == ENOENT)
            RefusePiece("ERROR: piece %s is missing", piece);
        if (err != 0)
            RefusePiece(("ERROR: piece %s cannot be read: " + std::string(strerror(err))).c_str(), piece);
        if (want->second != hex)
            RefusePiece("ERROR: piece %s is damaged or incomplete (its checksum differs)", piece);
    }
    for (const auto& entry : sums) {
        bool listed = false;
        for (const std::string& piece : pieces)
            if (piece == entry.first)
                listed = true;
        if (!listed)
            RefusePiece("ERROR: piece %s is missing from the media list", entry.first);
    }
}

void CheckMediaPieces(const char* workArea)
{
    const std::string text = ReadMediaList(workArea);
    const bool upper = flUpperCaseMedia != 0;
    const std::string sumsName = upper ? SETUP_SUMS_UPPER : SETUP_SUMS;
    const std::string sigName = upper ? SETUP_SIG_UPPER : SETUP_SIG;
    const std::string keyName = upper ? SETUP_SIGNER_UPPER : SETUP_SIGNER;
    const std::string relName = upper ? SETUP_RELEASE_UPPER : SETUP_RELEASE;
    const std::string relSigName = upper ? SETUP_RELEASE_SIG_UPPER : SETUP_RELEASE_SIG;
    bool named = false, sigNamed = false, keyNamed = false, relNamed = false, relSigNamed = false;
    for (const std::string& line : MediaLines(text.c_str()))
        for (const std::string& word : MediaLineWords(line)) {
            named = named || word == sumsName;
            sigNamed = sigNamed || word == sigName;
            keyNamed = keyNamed || word == keyName;
            relNamed = relNamed || word == relName;
            relSigNamed = relSigNamed || word == relSigName;
        }

    // The keys this host trusts decide whether unsigned media may go on;
    // its settings whether media without a release statement may.
    std::vector<SignKey> trusted;
    const std::string keysRefused = LoadTrustedKeys(pTrustedKeysDir, trusted);
    if (!keysRefused.empty())
        RefuseMedia(keysRefused);
    SetupPolicy policy;
    const std::string policyRefused = LoadSetupPolicy(pSetupConfDir, &policy);
    if (!policyRefused.empty())
        RefuseMedia(policyRefused);
    const std::string conf = std::string(pSetupConfDir) + "/" SETUP_CONF_NAME;

    std::string keyPem;
    if (keyNamed && !ReadFileBytes(std::string(workArea) + "/" + keyName, keyPem, 65536, false))
        keyPem.clear();  // judged as a key that is no key

    if (relNamed) {
        // The release statement covers every file of the media: the
        // signature is judged on it, and everything else against it.
        MediaSignature rel;
        rel.What = "the release statement";
        rel.SigWanted = relSigName;
        rel.SumsName = relName;
        if (!ReadFileBytes(std::string(workArea) + "/" + relName, rel.Sums, 65536, false))
            RefusePiece("ERROR: the release statement %s cannot be read", relName);
        if (relSigNamed) {
            rel.SigName = relSigName;
            if (!ReadFileBytes(std::string(workArea) + "/" + relSigName, rel.Sig, 4096, false))
                RefuseMedia("ERROR: bad signature: the signature " + relSigName + " cannot be read");
        }
        if (keyNamed) {
            rel.KeyName = keyName;
            rel.KeyPem = keyPem;
        }
        std::string verdict, signer;
        const int v = JudgeMediaSignature(trusted, pTrustedKeysDir, rel, &verdict, &signer);
        if (v == SIG_REFUSED)
            RefuseMedia(verdict);
        if (v == SIG_UNSIGNED && policy.RequireRelease)
            RefuseMedia("ERROR: no signature: the release statement " + relName + " is not signed, and " +
                        conf + " asks for signed release statements");
        PutLogMsg("%s\n", verdict.c_str());
        CheckReleaseStatement(workArea, text, rel.Sums, signer, v != SIG_UNSIGNED);
        if (!named)
            return;  // the pieces are in the statement, checked there
        std::string sumsText;
        if (!ReadFileBytes(std::string(workArea) + "/" + sumsName, sumsText, kListLimit, false))
            RefusePiece("ERROR: the checksum file %s cannot be read", sumsName);
        CheckPiecesAgainstSums(workArea, text, sumsName, sumsText);
        return;
    }

    const std::string noStatement = "ERROR: no release statement: the media list names no release statement " +
                                    relName + ", and " + conf + " asks for one";
    if (!named) {
        if (sigNamed)
            RefuseMedia("ERROR: bad signature: the media list names the signature " + sigName +
                        " but no checksum file " + sumsName);
        MediaSignature none;
        none.SumsName = sumsName;
        std::string verdict;
        if (JudgeMediaSignature(trusted, pTrustedKeysDir, none, &verdict) == SIG_REFUSED)
            RefuseMedia(verdict);
        if (policy.RequireRelease)
            RefuseMedia(noStatement);
        PutLogMsg("WARNING: the media list names no checksum file %s; the pieces are not checked\n",
                  sumsName.c_str());
        PutLogMsg("%s\n", verdict.c_str());
        NoteMediaWithoutStatement("", false);
        return;
    }
    std::string sumsText;
    if (!ReadFileBytes(std::string(workArea) + "/" + sumsName, sumsText, kListLimit, false))
        RefusePiece("ERROR: the checksum file %s cannot be read", sumsName);

    // The signature is judged on the very bytes whose checksums are used.
    MediaSignature media;
    media.SumsName = sumsName;
    media.Sums = sumsText;
    if (sigNamed) {
        media.SigName = sigName;
        if (!ReadFileBytes(std::string(workArea) + "/" + sigName, media.Sig, 4096, false))
            RefuseMedia("ERROR: bad signature: the signature " + sigName + " cannot be read");
    }
    if (keyNamed) {
        media.KeyName = keyName;
        media.KeyPem = keyPem;
    }
    std::string verdict, signer;
    const int v = JudgeMediaSignature(trusted, pTrustedKeysDir, media, &verdict, &signer);
    if (v == SIG_REFUSED)
        RefuseMedia(verdict);
    if (policy.RequireRelease)
        RefuseMedia(noStatement);
    PutLogMsg("%s\n", verdict.c_str());
    if (v != SIG_UNSIGNED)
        SetupSay("WARNING: the media carry no release statement %s: only the checksum file is signed, "
                 "the media list, the size files and setup are not\n", relName.c_str());
    NoteMediaWithoutStatement(signer, v != SIG_UNSIGNED);
    CheckPiecesAgainstSums(workArea, text, sumsName, sumsText);
}

void PrepareMedia(const char* workArea)
{
    // Outside text first: the media list's words go into command lines, so
    // a list that holds a word the shell would interpret is refused before
    // the work area or anything else is touched.  A missing list is reported
    // below, after the work area has been made afresh.
    std::string text;
    if (ReadFileBytes(std::string(pPathToSetup) + "/disks", text, kListLimit, true) ||
        ReadFileBytes(std::string(pPathToSetup) + "/DISKS", text, kListLimit, true))
        CheckMediaListText(ReadMediaList(pPathToSetup));

    MakeWorkArea(workArea);
    CopyMediaFiles(workArea);
    CheckMediaPieces(workArea);
    // The media's release against the installation's: before anything is
    // unpacked or changed.
    CheckInstalledRelease();
}

int installFromSite(const char* workArea)
{
    PrepareMedia(workArea);
    UnpackMedia();
    Install();
    return 0;
}

void genZFile()
{
    if (chdir(pKavelInstallDir) != 0)
        SysError("can't change to %s", pKavelInstallDir);
    // The whole list, however many pieces it names; tabs are not separators
    // here and the first "end_of_list" ends it.
    const std::vector<std::string> pieces = ArchivePieces(ReadMediaList(pKavelInstallDir));
    // The archive is made new: nothing that stood at its name beforehand is
    // appended to.
    const std::string archive = std::string(pKavelInstallDir) + "/" SETUP_ARCHIVE ".tar.Z";
    int fd = open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetupSay("ERROR: the archive %s cannot be made new in the work area: %s; refused\n", archive.c_str(),
                 strerror(errno));
        SetupEndRun(SetupFailureStatus());
    }
    close(fd);
    for (const std::string& piece : pieces) {
        if (!FindFile(pKavelInstallDir, piece.c_str()))
            continue;  // a missing piece is skipped
        RequireShellSafeText("media list word", piece.c_str(), SetupFailureStatus());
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

// The application directory that the old-daemon question is about: the
// existing installation before a relocation has moved it, else the one of
// this run.
static std::string OldDaemonDir()
{
    if (pCurrentInstallDir != NULL && GetFileType(pAppDir) == 0)
        return std::string(pCurrentInstallDir) + "/" SETUP_MAKER "/" SETUP_PRODUCT;
    return pAppDir;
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

    // Asked once, before the first change (the run asks before it moves an
    // installation; the installation proper then finds it answered).
    static bool answered = false;
    const std::string app = OldDaemonDir();
    if (!answered && (FindFile(app.c_str(), "TolvinD") || FindFile(app.c_str(), "TolvinDStop"))) {
        printf(nlsSetupStrCvt(62), SETUP_MAKER, SETUP_MAKER, SETUP_MAKER, SETUP_PRODUCT);
        for (;;) {
            printf("%s", nlsSetupStrCvt(63));
            if (!ReadAnswer()) {
                // End of input: nobody can answer.  Not a "no" of the
                // user's: the run is refused.
                printf("\n");
                SetupNoAnswer("the question \"Do You want to continue with the installation?\"");
                SetupEndRun(SetupFailureStatus());
            }
            char* word = GetToken(LineBuf, " \t\r\n");
            int answer = word ? FindToken(word, SETUP_ANSWERS) : 0;
            if (answer == 1 || answer == 2)  // y, yes
                break;
            if (answer == 3 || answer == 4)  // n, no: the user's choice to stop
                SetupEndRun(SETUP_EXIT_OK);
        }
    }
    answered = true;
    return 1;
}

// ---------------------------------------------------------------------------
// The archive's members.  The archive is data of the media: before tar
// unpacks it, its listing is read from the tar headers and a member is
// refused, by its name, when its name is absolute or holds "..", when it
// lies below a symbolic link member (tar would write through the link),
// when it is a hard link to a name outside the package directory, or when
// it is a device or FIFO.  After unpacking, the tree is looked at again
// with lstat (no device, FIFO or socket, no hard link to a file outside
// it), and every member is made root's, without set-user-id and set-group-id
// bits and without write permission for group and others: the package list
// gives modes and owners where it wants others, and the installer makes its
// own set-user-id programs itself.

// The components of a path or member name, without empty ones and ".".
std::vector<std::string> NameParts(const std::string& name)
{
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= name.size()) {
        size_t end = name.find('/', at);
        if (end == std::string::npos)
            end = name.size();
        const std::string part = name.substr(at, end - at);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        at = end + 1;
    }
    return parts;
}

namespace {

// Space that unpacking leaves free on the work area's file system, so that
// a refusal still has room for the log and the clean-up.
const unsigned long long kSpaceReserve = 64u << 10;

// Bytes free for this run on the file system of the path (0 when it cannot
// be measured: then nothing limits).
unsigned long long FreeBytes(const char* path, bool* known)
{
    struct statvfs vs;
    *known = statvfs(path, &vs) == 0;
    if (!*known)
        return 0;
    return (unsigned long long)vs.f_bavail * (unsigned long long)vs.f_frsize;
}

[[noreturn]] void RefuseSpace(const char* what, unsigned long long need, unsigned long long avail)
{
    SetupSay("ERROR: there isn't enough space in %s to unpack the archive: %s %llu bytes, and %llu "
             "bytes are free; refused\n",
             pKavelInstallDir, what, need, avail);
    SetupEndRun(SetupFailureStatus());
}

struct TarMember {
    std::string name, link;
    char type;
    unsigned long long size;  // bytes the member's data takes on the disk
};

// A number field of a tar header: octal digits, or base-256 (GNU) when
// the first byte has its high bit set.
bool TarNumber(const unsigned char* f, size_t n, unsigned long long& out)
{
    out = 0;
    if (f[0] & 0x80) {
        for (size_t i = 1; i < n; i++) {
            if (out >> 55)
                return false;
            out = out << 8 | f[i];
        }
        return (f[0] & 0x7f) == 0;
    }
    size_t i = 0;
    while (i < n && (f[i] == ' ' || f[i] == '\0'))
        i++;
    for (; i < n && f[i] >= '0' && f[i] <= '7'; i++) {
        if (out >> 60)
            return false;
        out = out * 8 + (unsigned long long)(f[i] - '0');
    }
    for (; i < n; i++)
        if (f[i] != ' ' && f[i] != '\0')
            return false;
    return true;
}

std::string TarField(const unsigned char* f, size_t n)
{
    size_t len = 0;
    while (len < n && f[len] != '\0')
        len++;
    return std::string((const char*)f, len);
}

bool ReadFull(int fd, unsigned char* buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += (size_t)r;
    }
    return true;
}

// The records "<length> <key>=<value>\n" of a pax header, in order.  0
// when the data are not such records.
bool PaxRecords(const std::string& data, std::vector<std::pair<std::string, std::string>>& records)
{
    records.clear();
    size_t at = 0;
    while (at < data.size()) {
        size_t sp = data.find(' ', at);
        if (sp == std::string::npos || sp == at || sp - at > 20)
            return false;
        unsigned long long len = 0;
        for (size_t i = at; i < sp; i++) {
            if (data[i] < '0' || data[i] > '9')
                return false;
            len = len * 10 + (unsigned long long)(data[i] - '0');
        }
        if (len < sp - at + 3 || len > data.size() - at || data[at + len - 1] != '\n')
            return false;
        const std::string rec = data.substr(sp + 1, at + len - sp - 2);
        const size_t eq = rec.find('=');
        if (eq == std::string::npos || eq == 0)
            return false;
        records.emplace_back(rec.substr(0, eq), rec.substr(eq + 1));
        at += len;
    }
    return true;
}

// The members of a tar file, in the order tar takes them, with the header
// kinds GNU tar writes: ustar and old-GNU headers, GNU long names ('L') and
// long link names ('K'), pax local ('x') and global ('g') headers, old-GNU
// sparse members ('S') with their extension blocks, volume labels ('V').
// The name checked is the one tar uses: a pax path or linkpath (or the
// name of a pax sparse file) overrides a long name, which overrides the
// ustar name.  0, or a text saying why it cannot be read in step with tar;
// such an archive is refused.
const char* ReadTarListing(const std::string& path, std::vector<TarMember>& members)
{
    members.clear();
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return strerror(errno);
    unsigned char h[512];
    std::string longName, longLink;
    bool haveLongName = false, haveLongLink = false;
    std::vector<std::pair<std::string, std::string>> pax;
    const char* fault = NULL;
    for (;;) {
        if (!ReadFull(fd, h, sizeof h))
            break;  // the end of the file: tar stops there too
        bool zero = true;
        for (unsigned char c : h)
            zero = zero && c == 0;
        if (zero)
            break;
        // The checksum, as unsigned bytes or (old tars) as signed ones.
        long long sum = 0, ssum = 0;
        for (size_t i = 0; i < sizeof h; i++) {
            sum += (i >= 148 && i < 156) ? ' ' : h[i];
            ssum += (i >= 148 && i < 156) ? ' ' : (signed char)h[i];
        }
        unsigned long long want = 0, size = 0;
        if (!TarNumber(h + 148, 8, want) || (want != (unsigned long long)sum && (long long)want != ssum) ||
            !TarNumber(h + 124, 12, size)) {
            fault = "a member header is damaged";
            break;
        }
        const char type = (char)h[156];
        if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
            if (size > (1u << 20)) {
                fault = "a member header is too long";
                break;
            }
            std::vector<unsigned char> data((size + 511) / 512 * 512);
            if (!ReadFull(fd, data.data(), data.size())) {
                fault = "the archive ends inside a member header";
                break;
            }
            std::string text((const char*)data.data(), (size_t)size);
            if (type == 'L') {
                longName = text.substr(0, text.find('\0'));
                haveLongName = true;
            } else if (type == 'K') {
                longLink = text.substr(0, text.find('\0'));
                haveLongLink = true;
            } else {
                std::vector<std::pair<std::string, std::string>> records;
                if (!PaxRecords(text, records)) {
                    fault = "a pax header cannot be read";
                    break;
                }
                if (type == 'g') {
                    // Global records that would name, size or place members
                    // are not taken: they would change every member after.
                    for (const auto& r : records)
                        if (r.first == "path" || r.first == "linkpath" || r.first == "size" ||
                            r.first.compare(0, 11, "GNU.sparse.") == 0) {
                            fault = "a global pax header sets the names or sizes of the members";
                            break;
                        }
                    if (fault)
                        break;
                } else {
                    pax.insert(pax.end(), records.begin(), records.end());
                }
            }
            continue;
        }
        TarMember m;
        m.type = type;
        m.name = TarField(h, 100);
        if (memcmp(h + 257, "ustar\0", 6) == 0 && h[345] != '\0')
            m.name = TarField(h + 345, 155) + "/" + m.name;
        m.link = TarField(h + 157, 100);
        if (haveLongName)
            m.name = longName;
        if (haveLongLink)
            m.link = longLink;
        std::string sparseName;
        for (const auto& r : pax) {
            if (r.first == "path")
                m.name = r.second;
            else if (r.first == "linkpath")
                m.link = r.second;
            else if (r.first == "size") {
                char* end = NULL;
                errno = 0;
                const unsigned long long v = strtoull(r.second.c_str(), &end, 10);
                if (r.second.empty() || *end != '\0' || errno != 0 || r.second[0] == '-') {
                    fault = "a pax header gives a size that cannot be read";
                    break;
                }
                size = v;
            } else if (r.first == "GNU.sparse.name") {
                sparseName = r.second;
            }
        }
        if (fault)
            break;
        if (!sparseName.empty())
            m.name = sparseName;
        haveLongName = haveLongLink = false;
        longName.clear();
        longLink.clear();
        pax.clear();
        // Old-GNU sparse members: extension blocks of the sparse map follow
        // the header while its "is extended" byte is set.
        if (type == 'S') {
            bool extended = h[482] != 0;
            while (extended) {
                unsigned char ext[512];
                if (!ReadFull(fd, ext, sizeof ext)) {
                    fault = "the archive ends inside a sparse member's map";
                    break;
                }
                extended = ext[504] != 0;
            }
            if (fault)
                break;
        }
        // Kinds without data must say so: tar would read their data as the
        // next headers, and so would this listing only by chance.
        if (size != 0 && strchr("123456", type) != NULL && type != '\0') {
            fault = "a link, directory or device member claims data";
            break;
        }
        m.size = (type == '0' || type == '\0' || type == '7' || type == 'S') ? size : 0;
        if (type != 'V')
            members.push_back(m);
        const unsigned long long padded = (size + 511) / 512 * 512;
        if (padded != 0 && lseek(fd, (off_t)padded, SEEK_CUR) < 0) {
            fault = strerror(errno);
            break;
        }
    }
    close(fd);
    return fault;
}

std::string JoinParts(const std::vector<std::string>& parts, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count && i < parts.size(); i++)
        out += (i ? "/" : "") + parts[i];
    return out;
}

bool HasDotDotPart(const std::vector<std::string>& parts)
{
    for (const std::string& p : parts)
        if (p == "..")
            return true;
    return false;
}

// A name as shown in a message: control characters as "?".
std::string Shown(std::string name)
{
    for (char& c : name)
        if ((unsigned char)c < 0x20 || c == 0x7f)
            c = '?';
    return name;
}

[[noreturn]] void RefuseMember(const std::string& name, const std::string& why)
{
    printf("ERROR: archive member %s %s; refused\n", Shown(name).c_str(), why.c_str());
    fflush(stdout);
    PutLogMsg("ERROR: archive member %s %s; refused\n", Shown(name).c_str(), why.c_str());
    RemoveWorkArea(pKavelInstallDir);
    exit(SetupFailureStatus());
}

// Why a member of the listing may not be unpacked, else "".
std::string MemberFault(const TarMember& m, const std::set<std::string>& links)
{
    const std::vector<std::string> parts = NameParts(m.name);
    if (!m.name.empty() && m.name[0] == '/')
        return "has an absolute name";
    if (HasDotDotPart(parts))
        return "has a \"..\" component in its name";
    for (size_t n = 1; n < parts.size(); n++)
        if (links.count(JoinParts(parts, n)))
            return "lies below the symbolic link member " + Shown(JoinParts(parts, n));
    switch (m.type) {
    case '0': case '\0': case '7': case 'S': case '2': case '5': case 'D':
        return "";
    case '1': {
        const std::vector<std::string> to = NameParts(m.link);
        if ((!m.link.empty() && m.link[0] == '/') || HasDotDotPart(to) || to.size() < 2 ||
            to[0] != SETUP_PACKAGE)
            return "is a hard link to a name outside the package (" + Shown(m.link) + ")";
        for (size_t n = 1; n < to.size(); n++)
            if (links.count(JoinParts(to, n)))
                return "is a hard link through the symbolic link member " + Shown(JoinParts(to, n));
        return "";
    }
    case '3': case '4':
        return "is a device";
    case '6':
        return "is a FIFO";
    default:
        return std::string("is of a kind that is not installed (type '") + Shown(std::string(1, m.type)) +
               "')";
    }
}

void CheckArchiveListing(const std::string& tarFile)
{
    struct stat st;
    if (lstat(tarFile.c_str(), &st) != 0)
        return;  // nothing to unpack: tar reports it
    std::vector<TarMember> members;
    if (const char* why = ReadTarListing(tarFile, members)) {
        printf("ERROR: the archive %s cannot be read: %s; refused\n", tarFile.c_str(), why);
        fflush(stdout);
        PutLogMsg("ERROR: the archive %s cannot be read: %s; refused\n", tarFile.c_str(), why);
        RemoveWorkArea(pKavelInstallDir);
        exit(SetupFailureStatus());
    }
    std::set<std::string> links;
    unsigned long long need = 0;
    for (const TarMember& m : members) {
        const std::string why = MemberFault(m, links);
        if (!why.empty())
            RefuseMember(m.name, why);
        const std::string name = JoinParts(NameParts(m.name), (size_t)-1);
        // A hard link to a symbolic link member is a symbolic link too.
        const bool isLink = m.type == '2' ||
                            (m.type == '1' && links.count(JoinParts(NameParts(m.link), (size_t)-1)) != 0);
        // The package list is read by its name: a link there would make
        // some file of the machine the list.
        if (name == SETUP_PACKAGE "/pkg.list" && isLink)
            RefuseMember(m.name, "is a symbolic link; setup reads only plain files of the work area");
        if (isLink)
            links.insert(name);
        else
            links.erase(name);  // a later member of that name takes its place
        need += (m.size + 4095) / 4096 * 4096;
    }
    // The unpacked tree must fit beside the tar file: tar writes what the
    // headers say, so a bomb is refused here, before the file system fills.
    bool known = false;
    const unsigned long long avail = FreeBytes(pKavelInstallDir, &known);
    if (known && need + kSpaceReserve > avail)
        RefuseSpace("it unpacks to", need, avail);
}

// The unpacked tree, walked by descriptors without following links
// (SetupWalkTree): first looked at whole, then made root's.
void SettleUnpackedTree(const std::string& pkgDir)
{
    struct stat st;
    if (lstat(pkgDir.c_str(), &st) != 0)
        return;  // no package: the list cannot be opened, reported there
    if (!S_ISDIR(st.st_mode))
        RefuseMember(SETUP_PACKAGE, "is not a directory");
    const int work = open(pKavelInstallDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (work < 0)
        RefuseMember(SETUP_PACKAGE, "cannot be looked at");
    std::string refused, why, failed;
    std::map<std::pair<dev_t, ino_t>, std::pair<nlink_t, unsigned>> linked;  // nlink, names seen
    std::map<std::pair<dev_t, ino_t>, std::string> linkedName;
    int rc = SetupWalkTree(work, SETUP_PACKAGE, SETUP_PACKAGE, [&](const SetupWalkItem& it) {
        const struct stat& s = it.st;
        if (S_ISCHR(s.st_mode) || S_ISBLK(s.st_mode))
            why = "is a device";
        else if (S_ISFIFO(s.st_mode) || S_ISSOCK(s.st_mode))
            why = S_ISFIFO(s.st_mode) ? "is a FIFO" : "is a socket";
        if (!why.empty()) {
            refused = it.rel;
            return EINVAL;
        }
        if (S_ISREG(s.st_mode) && s.st_nlink > 1) {
            auto& seen = linked[{s.st_dev, s.st_ino}];
            seen.first = s.st_nlink;
            seen.second++;
            linkedName[{s.st_dev, s.st_ino}] = it.rel;
        }
        return 0;
    }, failed);
    if (rc != 0) {
        close(work);
        RefuseMember(refused.empty() ? failed : refused, why.empty() ? "cannot be looked at" : why);
    }
    for (const auto& entry : linked)
        if (entry.second.second < entry.second.first) {
            close(work);
            RefuseMember(linkedName[entry.first], "is a hard link to a name outside the package");
        }
    rc = SetupWalkTree(work, SETUP_PACKAGE, SETUP_PACKAGE, [&](const SetupWalkItem& it) {
        const struct stat& s = it.st;
        if (geteuid() == 0 && (s.st_uid != 0 || s.st_gid != 0))
            if (const int err = SetupChownItem(it, 0, 0)) {
                why = std::string("cannot be given to root: ") + strerror(err);
                return err;
            }
        if (S_ISLNK(s.st_mode))
            return 0;
        const mode_t mode = s.st_mode & 07777 & ~(mode_t)(S_ISUID | S_ISGID | S_IWGRP | S_IWOTH);
        if (mode != (s.st_mode & 07777))
            if (const int err = SetupChmodItem(it, mode)) {
                why = std::string("cannot be given its mode: ") + strerror(err);
                return err;
            }
        return 0;
    }, failed);
    close(work);
    if (rc != 0)
        RefuseMember(std::string(pKavelInstallDir) + "/" + failed, why.empty() ? strerror(rc) : why);
}

}  // namespace

namespace {

// Runs the decompressor (its arguments, NULL-ended) with its output written
// into the tar file, made new, and counted: beyond `limit` bytes the
// decompressor is stopped and *overflow set.  Its messages go to the fixed
// log when that is a file of this run's.  The exit status (127: it could
// not be started, -1: it was stopped or killed).
int Decompress(const char* const* argv, const std::string& tarPath, unsigned long long limit, bool* overflow,
               unsigned long long* written)
{
    *overflow = false;
    *written = 0;
    int out = open(tarPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        SetupSay("ERROR: the tar file %s cannot be made new in the work area: %s; refused\n", tarPath.c_str(),
                 strerror(errno));
        SetupEndRun(SetupFailureStatus());
    }
    int errFd = !flSetupPlan && LogFileReady(SETUP_DECOMPRESS_LOG) ? OpenLogFile(SETUP_DECOMPRESS_LOG, 0) : -1;
    if (errFd < 0)
        errFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        SysError("can't make a pipe for %s", argv[0]);
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0)
        SysError("can't start %s", argv[0]);
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(p[1], 1) < 0 || (errFd >= 0 && dup2(errFd, 2) < 0))
            _exit(127);
        execv(argv[0], (char* const*)argv);
        _exit(127);
    }
    close(p[1]);
    if (errFd >= 0)
        close(errFd);
    static char buf[1 << 16];
    for (;;) {
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (*written + (unsigned long long)n > limit) {
            *overflow = true;
            kill(pid, SIGKILL);
            break;
        }
        for (ssize_t at = 0; at < n;) {
            ssize_t w = write(out, buf + at, (size_t)(n - at));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                int err = errno;
                kill(pid, SIGKILL);
                waitpid(pid, NULL, 0);
                close(p[0]);
                close(out);
                unlink(tarPath.c_str());
                if (err == ENOSPC)
                    RefuseSpace("it unpacks to more than", *written, 0);
                SetupSay("ERROR: the tar file %s cannot be written: %s\n", tarPath.c_str(), strerror(err));
                SetupEndRun(SetupFailureStatus());
            }
            at += w;
        }
        *written += (unsigned long long)n;
    }
    close(p[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A Ctrl-C (the terminal's whole process group) or a signal to the run
    // while the decompressor worked ends the run here, not as a damaged
    // archive and not after a second decompressor.
    if (!*overflow && WIFSIGNALED(status) && WTERMSIG(status) == SIGINT && !SetupInterrupted())
        raise(SIGINT);
    if (SetupInterrupted()) {
        close(out);
        unlink(tarPath.c_str());
        SetupSafePoint();
    }
    if (close(out) != 0 && !*overflow) {
        SetupSay("ERROR: the tar file %s cannot be written: %s\n", tarPath.c_str(), strerror(errno));
        SetupEndRun(SetupFailureStatus());
    }
    if (*overflow)
        unlink(tarPath.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Decompresses the joined archive into the tar file: compress format
// first, gzip when that fails.  The decompressor's status is judged: an
// archive that neither can decompress, or that holds data after its
// compressed stream, is refused; so is one that would not fit into the
// work area, stopped before the file system fills.
void DecompressArchive()
{
    const std::string zPath = std::string(pKavelInstallDir) + "/" SETUP_ARCHIVE ".tar.Z";
    const std::string tarPath = std::string(pKavelInstallDir) + "/" SETUP_ARCHIVE ".tar";
    bool known = false;
    const unsigned long long avail = FreeBytes(pKavelInstallDir, &known);
    const unsigned long long limit =
        !known ? ~0ull : avail > kSpaceReserve ? avail - kSpaceReserve : 0;
    bool overflow = false;
    unsigned long long written = 0;
    const char* const unc[] = {SETUP_UNCOMPRESS, "-c", zPath.c_str(), NULL};
    int rcU = access(SETUP_UNCOMPRESS, X_OK) == 0 ? Decompress(unc, tarPath, limit, &overflow, &written) : 127;
    if (overflow)
        RefuseSpace("it unpacks to more than", written, avail);
    if (rcU != 0) {
        unlink(tarPath.c_str());
        const char* const gz[] = {SETUP_GZIP, "-dc", zPath.c_str(), NULL};
        int rcG = Decompress(gz, tarPath, limit, &overflow, &written);
        if (overflow)
            RefuseSpace("it unpacks to more than", written, avail);
        if (rcG == 2) {
            SetupSay("ERROR: the archive %s holds data after its compressed stream; refused\n", zPath.c_str());
            SetupEndRun(SetupFailureStatus());
        }
        if (rcG != 0) {
            SetupSay("ERROR: the archive %s cannot be decompressed (%s: status %d, %s: status %d); refused\n",
                     zPath.c_str(), SETUP_UNCOMPRESS, rcU, SETUP_GZIP, rcG);
            SetupEndRun(SetupFailureStatus());
        }
    }
    unlink(zPath.c_str());  // its space is the unpacked tree's now
}

}  // namespace

void RequireWorkAreaFile(const char* name)
{
    const std::string path = std::string(pKavelInstallDir) + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    std::string why;
    if (fd < 0)
        why = errno == ELOOP ? "is a symbolic link" : errno == ENOENT ? "" : strerror(errno);
    else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        why = "is not a plain file";
    if (fd >= 0)
        close(fd);
    if (!why.empty())
        RefuseMember(name, why + "; setup reads only plain files of the work area");
}

int UnpackMedia()
{
    genZFile();
    DecompressArchive();

    if (chdir(pKavelInstallDir) != 0)
        SysError("can't change to %s", pKavelInstallDir);
    CheckArchiveListing(std::string(pKavelInstallDir) + "/" SETUP_ARCHIVE ".tar");
    SysCmd(34, 2, "%s/%s.tar", pKavelInstallDir, SETUP_ARCHIVE);
    DeleteFile(pKavelInstallDir, SETUP_ARCHIVE ".tar");
    SettleUnpackedTree(std::string(pKavelInstallDir) + "/" SETUP_PACKAGE);
    // The package list is read by its name: it must be the plain file the
    // archive holds, never a link to some file of the machine.
    RequireWorkAreaFile(SETUP_PACKAGE "/pkg.list");

    // The package list is read and checked whole before anything is
    // changed: a refused list ends the run here, the work area removed.
    if (CheckPkgList(SETUP_PACKAGE) != 0) {
        RemoveWorkArea(pKavelInstallDir);
        exit(SetupFailureStatus());
    }
    return 0;
}

int Install()
{
    if (!readyForInstallation())
        SetupEndRun(SetupFailureStatus());  // not root (checked at the start already)
    // Everything up to here happened in the work area (or moved the
    // installation); from here on the machine changes.
    SetupMarkChanged();
    RemoveDanglingInstallLink();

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
        if (SetupEntryType(spool) == 0)
            CreateDirWhole(spool, "775");
        if (SetupEntryType(download) == 0)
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

    SetupNoteWritten(spool, SETUP_NOTE_FILE);
    SetupNoteWritten(std::string(spool) + "/" SETUP_PRODUCT, SETUP_NOTE_FILE);
    SetupNoteWritten(download, SETUP_NOTE_FILE);
    SetupChangeMode(std::string(pTargetInstallDir) + "/" SETUP_MAKER,
                    [] { SysCmd(5, 0, "755 %s/%s", pTargetInstallDir, SETUP_MAKER); });
    for (const char* prog : {"tvrtvzztty", "qsf"}) {
        // chmod follows a link: a program that is one is not made set-user-id.
        struct stat st;
        const std::string path = std::string(pAppDir) + "/" + prog;
        // (A plan knows what its recorded copies made: a plain file or a link.)
        const int type = SetupEntryType(path);
        const bool other = flSetupChangeRecordOnly ? type != 0 && type != 3
                                                   : lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
        if (other) {
            printf("WARNING: %s is not a plain file; not made set-user-id\n", path.c_str());
            fflush(stdout);
            PutLogMsg("WARNING: %s is not a plain file; not made set-user-id\n", path.c_str());
            continue;
        }
        SetupChangeMode(path, [prog] { SysCmd(5, 1, "4755 %s/%s", pAppDir, prog); });
    }
    flInstallComplete = 1;
    // What the installation now holds, and the installer that can judge
    // its later media.
    WriteInstallRecord();
    return 0;
}
