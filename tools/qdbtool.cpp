/*
 * qdbtool - look into and change ".qdb" record files, dump them losslessly
 * and build them (message catalogs among them) from text sources.
 *
 * Files are named by path and may be in the plain layout (no header) or the
 * headed layout ("TQDBAA" header); a file keeps its layout when changed.
 * New files get the headed layout unless -p is given.  A file named "-" is
 * standard input (and, for a change or a build, standard output).  Changes
 * go through the record store: under its writers' lock, written to a new
 * file that replaces the old one by renaming; a file that cannot be read
 * whole is never written back unless -F accepts the loss of its damaged
 * part.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Dbm.h"
#include "MemMgr.h"
#include "utils.h"

#define QDBTOOL_VERSION "4.00.57"

static const char *Usage =
    "usage: qdbtool [-pnrF] [-w SECONDS] command file [arguments]\n"
    "       qdbtool -h | --help | -V | --version\n"
    "\n"
    "commands:\n"
    "  list   FILE                    print the keys, one a line, in file order\n"
    "  get    FILE KEY                print the data of KEY\n"
    "  put    FILE KEY TEXT           store TEXT (with its terminating NUL) under KEY\n"
    "  put    FILE KEY -f DATAFILE    store the bytes of DATAFILE (- : standard input)\n"
    "  delete FILE KEY                remove the record KEY\n"
    "  delete-prefix FILE PREFIX      remove every record whose key begins with PREFIX\n"
    "  count  FILE                    print the number of records\n"
    "  stat   FILE                    print the layout, size, record count and state\n"
    "  dump   FILE                    print every record losslessly as a build source\n"
    "                                 line (see SOURCES); build reads it back\n"
    "  show   FILE                    print every record as \"T K ==>{key.data}\"\n"
    "                                 (unprintable bytes as \".\")\n"
    "  build  FILE [SOURCE...]        make FILE a new file (headed unless -p) holding\n"
    "                                 the records of the sources (- or none: standard\n"
    "                                 input), replacing what FILE held\n"
    "\n"
    "FILE - is standard input; a change or a build then writes the new file to\n"
    "standard output.\n"
    "\n"
    "SOURCES: lines of \"key<TAB>text\"; the record's data is the text followed by\n"
    "a NUL.  Escapes in key and text: \\n \\t \\r \\\\ \\0 and \\xHH (one byte, two hex\n"
    "digits); \\c at the very end of the text: no terminating NUL.  Empty lines and\n"
    "lines beginning with # are skipped; a key given again is left out with a\n"
    "warning (readers answer the first record of a key, so a dump built back\n"
    "answers as the file did).\n"
    "\n"
    "options:\n"
    "  -p   a new file (put on a missing file, build) gets the plain layout\n"
    "  -n   put: store TEXT without a terminating NUL\n"
    "  -r   get: write the data exactly as stored (default: text without its NUL,\n"
    "       followed by a line feed)\n"
    "  -F   change a damaged file anyway: its unreadable tail is dropped and a\n"
    "       wrong record count in its header corrected\n"
    "  -w SECONDS  wait at most SECONDS for another writer's lock (default 10;\n"
    "       0: do not wait)\n"
    "  -h, --help      show this text\n"
    "  -V, --version   show the version\n"
    "\n"
    "exit status: 0 done, 1 usage or data error, 2 missing or unreadable file (or\n"
    "an unknown option), 3 damaged file (reading commands still print what is\n"
    "readable), 4 no such record, 5 the file or standard output could not be\n"
    "written, 6 the file was replaced but its directory could not be synced (the\n"
    "change is made; a crash may still undo it)\n";

enum {
    ST_OK = 0, ST_USAGE = 1, ST_NOFILE = 2, ST_DAMAGED = 3, ST_NOREC = 4, ST_CANT_WRITE = 5,
    ST_UNSYNCED = 6,
    ST_OPTION = 2   /* an unknown option, as every program of the suite */
};


/* What the record store said last (DbmReport), reported by us on one line
   with the file as the user named it. */
static std::string StoreReason, StoreObject;
// An empty HandleFile switches the translation in AsGiven and AsGivenText off; it is empty while
// the store works on a temporary copy.
static std::string ShownFile, HandleFile;   /* as given / as the store names it */

/* The store's name of a file or of its directory, in the user's words. */
static std::string AsGiven(const std::string &object)
{
    if (!HandleFile.empty() && object == HandleFile)
        return ShownFile;
    // For a directory: "sub/a.qdb" is opened as "./sub/a.qdb", so "./sub" is shown as "sub". A
    // shown name without a slash gives ".", one whose only slash comes first gives "/".
    size_t hs = HandleFile.rfind('/'), ss = ShownFile.rfind('/');
    if (hs != std::string::npos && object == HandleFile.substr(0, hs))
        return ss == std::string::npos ? "." : ss == 0 ? "/" : ShownFile.substr(0, ss);
    return object;
}

/* The store's reason, its paths in the user's words. */
static std::string AsGivenText()
{
    std::string r = StoreReason;
    if (!HandleFile.empty() && HandleFile != ShownFile) {
        for (size_t at = r.find(HandleFile); at != std::string::npos;
             at = r.find(HandleFile, at + ShownFile.size()))
            r.replace(at, HandleFile.size(), ShownFile);
    }
    return r;
}

/* A replacement whose directory could not be synced, told when it happened. */
static bool Unsynced = false;

static void StoreSays(int kind, const char *, const char *object, const char *reason)
{
    if (kind == DBM_MSG_WAIT) {
        fprintf(stderr, "qdbtool: %s: %s\n", AsGiven(object).c_str(), reason);
        return;
    }
    if (kind == DBM_MSG_SYNC) {
        fprintf(stderr, "qdbtool: %s: replaced, but the directory could not be synced: %s\n",
                AsGiven(object).c_str(), reason);
        Unsynced = true;
        return;
    }
    StoreReason = reason;
    StoreObject = object;
}

static const char *Prog = "qdbtool";
// Build also uses it for the temporary file of a build to standard output. It is global because
// the exit handler that removes it takes no argument.
static std::string StdinCopy;   /* temporary copy of a file read from standard input */

static int Fail(int status, const std::string &msg)
{
    fprintf(stderr, "%s: %s\n", Prog, msg.c_str());
    return status;
}

/* The cause and the way to the help, on one line. */
static int UsageError(const std::string &cause)
{
    fprintf(stderr, "%s: %s. Try 'qdbtool --help'\n", Prog, cause.c_str());
    return ST_USAGE;
}

/* A change the store refused: its reason with the file it concerns. */
static int WriteFailed(const std::string &shown)
{
    if (StoreReason.empty())
        return Fail(ST_CANT_WRITE, shown + ": cannot be written");
    std::string object = AsGiven(StoreObject), reason = AsGivenText();
    StoreReason.clear();
    return Fail(ST_CANT_WRITE, object + ": " + reason);
}

/* Standard output: every write checked; the first failure's reason kept
   for the end, where the stream's close is checked too. */
static int OutErr = 0;

static void Out(const void *p, size_t n)
{
    if (OutErr || n == 0)
        return;
    errno = 0;
    if (fwrite(p, 1, n, stdout) != n)
        OutErr = errno ? errno : EIO;
}

static void Out(const std::string &s) { Out(s.data(), s.size()); }

/* After output made by others (the store's show): the stream's error flag. */
static void CheckOut(void)
{
    if (!OutErr && ferror(stdout))
        OutErr = errno ? errno : EIO;
}

/* The close of standard output, as GNU tools check it: 0 or the status of
   an output error, told once. */
static int CloseOut(void)
{
    CheckOut();
    errno = 0;
    if (fflush(stdout) != 0 && !OutErr)
        OutErr = errno ? errno : EIO;
    errno = 0;
    if (fclose(stdout) != 0 && !OutErr)
        OutErr = errno ? errno : EIO;
    if (!OutErr)
        return ST_OK;
    return Fail(ST_CANT_WRITE, std::string("standard output: ") + strerror(OutErr));
}

// Runs at exit whichever way main returns. The file goes first because rmdir removes only an empty
// directory; if the file was never written, unlink fails and the directory is still removed.
static void RemoveStdinCopy(void)
{
    if (StdinCopy.empty())
        return;
    unlink(StdinCopy.c_str());
    rmdir(StdinCopy.substr(0, StdinCopy.rfind('/')).c_str());
    StdinCopy.clear();
}

/* The name under which the record store opens the file at path: always a
   path form, never a database name under the tool directory. */
static std::string HandleName(const std::string &path)
{
    // "a.qdb" becomes "./a.qdb", while "../a" and "/x/a.qdb" stay as they are. An absolute path
    // without any dot gets one: "/tmp/list" becomes "/tmp/./list", which names the same file.
    if (path[0] == '/') {
        if (path.find('.') != std::string::npos)
            return path;
        size_t slash = path.rfind('/');
        return path.substr(0, slash + 1) + "./" + path.substr(slash + 1);
    }
    if (path[0] == '.')
        return path;
    return "./" + path;
}

static bool ReadStream(FILE *in, std::string &data)
{
    data.clear();
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        data.append(buf, n);
    return !ferror(in);
}

static bool ReadWholeFile(const std::string &path, std::string &data)
{
    if (path == "-")
        return ReadStream(stdin, data);
    FILE *in = fopen(path.c_str(), "rb");
    if (!in)
        return false;
    bool ok = ReadStream(in, data);
    // fclose may change errno, and callers print the cause of the failed read from it.
    int err = errno;
    fclose(in);
    errno = err;
    return ok;
}

/* A private directory for the copy of a file read from standard input or
   written to standard output: "$TMPDIR/qdbtool.XXXXXX/NAME" (TMPDIR or
   /tmp), removed at the end; its path or "". */
static std::string PrivateCopy(const char *name)
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qdbtool.XXXXXX";
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back(0);
    if (!mkdtemp(t.data()))
        return "";
    return StdinCopy = std::string(t.data()) + "/" + name;
}

/* Copies standard input into a private temporary file, a piece at a time;
   its path or "". */
static std::string CopyStdin(bool wantEmptyAsMissing, bool &missing)
{
    std::string path = PrivateCopy("stdin.qdb");
    if (path.empty())
        return "";
    FILE *out = fopen(path.c_str(), "wb");
    if (!out)
        return "";
    char buf[65536];
    size_t n, total = 0;
    bool ok = true;
    while (ok && (n = fread(buf, 1, sizeof buf, stdin)) > 0) {
        ok = fwrite(buf, 1, n, out) == n;
        total += n;
    }
    int err = errno;
    ok = ok && !ferror(stdin);
    if (fclose(out) != 0)
        ok = false;
    errno = err;
    missing = ok && wantEmptyAsMissing && total == 0;
    return ok ? path : "";
}

/* The file on standard output, a piece at a time. */
static void CopyToStdout(const std::string &path)
{
    FILE *in = fopen(path.c_str(), "rb");
    if (!in) {
        if (!OutErr)
            OutErr = errno;
        return;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        Out(buf, n);
    fclose(in);
}

static int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* The escapes of a source line; *noNul is set by a final \c. */
static std::string Unescape(const std::string &s, bool *noNul)
{
    // Goes from left to right and never looks at its own output, so a doubled backslash followed
    // by "n" gives one backslash and an "n". An unknown escape, or a lone backslash at the end, is
    // copied as it stands.
    std::string out;
    if (noNul)
        *noNul = false;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char e = s[i + 1];
            if (e == 'n' || e == 't' || e == 'r' || e == '\\' || e == '0') {
                out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == '0' ? '\0' : '\\';
                i++;
                continue;
            }
            // "\x41" gives 4 * 16 + 1 = 65, "A". The size test comes first, so a sequence cut
            // short is not read past the end and stays as text.
            if (e == 'x' && i + 3 < s.size() && HexDigit(s[i + 2]) >= 0 && HexDigit(s[i + 3]) >= 0) {
                out += (char)(HexDigit(s[i + 2]) * 16 + HexDigit(s[i + 3]));
                i += 3;
                continue;
            }
            // Recognised only as the last two characters and only for text; a key passes a null
            // noNul, and its \c stays as written.
            if (e == 'c' && noNul && i + 2 == s.size()) {
                *noNul = true;
                i++;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

/* Length of the valid UTF-8 character at p (at most n bytes), 0 when the
   bytes there are not one: overlong forms, surrogates, values above
   U+10FFFF and the C1 control characters (U+0080 to U+009F) count as
   invalid, so that they are escaped. */
static size_t Utf8Length(const unsigned char *p, size_t n)
{
    unsigned c = p[0];
    size_t len;
    unsigned cp;
    // 0xc0 and 0xc1 could only start overlong forms, and bytes above 0xf4 only values beyond
    // U+10FFFF, so they are turned down by the ranges. The masks keep the payload bits of the
    // first byte.
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; i++) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        // Each further byte adds 6 bits: 0xc3 0xa9 gives 3 * 64 + 41 = 233, which is U+00E9,
        // length 2.
        cp = (cp << 6) | (p[i] & 0x3f);
    }
    // Indexed by length: the smallest value that needs so many bytes. 0xe0 0x80 0x80 has length 3
    // but the value 0, below 0x800, and is refused.
    static const unsigned least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp < 0xa0)
        return 0;
    return len;
}

/* A key or data in the escapes of a source line; a key's first character
   is escaped when the line would otherwise be skipped. */
static std::string Escape(const char *p, size_t n, bool isKey)
{
    // The result must come back unchanged through Unescape. That is why every backslash is
    // doubled, and why a carriage return is written as an escape: ReadSources drops a real one at
    // the end of a line.
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)p[i];
        if (c >= 0x80) {
            size_t len = Utf8Length((const unsigned char *)p + i, n - i);
            if (len > 0) {
                out.append(p + i, len);
                i += len - 1;
                continue;
            }
        }
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c == 0)
            out += "\\0";
        else if (c < 0x20 || c >= 0x7f || (isKey && i == 0 && (c == '#' || c == ' '))) {
            // A key starting with "#" would read back as a comment, so it becomes "\x23"; a
            // leading blank becomes "\x20", since a line of nothing but blanks and tabs is
            // skipped.
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += (char)c;
        }
    }
    return out;
}

/* The dump line of one record: key TAB data, the data's final NUL left
   out (build adds it back), or \c when there is none. */
static std::string DumpLine(const char *key, size_t keyLen, const char *data, size_t len)
{
    // The data "hi" with its NUL gives "hi" behind the tab; the two bytes "hi" alone give "hi\c".
    // Only one final NUL is dropped; one before it is written as "\0".
    std::string line = Escape(key, keyLen, true) + "\t";
    if (len > 0 && data[len - 1] == '\0')
        line += Escape(data, len - 1, false);
    else
        line += Escape(data, len, false) + "\\c";
    return line + "\n";
}

/* Says why the image cannot be written back, if it cannot; false then. */
static bool ReportFault(DbTHandle *h, const std::string &path, int &status)
{
    // detail means something different for each fault: an errno value, the offset of the bad
    // record, or the number of records really there.
    long detail;
    switch (DbTFault(h, &detail)) {
    case DBT_FAULT_UNREADABLE:
        // ST_NOFILE makes main stop, whereas after ST_DAMAGED the reading commands go on with what
        // is readable. status is left alone when there is no fault.
        status = Fail(ST_NOFILE, path + ": " + strerror((int)detail));
        return false;
    case DBT_FAULT_DAMAGED:
        fprintf(stderr,
                "%s: %s: damaged: the record at offset %ld does not fit in the file; "
                "it and everything behind it are unreadable\n",
                Prog, path.c_str(), detail);
        status = ST_DAMAGED;
        return false;
    case DBT_FAULT_COUNT:
        fprintf(stderr, "%s: %s: damaged: the header's record count is %ld, the file holds %ld\n",
                Prog, path.c_str(), (long)h->recordCount, detail);
        status = ST_DAMAGED;
        return false;
    default:
        return true;
    }
}

/* Records whose key begins with the prefix. */
static long CountPrefixed(DbTHandle *h, const std::string &prefix)
{
    struct Count {
        const std::string *prefix;
        long n;
    } c = {&prefix, 0};
    DbmTForEachRecord(
        h,
        [](void *ctx, const char *key, const char *, int) {
            Count *c = (Count *)ctx;
            c->n += strncmp(key, c->prefix->c_str(), c->prefix->size()) == 0;
            return 0;
        },
        &c);
    return c.n;
}

/* ---- build --------------------------------------------------------------- */

/* Keys already taken by a build, kept as 64-bit hashes in an open table
   (16 bytes a key): a hash seen before is checked against the records. */
class SeenKeys {
public:
    /* True when the key was added before. */
    bool Seen(DbTHandle *h, const std::string &key)
    {
        uint64_t v = Hash(key);
        if ((count_ + 1) * 2 > slots_.size())
            Grow();
        size_t mask = slots_.size() - 1;
        for (size_t i = (size_t)v & mask;; i = (i + 1) & mask) {
            if (slots_[i] == 0) {
                slots_[i] = v;
                count_++;
                return false;
            }
            if (slots_[i] == v && DbmTGetRecordSize(h, key.c_str()) > 0)
                return true;
        }
    }

private:
    static uint64_t Hash(const std::string &key)
    {
        uint64_t v = 1469598103934665603ull;   /* FNV-1a */
        for (unsigned char c : key)
            v = (v ^ c) * 1099511628211ull;
        return v ? v : 1;
    }
    void Grow()
    {
        std::vector<uint64_t> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
        size_t mask = slots_.size() - 1;
        for (uint64_t v : old) {
            if (!v)
                continue;
            size_t i = (size_t)v & mask;
            while (slots_[i])
                i = (i + 1) & mask;
            slots_[i] = v;
        }
    }
    std::vector<uint64_t> slots_;
    size_t count_ = 0;
};

/* Reads the sources a line at a time and appends each record to the
   handle: nothing of a source is kept beside the image but one line. */
static int ReadSources(const std::vector<std::string> &sources, DbTHandle *h)
{
    SeenKeys seen;
    std::string line;
    for (const std::string &src : sources) {
        const std::string shown = src == "-" ? "standard input" : src;
        FILE *in = src == "-" ? stdin : fopen(src.c_str(), "rb");
        if (!in)
            return Fail(ST_NOFILE, shown + ": " + strerror(errno));
        int lineNo = 0, st = ST_OK;
        char *buf = nullptr;
        size_t cap = 0;
        ssize_t got;
        while (st == ST_OK && (got = getline(&buf, &cap, in)) > 0) {
            line.assign(buf, (size_t)got);   /* NUL bytes and all */
            if (line.back() == '\n')
                line.pop_back();
            lineNo++;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#')
                continue;
            std::string where = shown + ":" + std::to_string(lineNo) + ": ";
            size_t tab = line.find('\t');
            if (tab == std::string::npos) {
                st = Fail(ST_USAGE, where + "no tab between key and text");
                break;
            }
            std::string key = Unescape(line.substr(0, tab), nullptr);
            bool noNul;
            std::string data = Unescape(line.substr(tab + 1), &noNul);
            if (!noNul)
                data.push_back('\0');
            if (key.empty())
                st = Fail(ST_USAGE, where + "empty key");
            else if (key.find('\0') != std::string::npos)
                st = Fail(ST_USAGE, where + "NUL in the key");
            else if (key.size() + 1 > DBT_MAX_KEY)
                st = Fail(ST_USAGE, where + "key too long");
            else if (data.empty())
                st = Fail(ST_USAGE, where + "a record needs at least one byte of data");
            else if (key.size() + 1 + data.size() + 2 > 65535)
                st = Fail(ST_USAGE, where + "text too long");
            else if (seen.Seen(h, key))
                fprintf(stderr, "%s: %skey %s given again; the first text is kept\n", Prog,
                        where.c_str(), key.c_str());
            else if (!DbmTAppendRecord(h, key.c_str(), data.data(), (int)data.size()))
                st = Fail(ST_USAGE, key + ": record too large for this layout");
        }
        int err = errno;
        bool bad = ferror(in);
        free(buf);
        if (in != stdin)
            fclose(in);
        if (st != ST_OK)
            return st;
        if (bad)
            return Fail(ST_NOFILE, shown + ": " + strerror(err));
    }
    return ST_OK;
}

/* Creates the missing directories above path. */
static bool MakeParents(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return true;
    std::string dir = path.substr(0, slash);
    // For "a/b/c.qdb" this makes "a", then "a/b". Starting at 1 skips the slash of an absolute
    // path, and a directory that exists already is no error.
    for (size_t p = 1; p <= dir.size(); p++) {
        if (p == dir.size() || dir[p] == '/') {
            std::string part = dir.substr(0, p);
            if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}

// Filled by main before the command is known, so an option is accepted with every command and has
// an effect only where it is read: noNul for the text of a put, raw for get, force for a change to
// a damaged file.
struct Options {
    bool plain = false;
    bool noNul = false;
    bool raw = false;
    bool force = false;
};

static int Build(std::string out, const std::vector<std::string> &sources, const Options &opt)
{
    std::vector<std::string> from = sources;
    if (from.empty())
        from.push_back("-");
    bool toStdout = out == "-";
    if (toStdout) {
        out = PrivateCopy("stdout.qdb");
        if (out.empty())
            return Fail(ST_CANT_WRITE, std::string("temporary directory: ") + strerror(errno));
    } else if (!MakeParents(out)) {
        return Fail(ST_CANT_WRITE, out + ": cannot create its directory: " + strerror(errno));
    }
    ShownFile = toStdout ? "standard output" : out;
    HandleFile = toStdout ? "" : HandleName(out);
    DbTHandle *h = DbTOpen(HandleName(out).c_str(), DBT_NO_REFRESH | DBT_DEFER_WRITE);
    if (!h)
        return Fail(ST_CANT_WRITE, out + ": out of memory");
    /* A new file: whatever the file held is replaced. */
    DbTClear(h, opt.plain ? DBT_TYPE_PLAIN : DBT_TYPE_HEADED);
    int st = ReadSources(from, h);
    if (st != ST_OK) {
        DbTClose(h);
        return st;
    }
    int ok = DbmTArchiveDb(h);
    DbTClose(h);
    if (!ok)
        return WriteFailed(toStdout ? std::string("standard output") : out);
    if (toStdout)
        CopyToStdout(out);
    return Unsynced ? ST_UNSYNCED : ST_OK;
}

/* ---- the commands on one file -------------------------------------------- */

/* What a command works on: the options, its operands behind the file, the
   open handle, the file as the user named it and as it is read. */
struct Job {
    const Options &opt;
    std::vector<std::string> args;   /* the operands behind the file */
    DbTHandle *h = nullptr;
    std::string shown, path;
    bool intact = true;
    std::string data;                /* put: the record's data */
    bool wrote = false;              /* a change was written */
    Job(const Options &o, std::vector<std::string> a) : opt(o), args(std::move(a)) {}
};

static int CmdList(Job &j)
{
    DbmTForEachRecord(
        j.h,
        [](void *, const char *key, const char *, int) {
            Out(key, strlen(key));
            Out("\n", 1);
            return OutErr;
        },
        nullptr);
    return ST_OK;
}

static int CmdShow(Job &j)
{
    DbmTDump(j.h, stdout);
    CheckOut();
    return ST_OK;
}

static int CmdDump(Job &j)
{
    DbmTForEachRecord(
        j.h,
        [](void *, const char *key, const char *data, int len) {
            Out(DumpLine(key, strlen(key), data, (size_t)len));
            return OutErr;
        },
        nullptr);
    return ST_OK;
}

static long CountRecords(DbTHandle *h)
{
    long n = 0;
    DbTRecordView v;
    for (int k = 0; WalkDbTRecords(h, &v, k); k++)
        n++;
    return n;
}

static int CmdCount(Job &j)
{
    Out(std::to_string(CountRecords(j.h)) + "\n");
    return ST_OK;
}

static int CmdStat(Job &j)
{
    long n = CountRecords(j.h);
    const char *layout = j.h->dbType == DBT_TYPE_HEADED  ? "headed"
                         : j.h->dbType == DBT_TYPE_PLAIN ? "plain"
                                                         : "empty";
    struct stat st;
    long long size = stat(j.path.c_str(), &st) == 0 ? (long long)st.st_size : 0;
    Out("file: " + j.shown + "\nlayout: " + layout + "\nsize: " + std::to_string(size) +
        "\nrecords: " + std::to_string(n) + "\n");
    if (j.h->dbType == DBT_TYPE_HEADED)
        Out("header count: " + std::to_string((long)j.h->recordCount) + "\n");
    Out(std::string("state: ") + (j.intact ? "sound" : "damaged") + "\n");
    return ST_OK;
}

/* The first record of the key, as readers answer, found by a walk (no
   index is built for one lookup). */
struct Found {
    const char *key;
    bool found;
    std::string data;
};

static bool FindFirst(DbTHandle *h, const std::string &key, std::string *data)
{
    Found f = {key.c_str(), false, ""};
    DbmTForEachRecord(
        h,
        [](void *ctx, const char *k, const char *d, int len) {
            Found *f = (Found *)ctx;
            if (strcmp(k, f->key) != 0)
                return 0;
            f->found = true;
            f->data.assign(d, (size_t)len);
            return 1;
        },
        &f);
    if (data)
        data->swap(f.data);
    return f.found;
}

static int CmdGet(Job &j)
{
    std::string data;
    if (!FindFirst(j.h, j.args[0], &data) || data.empty())
        return Fail(ST_NOREC, j.args[0] + ": no such record");
    size_t len = data.size();
    if (!j.opt.raw && data[len - 1] == '\0')
        len--;
    Out(data.data(), len);
    if (!j.opt.raw)
        Out("\n", 1);
    return ST_OK;
}

static int CmdPut(Job &j)
{
    size_t body = j.args[0].size() + 1 + j.data.size() + 2;
    if (body > 65535 || (j.h->dbType == DBT_TYPE_PLAIN && body > DBM_MAX_BODY))
        return Fail(ST_USAGE, "put: record too large for this file");
    if (!DbmTPutRecord(j.h, j.args[0].c_str(), j.data.data(), (int)j.data.size()))
        return WriteFailed(j.shown);
    j.wrote = true;
    return ST_OK;
}

static int CmdDelete(Job &j)
{
    if (!FindFirst(j.h, j.args[0], nullptr))
        return Fail(ST_NOREC, j.args[0] + ": no such record");
    if (!DbmTDeleteRecord(j.h, j.args[0].c_str()))
        return WriteFailed(j.shown);
    j.wrote = true;
    return ST_OK;
}

static int CmdDeletePrefix(Job &j)
{
    if (CountPrefixed(j.h, j.args[0]) == 0)
        return ST_OK;
    StoreReason.clear();
    DbmTDeleteRecords(j.h, j.args[0].c_str());
    /* Written when the file no longer holds any of them. */
    DbTHandle *check = DbTOpen(HandleName(j.path).c_str(), DBT_NO_REFRESH);
    bool done = check && CountPrefixed(check, j.args[0]) == 0;
    DbTClose(check);
    if (!done)
        return WriteFailed(j.shown);
    j.wrote = true;
    return ST_OK;
}

/* The command table: name, operands behind the file (the usage line's
   words), how many, whether it changes the file, and the handler. */
struct Command {
    const char *name;
    const char *operands;
    size_t minArgs, maxArgs;   /* operands behind the file */
    bool writes;
    int (*run)(Job &);
};

static const Command Commands[] = {
    {"list", "", 0, 0, false, CmdList},
    {"get", "KEY", 1, 1, false, CmdGet},
    {"put", "KEY TEXT | KEY -f DATAFILE", 2, 3, true, CmdPut},
    {"delete", "KEY", 1, 1, true, CmdDelete},
    {"delete-prefix", "PREFIX", 1, 1, true, CmdDeletePrefix},
    {"count", "", 0, 0, false, CmdCount},
    {"stat", "", 0, 0, false, CmdStat},
    {"dump", "", 0, 0, false, CmdDump},
    {"show", "", 0, 0, false, CmdShow},
    {"build", "[SOURCE...]", 0, (size_t)-1, true, nullptr},
};

static const Command *FindCommand(const std::string &name)
{
    for (const Command &c : Commands)
        if (name == c.name)
            return &c;
    return nullptr;
}

/* The operands of a put: its data, read before anything is opened. */
static int PutData(Job &j, const std::string &file)
{
    const std::vector<std::string> &a = j.args;
    if (a.size() == 2 && a[1] == "-f")
        return UsageError("put: -f: missing operand (the data file)");
    if (a.size() == 3 && a[1] != "-f")
        return UsageError("put: too many operands");
    if (a[0].empty())
        return UsageError("put: a record needs a key");
    if (a.size() == 3) {
        if (a[2] == "-" && file == "-")
            return UsageError("put: standard input cannot hold both the file and the data");
        if (!ReadWholeFile(a[2], j.data))
            return Fail(ST_NOFILE, (a[2] == "-" ? "standard input" : a[2]) + ": " + strerror(errno));
    } else {
        j.data = a[1];
        if (!j.opt.noNul)
            j.data.push_back('\0');
    }
    if (j.data.empty())
        return UsageError("put: a record needs at least one byte of data");
    if (a[0].size() + 1 > DBT_MAX_KEY)
        return Fail(ST_USAGE, "put: key too long");
    return ST_OK;
}

/* Opens the file for the command and runs it. */
static int RunOnFile(const Command &c, std::string path, Job &j)
{
    bool fromStdin = path == "-";
    j.shown = fromStdin ? "standard input" : path;
    bool missing = false;
    bool isPut = c.run == CmdPut;
    if (fromStdin) {
        path = CopyStdin(isPut, missing);
        if (path.empty())
            return Fail(ST_NOFILE, std::string("standard input: ") + strerror(errno));
    } else {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            if (errno != ENOENT)
                return Fail(ST_NOFILE, path + ": " + strerror(errno));
            missing = true;
        } else if (!S_ISREG(st.st_mode)) {
            return Fail(ST_NOFILE, path + ": not a regular file");
        }
    }
    if (missing && !isPut)
        return Fail(ST_NOFILE, j.shown + ": no such file");
    j.path = path;

    /* Reading commands look at the file as it is; changes go through a
       handle that takes the writers' lock and reloads before it changes. */
    ShownFile = j.shown;
    HandleFile = fromStdin ? "" : HandleName(path);
    j.h = DbTOpen(HandleName(path).c_str(), c.writes ? 0 : DBT_NO_REFRESH);
    if (!j.h)
        return Fail(ST_NOFILE, j.shown + ": out of memory");
    if (missing && j.opt.plain)
        DbTSetDbType(j.h, DBT_TYPE_PLAIN);
    int faultStatus = ST_OK;
    j.intact = ReportFault(j.h, j.shown, faultStatus);
    int status = ST_OK;
    if (!j.intact && faultStatus == ST_NOFILE) {
        status = faultStatus;
    } else if (!j.intact && c.writes && !j.opt.force) {
        status = Fail(ST_DAMAGED, j.shown + ": not changed (give -F to drop the damaged part)");
    } else {
        if (!j.intact && c.writes)
            DbTRepair(j.h);
        status = c.run(j);
    }
    DbTClose(j.h);
    j.h = nullptr;
    if (j.wrote && fromStdin)
        CopyToStdout(path);
    if (status == ST_OK && Unsynced)
        status = ST_UNSYNCED;
    if (status == ST_OK && !j.intact && !c.writes)
        status = faultStatus;
    return status;
}

/* The options in front of the command; the index of the command, or -1
   with *status set (help, version, a usage error). */
static int ParseOptions(int argc, char **argv, Options &opt, int *status)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
        std::string a = argv[i];
        if (a == "--")
            return i + 1;
        if (a == "-h" || a == "--help") {
            Out(Usage, strlen(Usage));
            *status = ST_OK;
            return -1;
        }
        if (a == "-V" || a == "--version") {
            Out(std::string("qdbtool ") + QDBTOOL_VERSION + "\n");
            *status = ST_OK;
            return -1;
        }
        if (a[1] == '-') {
            fprintf(stderr, "%s: unknown option '%s'\nTry '%s --help' for more information.\n", Prog,
                    a.c_str(), Prog);
            *status = ST_OPTION;
            return -1;
        }
        bool tookArg = false;
        for (size_t k = 1; k < a.size() && !tookArg; k++) {
            switch (a[k]) {
            case 'w': {
                std::string v = k + 1 < a.size() ? a.substr(k + 1) : (i + 1 < argc ? argv[++i] : "");
                char *end = nullptr;
                errno = 0;
                double secs = v.empty() ? -1 : strtod(v.c_str(), &end);
                if (v.empty() || errno || *end || !(secs >= 0) || secs > 86400) {
                    *status = UsageError("-w: give the longest wait in seconds (0 to 86400)" +
                                         std::string(v.empty() ? "" : ", not '" + v + "'"));
                    return -1;
                }
                DbmLockTimeout = secs;
                tookArg = true;
                break;
            }
            case 'p': opt.plain = true; break;
            case 'n': opt.noNul = true; break;
            case 'r': opt.raw = true; break;
            case 'F': opt.force = true; break;
            default:
                fprintf(stderr, "%s: unknown option '-%c'\nTry '%s --help' for more information.\n",
                        Prog, a[k], Prog);
                *status = ST_OPTION;
                return -1;
            }
        }
    }
    return i;
}

static int Main(int argc, char **argv)
{
    Options opt;
    int status = ST_OK;
    int i = ParseOptions(argc, argv, opt, &status);
    if (i < 0)
        return status;
    std::vector<std::string> args(argv + i, argv + argc);
    if (args.empty())
        return UsageError("no command given");
    const Command *c = FindCommand(args[0]);
    if (!c)
        return UsageError("unknown command " + args[0]);
    if (args.size() < 2)
        return UsageError(args[0] + ": no file given");
    const std::string file = args[1];
    if (file.empty())
        return UsageError(args[0] + ": empty file name");
    Job j(opt, std::vector<std::string>(args.begin() + 2, args.end()));
    if (j.args.size() < c->minArgs || j.args.size() > c->maxArgs)
        return UsageError(args[0] + ": " + (j.args.size() < c->minArgs ? "missing operand" : "too many operands"));
    atexit(RemoveStdinCopy);
    DbmReport = StoreSays;
    if (!c->run)
        return Build(file, j.args, opt);
    if (c->run == CmdPut && (status = PutData(j, file)) != ST_OK)
        return status;
    if (c->run == CmdDeletePrefix && j.args[0].empty())
        return UsageError("delete-prefix: empty prefix");
    return RunOnFile(*c, file, j);
}

int main(int argc, char **argv)
{
    int status = Main(argc, argv);
    int out = CloseOut();
    return status == ST_OK || status == ST_UNSYNCED ? (out != ST_OK ? out : status) : status;
}
