/*
 * utils_files.cpp - file queries: size, time, type, existence (through the
 * directory listing, so a name is found exactly as the directory spells it,
 * dangling links included), searching a file for a line, environment values
 * and the deepest existing ancestor of a path.
 */
#include "utils.h"
#include "SysCmd.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

long GetFileSize(const char *path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return 0;
    return (long)st.st_size;
}

long GetFileTime(const char *path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return 0;
    return (long)st.st_mtime;
}

int GetFileType(const char *path)
{
    struct stat st;
    if (!path || lstat(path, &st) != 0)
        return 0;
    if (S_ISDIR(st.st_mode))
        return 1;
    if (S_ISLNK(st.st_mode))
        return 2;
    return 3;
}

/* Splits a path into its directory and its last component for the listing
   lookup.  Trailing slashes do not count ("/tmp/" asks for "tmp" in "/"),
   and the root itself is asked for as "." in "/". */
static void SplitForLookup(const std::string &path, std::string &dir, std::string &name)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (p == "/") {
        dir = "/";
        name = ".";
        return;
    }
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
        dir = ".";
        name = p;
    } else {
        dir = slash == 0 ? "/" : p.substr(0, slash);
        name = p.substr(slash + 1);
    }
}

/* Looks name up in the listing of dir. */
static int ListedIn(const std::string &dir, const std::string &name)
{
    /* The listing is framed by blanks: a name holding one cannot be told
       apart from two neighbouring names, so it is never found. */
    if (name.empty() || name.find(' ') != std::string::npos)
        return 0;
    char *listing = GetDirFileList(dir.c_str());
    if (!listing)
        return 0;
    int found = FindToken(name.c_str(), listing) != 0;
    PutMem(listing);
    return found;
}

int FindFile(const char *dir, const char *name)
{
    int nameEmpty = !name || !*name;
    if (!dir && nameEmpty)
        return 0;

    std::string path;
    if (!dir)
        path = name;
    else if (!nameEmpty)
        path = std::string(dir) + "/" + name;
    else
        path = dir;
    if (path.size() > FIND_FILE_PATH_MAX)
        return 0;                       /* too long to be asked: refused */

    std::string d, n;
    if (dir && !nameEmpty && !strchr(name, '/')) {
        d = dir;
        n = name;
    } else {
        SplitForLookup(path, d, n);
    }
    return ListedIn(d, n);
}

int FindFile_(const char *dir, const char *name)
{
    int nameEmpty = !name || !*name;
    if (!dir && nameEmpty)
        return 0;
    std::string path;
    if (dir && !nameEmpty)
        path = std::string(dir) + "/" + name;
    else if (dir)
        path = dir;
    else
        path = name;
    if (path.size() > FIND_FILE_PATH_MAX)
        return 0;
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

char *FileSearch(const char *path, const char *pattern, int mode)
{
    static char buf[FILE_SEARCH_LINE + 2];
    if (!path)
        return NULL;
    FILE *f = OpenFile(NULL, path, "r", mode);
    if (!f)
        return NULL;
    char *result = NULL;
    while (fgets(buf, FILE_SEARCH_LINE + 1, f)) {
        if (!pattern || strstr(buf, pattern)) {
            result = buf;
            break;
        }
    }
    fclose(f);
    return result;
}

char *GetEnv(const char *name)
{
    if (!name)
        return NULL;
    const char *v = getenv(name);
    return v ? SaveStr_(v) : NULL;
}

char *FindExistingPath(const char *path, int *flag)
{
    if (!path)
        return NULL;
    std::string p = path;
    if (p.empty())
        p = ".";
    int first = 1;
    for (;;) {
        std::string d, n;
        SplitForLookup(p, d, n);
        int exists = ListedIn(d, n);
        if (exists || p == "/" || p == ".") {
            if (exists && first && flag)
                *flag = 1;
            return SaveStr_(p.c_str());
        }
        /* Up to the directory part. */
        const char *s = p.c_str();
        const char *slash = strrchr(s, '/');
        std::string up = !slash ? "." : slash == s ? "/" : std::string(s, (size_t)(slash - s));
        if (up == p)
            return SaveStr_(p.c_str());
        p = up;
        first = 0;
    }
}
