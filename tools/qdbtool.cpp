/*
 * qdbtool - look into and change ".qdb" record files, and build message
 * catalogs from text sources.
 *
 * Files are named by path and may be in the plain layout (no header) or the
 * headed layout ("TQDBAA" header); a file keeps its layout when changed.
 * New files get the headed layout unless -p is given.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Dbm.h"
#include "MemMgr.h"
#include "utils.h"

static const char *Usage =
    "usage: qdbtool [options] command file [arguments]\n"
    "\n"
    "commands:\n"
    "  list   FILE                    print the keys, one a line, in file order\n"
    "  get    FILE KEY                print the data of KEY\n"
    "  put    FILE KEY TEXT           store TEXT (with its terminating NUL) under KEY\n"
    "  put    FILE KEY -f DATAFILE    store the bytes of DATAFILE under KEY\n"
    "  delete FILE KEY                remove the record KEY\n"
    "  delete-prefix FILE PREFIX      remove every record whose key begins with PREFIX\n"
    "  dump   FILE                    print every record as \"T K ==>{key.data}\"\n"
    "  build  FILE SOURCE...          make FILE a new headed catalog from text sources\n"
    "                                 of \"key<TAB>text\" lines (\\n, \\t, \\r and \\\\ escapes;\n"
    "                                 empty lines and lines beginning with # are skipped)\n"
    "\n"
    "options:\n"
    "  -p   a file that does not exist yet is created in the plain layout\n"
    "  -n   put: store TEXT without a terminating NUL\n"
    "  -r   get: write the data exactly as stored (default: text without its NUL,\n"
    "       followed by a line feed)\n"
    "  -F   change a damaged file anyway (its unreadable tail is dropped)\n"
    "  -h   show this text\n"
    "\n"
    "exit status: 0 done, 1 usage or data error, 2 missing or unreadable file,\n"
    "3 damaged file, 4 no such record, 5 the file could not be written\n";

enum { ST_OK = 0, ST_USAGE = 1, ST_NOFILE = 2, ST_DAMAGED = 3, ST_NOREC = 4, ST_WRITE = 5 };

struct Options {
    bool plain = false;
    bool noNul = false;
    bool raw = false;
    bool force = false;
};

static const char *Prog = "qdbtool";

static int Fail(int status, const std::string &msg)
{
    fprintf(stderr, "%s: %s\n", Prog, msg.c_str());
    return status;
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

/* Checks the file: 0 when present and readable, -1 when missing, else an
   exit status after a message. */
static int CheckFile(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return -1;
        return Fail(ST_NOFILE, path + ": " + strerror(errno));
    }
    if (!S_ISREG(st.st_mode))
        return Fail(ST_NOFILE, path + ": not a regular file");
    if (access(path.c_str(), R_OK) != 0)
        return Fail(ST_NOFILE, path + ": " + strerror(errno));
    return 0;
}

/* Walks the image once; false when a record runs past the end (the image is
   then cut there) and says so. */
static bool CheckImage(DbTHandle *h, const std::string &path)
{
    int32_t before = h->imageLen;
    DbTRecordView v;
    for (int i = 0; WalkDbTRecords(h, &v, i); i++) {
    }
    if (h->imageLen == before)
        return true;
    fprintf(stderr,
            "%s: %s: damaged: the record at offset %ld does not fit in the file "
            "(%ld bytes); it and everything behind it are unreadable\n",
            Prog, path.c_str(), (long)h->imageLen, (long)before);
    return false;
}

static bool ReadWholeFile(const std::string &path, std::string &data)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

static std::string Unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char e = s[i + 1];
            if (e == 'n' || e == 't' || e == 'r' || e == '\\') {
                out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : '\\';
                i++;
                continue;
            }
        }
        out += s[i];
    }
    return out;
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

static int Build(const std::string &out, const std::vector<std::string> &sources)
{
    std::vector<std::pair<std::string, std::string>> records;
    std::map<std::string, size_t> seen;
    for (const std::string &src : sources) {
        std::ifstream in(src, std::ios::binary);
        if (!in)
            return Fail(ST_NOFILE, src + ": " + strerror(errno));
        std::string line;
        int lineNo = 0;
        while (std::getline(in, line)) {
            lineNo++;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#')
                continue;
            std::string where = src + ":" + std::to_string(lineNo) + ": ";
            size_t tab = line.find('\t');
            if (tab == std::string::npos)
                return Fail(ST_USAGE, where + "no tab between key and text");
            std::string key = line.substr(0, tab);
            std::string text = Unescape(line.substr(tab + 1));
            if (key.empty())
                return Fail(ST_USAGE, where + "empty key");
            if (key.size() + 1 > DBT_MAX_KEY)
                return Fail(ST_USAGE, where + "key too long");
            if (key.size() + 1 + text.size() + 1 + 2 > 65535)
                return Fail(ST_USAGE, where + "text too long");
            auto it = seen.find(key);
            if (it != seen.end()) {
                fprintf(stderr, "%s: %skey %s given again; the later text is kept\n",
                        Prog, where.c_str(), key.c_str());
                records[it->second].second = text;
                continue;
            }
            seen[key] = records.size();
            records.emplace_back(key, text);
        }
    }
    if (!MakeParents(out))
        return Fail(ST_WRITE, out + ": cannot create its directory: " + strerror(errno));
    struct stat st;
    if (stat(out.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return Fail(ST_WRITE, out + ": not a regular file");

    DbTHandle *h = DbTOpen(HandleName(out).c_str(), DBT_NO_REFRESH | DBT_DEFER_WRITE);
    if (!h)
        return Fail(ST_WRITE, out + ": out of memory");
    /* A new catalog: whatever the file held is replaced. */
    PutMem(h->image);
    h->image = NULL;
    h->imageLen = 0;
    h->recordCount = 0;
    DbTSetDbType(h, DBT_TYPE_HEADED);
    for (const auto &r : records) {
        if (!DbmTPutRecord(h, r.first.c_str(), r.second.c_str(), (int)r.second.size() + 1)) {
            DbTClose(h);
            return Fail(ST_WRITE, out + ": cannot store " + r.first);
        }
    }
    if (records.empty()) {
        /* An empty catalog still gets its header. */
        h->image = (char *)GetMem(DBT_HEADER_SIZE);
        h->imageLen = h->image ? DBT_HEADER_SIZE : 0;
    }
    int ok = DbmTArchiveDb(h);
    DbTClose(h);
    if (!ok) {
        fputc('\n', stderr);
        return Fail(ST_WRITE, out + ": cannot be written");
    }
    return ST_OK;
}

static int Write(DbTHandle *h, const std::string &path)
{
    if (DbmTArchiveDb(h))
        return ST_OK;
    fputc('\n', stderr);
    return Fail(ST_WRITE, path + ": cannot be written");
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
        for (size_t k = 1; k < a.size(); k++) {
            switch (a[k]) {
            case 'p': opt.plain = true; break;
            case 'n': opt.noNul = true; break;
            case 'r': opt.raw = true; break;
            case 'F': opt.force = true; break;
            default:
                fprintf(stderr, "%s: unknown option -%c\n\n%s", Prog, a[k], Usage);
                return ST_USAGE;
            }
        }
    }
    std::vector<std::string> args(argv + i, argv + argc);
    if (args.size() < 2) {
        fputs(Usage, stderr);
        return ST_USAGE;
    }
    const std::string cmd = args[0];
    const std::string path = args[1];
    if (path.empty())
        return Fail(ST_USAGE, "empty file name");
    if (HandleName(path).size() > FIND_FILE_PATH_MAX)
        return Fail(ST_NOFILE, path + ": path too long (the store looks up at most " +
                                   std::to_string(FIND_FILE_PATH_MAX) + " characters)");
    auto need = [&](size_t n) { return args.size() == n; };

    if (cmd == "build") {
        if (args.size() < 2) {
            fputs(Usage, stderr);
            return ST_USAGE;
        }
        return Build(path, std::vector<std::string>(args.begin() + 2, args.end()));
    }

    bool writes = cmd == "put" || cmd == "delete" || cmd == "delete-prefix";
    bool known = writes || cmd == "list" || cmd == "get" || cmd == "dump";
    if (!known) {
        fprintf(stderr, "%s: unknown command %s\n\n%s", Prog, cmd.c_str(), Usage);
        return ST_USAGE;
    }
    if (((cmd == "list" || cmd == "dump") && !need(2)) ||
        ((cmd == "get" || cmd == "delete" || cmd == "delete-prefix") && !need(3)) ||
        (cmd == "put" && !need(4) && !(args.size() == 5 && args[3] == "-f"))) {
        fputs(Usage, stderr);
        return ST_USAGE;
    }

    int st = CheckFile(path);
    if (st > 0)
        return st;
    bool missing = st < 0;
    if (missing && cmd != "put")
        return Fail(ST_NOFILE, path + ": no such file");

    /* Data of a put, before anything is opened. */
    std::string data;
    if (cmd == "put") {
        if (args.size() == 5) {
            if (!ReadWholeFile(args[4], data))
                return Fail(ST_NOFILE, args[4] + ": " + strerror(errno));
        } else {
            data = args[3];
            if (!opt.noNul)
                data.push_back('\0');
        }
        if (data.empty())
            return Fail(ST_USAGE, "a record needs at least one byte of data");
        if (args[2].empty())
            return Fail(ST_USAGE, "a record needs a key");
    }

    DbTHandle *h = DbTOpen(HandleName(path).c_str(), DBT_NO_REFRESH | DBT_DEFER_WRITE);
    if (!h)
        return Fail(ST_NOFILE, path + ": out of memory");
    if (missing && opt.plain)
        DbTSetDbType(h, DBT_TYPE_PLAIN);
    bool intact = CheckImage(h, path);
    if (!intact && writes && !opt.force) {
        DbTClose(h);
        return Fail(ST_DAMAGED, path + ": not changed (give -F to drop the damaged tail)");
    }

    int status = ST_OK;
    if (cmd == "list") {
        char *keys = DbmTGetRecordList(h, "\n", "\n");
        if (keys)
            fputs(keys + 1, stdout);
        PutMem(keys);
    } else if (cmd == "dump") {
        DbmTDump(h, stdout);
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
        if (args[2].size() + 1 > DBT_MAX_KEY)
            status = Fail(ST_USAGE, "key too long");
        else if (!DbmTPutRecord(h, args[2].c_str(), data.data(), (int)data.size()))
            status = Fail(ST_USAGE, "record too large for this file");
        else
            status = Write(h, path);
    } else if (cmd == "delete") {
        if (!DbmTDeleteRecord(h, args[2].c_str()))
            status = Fail(ST_NOREC, args[2] + ": no such record");
        else
            status = Write(h, path);
    } else if (cmd == "delete-prefix") {
        int32_t before = h->imageLen;
        if (args[2].empty())
            status = Fail(ST_USAGE, "empty prefix");
        else if (DbmTDeleteRecords(h, args[2].c_str()) && h->imageLen != before)
            status = Write(h, path);
    }
    if (fflush(stdout) != 0 && status == ST_OK)
        status = Fail(ST_WRITE, std::string("standard output: ") + strerror(errno));
    DbTClose(h);
    if (status == ST_OK && !intact)
        status = writes ? ST_OK : ST_DAMAGED;
    return status;
}
