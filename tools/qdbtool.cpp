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
    "usage: qdbtool [options] command file [arguments]\n"
    "       qdbtool --help | --version\n"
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
    "lines beginning with # are skipped; a key given again keeps its first place and\n"
    "takes the later text.\n"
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
    "  --version       show the version\n"
    "\n"
    "exit status: 0 done, 1 usage or data error, 2 missing or unreadable file,\n"
    "3 damaged file (reading commands still print what is readable), 4 no such\n"
    "record, 5 the file could not be written\n";

enum { ST_OK = 0, ST_USAGE = 1, ST_NOFILE = 2, ST_DAMAGED = 3, ST_NOREC = 4, ST_CANT_WRITE = 5 };

struct Options {
    bool plain = false;
    bool noNul = false;
    bool raw = false;
    bool force = false;
};

/* What the record store said last (DbmReport), reported by us on one line
   with the file as the user named it. */
static std::string StoreReason, StoreObject;
static std::string ShownFile, HandleFile;   /* as given / as the store names it */

/* The store's name of a file or of its directory, in the user's words. */
static std::string AsGiven(const std::string &object)
{
    if (!HandleFile.empty() && object == HandleFile)
        return ShownFile;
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

static void StoreSays(int kind, const char *, const char *object, const char *reason)
{
    if (kind == DBM_MSG_WAIT) {
        fprintf(stderr, "qdbtool: %s: %s\n", AsGiven(object).c_str(), reason);
        return;
    }
    StoreReason = reason;
    StoreObject = object;
}

static const char *Prog = "qdbtool";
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
    int err = errno;
    fclose(in);
    errno = err;
    return ok;
}

/* Copies standard input into a private temporary file; its path or "". */
static std::string CopyStdin(bool wantEmptyAsMissing, bool &missing)
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qdbtool.XXXXXX";
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back(0);
    if (!mkdtemp(t.data()))
        return "";
    StdinCopy = std::string(t.data()) + "/stdin.qdb";
    std::string data;
    if (!ReadStream(stdin, data))
        return "";
    missing = wantEmptyAsMissing && data.empty();
    if (missing)
        return StdinCopy;
    FILE *out = fopen(StdinCopy.c_str(), "wb");
    if (!out)
        return "";
    bool ok = fwrite(data.data(), 1, data.size(), out) == data.size();
    if (fclose(out) != 0)
        ok = false;
    return ok ? StdinCopy : "";
}

static bool CopyToStdout(const std::string &path)
{
    std::string data;
    if (!ReadWholeFile(path, data))
        return false;
    return fwrite(data.data(), 1, data.size(), stdout) == data.size() && fflush(stdout) == 0;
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
            if (e == 'x' && i + 3 < s.size() && HexDigit(s[i + 2]) >= 0 && HexDigit(s[i + 3]) >= 0) {
                out += (char)(HexDigit(s[i + 2]) * 16 + HexDigit(s[i + 3]));
                i += 3;
                continue;
            }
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
        cp = (cp << 6) | (p[i] & 0x3f);
    }
    static const unsigned least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp < 0xa0)
        return 0;
    return len;
}

/* A key or data in the escapes of a source line; a key's first character
   is escaped when the line would otherwise be skipped. */
static std::string Escape(const char *p, size_t n, bool isKey)
{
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
    long detail;
    switch (DbTFault(h, &detail)) {
    case DBT_FAULT_UNREADABLE:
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
    long n = 0;
    DbmDbLink *first = DbmTGetDbLinkList(h, prefix.c_str());
    for (DbmDbLink *l = first; l; l = l->next)
        n += strncmp(l->record, prefix.c_str(), prefix.size()) == 0;
    DbmFreeDbLinkList(first);
    return n;
}

struct SourceRecord {
    std::string key, data;
};

static int ReadSources(const std::vector<std::string> &sources, std::vector<SourceRecord> &records)
{
    std::unordered_map<std::string, size_t> seen;
    for (const std::string &src : sources) {
        std::string text;
        if (!ReadWholeFile(src, text))
            return Fail(ST_NOFILE, (src == "-" ? "standard input" : src) + ": " + strerror(errno));
        size_t pos = 0;
        int lineNo = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            lineNo++;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#')
                continue;
            std::string where = (src == "-" ? "standard input" : src) + ":" + std::to_string(lineNo) + ": ";
            size_t tab = line.find('\t');
            if (tab == std::string::npos)
                return Fail(ST_USAGE, where + "no tab between key and text");
            std::string key = Unescape(line.substr(0, tab), nullptr);
            bool noNul;
            std::string data = Unescape(line.substr(tab + 1), &noNul);
            if (!noNul)
                data.push_back('\0');
            if (key.empty())
                return Fail(ST_USAGE, where + "empty key");
            if (key.find('\0') != std::string::npos)
                return Fail(ST_USAGE, where + "NUL in the key");
            if (key.size() + 1 > DBT_MAX_KEY)
                return Fail(ST_USAGE, where + "key too long");
            if (data.empty())
                return Fail(ST_USAGE, where + "a record needs at least one byte of data");
            if (key.size() + 1 + data.size() + 2 > 65535)
                return Fail(ST_USAGE, where + "text too long");
            auto it = seen.find(key);
            if (it != seen.end()) {
                fprintf(stderr, "%s: %skey %s given again; the later text is kept\n",
                        Prog, where.c_str(), key.c_str());
                records[it->second].data = data;
                continue;
            }
            seen.emplace(key, records.size());
            records.push_back({key, data});
        }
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
    for (size_t p = 1; p <= dir.size(); p++) {
        if (p == dir.size() || dir[p] == '/') {
            std::string part = dir.substr(0, p);
            if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}

static int Build(std::string out, const std::vector<std::string> &sources, const Options &opt)
{
    std::vector<SourceRecord> records;
    std::vector<std::string> from = sources;
    if (from.empty())
        from.push_back("-");
    int st = ReadSources(from, records);
    if (st != ST_OK)
        return st;
    bool toStdout = out == "-";
    if (toStdout) {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qdbtool.XXXXXX";
        std::vector<char> t(tmpl.begin(), tmpl.end());
        t.push_back(0);
        if (!mkdtemp(t.data()))
            return Fail(ST_CANT_WRITE, std::string("temporary directory: ") + strerror(errno));
        StdinCopy = std::string(t.data()) + "/stdout.qdb";
        out = StdinCopy;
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
    for (const auto &r : records) {
        if (!DbmTPutRecord(h, r.key.c_str(), r.data.data(), (int)r.data.size())) {
            DbTClose(h);
            return Fail(ST_USAGE, r.key + ": record too large for this layout");
        }
    }
    int ok = DbmTArchiveDb(h);
    DbTClose(h);
    if (!ok)
        return WriteFailed(toStdout ? std::string("standard output") : out);
    if (toStdout && !CopyToStdout(out))
        return Fail(ST_CANT_WRITE, std::string("standard output: ") + strerror(errno));
    return ST_OK;
}

int main(int argc, char **argv)
{
    Options opt;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
        std::string a = argv[i];
        if (a == "--") {
            i++;
            break;
        }
        if (a == "-h" || a == "--help") {
            fputs(Usage, stdout);
            return ST_OK;
        }
        if (a == "--version") {
            printf("qdbtool %s\n", QDBTOOL_VERSION);
            return ST_OK;
        }
        if (a[1] == '-')
            return UsageError("unknown option " + a);
        bool tookArg = false;
        for (size_t k = 1; k < a.size() && !tookArg; k++) {
            switch (a[k]) {
            case 'w': {
                std::string v = k + 1 < a.size() ? a.substr(k + 1) : (i + 1 < argc ? argv[++i] : "");
                char *end = nullptr;
                errno = 0;
                double secs = v.empty() ? -1 : strtod(v.c_str(), &end);
                if (v.empty() || errno || *end || !(secs >= 0) || secs > 86400)
                    return UsageError("-w: give the longest wait in seconds (0 to 86400)" +
                                      std::string(v.empty() ? "" : ", not '" + v + "'"));
                DbmLockTimeout = secs;
                tookArg = true;
                break;
            }
            case 'p': opt.plain = true; break;
            case 'n': opt.noNul = true; break;
            case 'r': opt.raw = true; break;
            case 'F': opt.force = true; break;
            default:
                return UsageError(std::string("unknown option -") + a[k]);
            }
        }
    }
    std::vector<std::string> args(argv + i, argv + argc);
    if (args.empty())
        return UsageError("no command given");
    const std::string cmd = args[0];
    bool writes = cmd == "put" || cmd == "delete" || cmd == "delete-prefix";
    bool known = writes || cmd == "build" || cmd == "list" || cmd == "get" || cmd == "dump" ||
                 cmd == "show" || cmd == "count" || cmd == "stat";
    if (!known)
        return UsageError("unknown command " + cmd);
    if (args.size() < 2)
        return UsageError(cmd + ": no file given");
    std::string path = args[1];
    if (path.empty())
        return UsageError(cmd + ": empty file name");
    atexit(RemoveStdinCopy);
    DbmReport = StoreSays;

    if (cmd == "build")
        return Build(path, std::vector<std::string>(args.begin() + 2, args.end()), opt);

    size_t want = cmd == "put" ? (args.size() == 5 ? 5 : 4)
                  : (cmd == "get" || cmd == "delete" || cmd == "delete-prefix") ? 3 : 2;
    if (cmd == "put" && args.size() == 4 && args[3] == "-f")
        return UsageError("put: -f: missing operand (the data file)");
    if (args.size() != want || (cmd == "put" && args.size() == 5 && args[3] != "-f"))
        return UsageError(cmd + ": " + (args.size() < want ? "missing operand" : "too many operands"));

    /* Data of a put, before anything is opened. */
    std::string data;
    if (cmd == "put") {
        if (args[2].empty())
            return UsageError("put: a record needs a key");
        if (args.size() == 5) {
            if (args[4] == "-" && path == "-")
                return UsageError("put: standard input cannot hold both the file and the data");
            if (!ReadWholeFile(args[4], data))
                return Fail(ST_NOFILE, (args[4] == "-" ? "standard input" : args[4]) + ": " +
                                           strerror(errno));
        } else {
            data = args[3];
            if (!opt.noNul)
                data.push_back('\0');
        }
        if (data.empty())
            return UsageError("put: a record needs at least one byte of data");
        if (args[2].size() + 1 > DBT_MAX_KEY)
            return Fail(ST_USAGE, "put: key too long");
    }
    if (cmd == "delete-prefix" && args[2].empty())
        return UsageError("delete-prefix: empty prefix");

    bool fromStdin = path == "-";
    std::string shown = fromStdin ? "standard input" : path;
    bool missing = false;
    if (fromStdin) {
        path = CopyStdin(cmd == "put", missing);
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
    if (missing && cmd != "put")
        return Fail(ST_NOFILE, shown + ": no such file");

    /* Reading commands look at the file as it is; changes go through a
       handle that takes the writers' lock and reloads before it changes. */
    ShownFile = shown;
    HandleFile = fromStdin ? "" : HandleName(path);
    DbTHandle *h = DbTOpen(HandleName(path).c_str(), writes ? 0 : DBT_NO_REFRESH);
    if (!h)
        return Fail(ST_NOFILE, shown + ": out of memory");
    if (missing && opt.plain)
        DbTSetDbType(h, DBT_TYPE_PLAIN);
    int faultStatus = ST_OK;
    bool intact = ReportFault(h, shown, faultStatus);
    if (!intact && faultStatus == ST_NOFILE) {
        DbTClose(h);
        return faultStatus;
    }
    if (!intact && writes) {
        if (!opt.force) {
            DbTClose(h);
            return Fail(ST_DAMAGED, shown + ": not changed (give -F to drop the damaged part)");
        }
        DbTRepair(h);
    }

    int status = ST_OK;
    bool wrote = false;
    if (cmd == "list") {
        char *keys = DbmTGetRecordList(h, "\n", "\n");
        if (keys)
            fputs(keys + 1, stdout);
        PutMem(keys);
    } else if (cmd == "show") {
        DbmTDump(h, stdout);
    } else if (cmd == "dump") {
        DbmDbLink *first = DbmTGetDbLinkList(h, "");
        for (DbmDbLink *l = first; l; l = l->next) {
            std::string line = DumpLine(l->record, strlen(l->record), l->data, (size_t)l->dataLen);
            fwrite(line.data(), 1, line.size(), stdout);
        }
        DbmFreeDbLinkList(first);
    } else if (cmd == "count" || cmd == "stat") {
        long n = 0;
        DbTRecordView v;
        for (int k = 0; WalkDbTRecords(h, &v, k); k++)
            n++;
        if (cmd == "count") {
            printf("%ld\n", n);
        } else {
            const char *layout = h->dbType == DBT_TYPE_HEADED ? "headed"
                                 : h->dbType == DBT_TYPE_PLAIN ? "plain" : "empty";
            struct stat st;
            long long size = stat(path.c_str(), &st) == 0 ? (long long)st.st_size : 0;
            printf("file: %s\nlayout: %s\nsize: %lld\nrecords: %ld\n", shown.c_str(), layout, size, n);
            if (h->dbType == DBT_TYPE_HEADED)
                printf("header count: %ld\n", (long)h->recordCount);
            printf("state: %s\n", intact ? "sound" : "damaged");
        }
    } else if (cmd == "get") {
        int n = DbmTGetRecordSize(h, args[2].c_str());
        if (n <= 0) {
            status = Fail(ST_NOREC, args[2] + ": no such record");
        } else {
            std::vector<char> buf((size_t)n);
            DbmTGetRecord(h, args[2].c_str(), buf.data());
            size_t len = (size_t)n;
            if (!opt.raw && buf[len - 1] == '\0')
                len--;
            fwrite(buf.data(), 1, len, stdout);
            if (!opt.raw)
                fputc('\n', stdout);
        }
    } else if (cmd == "put") {
        size_t body = args[2].size() + 1 + data.size() + 2;
        if (body > 65535 || (h->dbType == DBT_TYPE_PLAIN && body > DBM_MAX_BODY))
            status = Fail(ST_USAGE, "put: record too large for this file");
        else if (!DbmTPutRecord(h, args[2].c_str(), data.data(), (int)data.size()))
            status = WriteFailed(shown);
        else
            wrote = true;
    } else if (cmd == "delete") {
        if (DbmTGetRecordSize(h, args[2].c_str()) <= 0)
            status = Fail(ST_NOREC, args[2] + ": no such record");
        else if (!DbmTDeleteRecord(h, args[2].c_str()))
            status = WriteFailed(shown);
        else
            wrote = true;
    } else if (cmd == "delete-prefix") {
        if (CountPrefixed(h, args[2]) > 0) {
            DbmTDeleteRecords(h, args[2].c_str());
            /* Written when the file no longer holds any of them. */
            DbTHandle *check = DbTOpen(HandleName(path).c_str(), DBT_NO_REFRESH);
            if (!check || CountPrefixed(check, args[2]) > 0)
                status = WriteFailed(shown);
            else
                wrote = true;
            DbTClose(check);
        }
    }
    DbTClose(h);
    if (wrote && fromStdin && !CopyToStdout(path))
        status = Fail(ST_CANT_WRITE, std::string("standard output: ") + strerror(errno));
    if (fflush(stdout) != 0 && status == ST_OK)
        status = Fail(ST_CANT_WRITE, std::string("standard output: ") + strerror(errno));
    if (status == ST_OK && !intact && !writes)
        status = faultStatus;
    return status;
}
