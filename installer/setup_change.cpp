// The change interface of the run (setup_change.h): applied by a run,
// recorded by a plan.
#include "setup_change.h"

#include "setup.h"
#include "setup_manifest.h"

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <map>

unsigned char flSetupChangeRecordOnly = 0;

namespace {

struct Change {
    SetupChangeKind kind;
    std::string path, from, text;
    // A copy: what its source held when the copy was recorded, by the path
    // below the source ("" the source itself) and its GetFileType type.
    std::map<std::string, int> tree;
};

std::vector<Change> gChanges;

// The path as one text names one place: no doubled "/", no "." component,
// no "/" at the end.
std::string Clean(const std::string& path) {
    std::string out;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(at, end - at);
        if (!part.empty() && part != ".")
            out += "/" + part;
        at = end + 1;
    }
    if (path.empty() || path[0] != '/')
        return out.empty() ? path : out.substr(1);
    return out.empty() ? "/" : out;
}

bool Inside(const std::string& a, const std::string& b) {
    return SetupPathInside(a, b);
}

// The entries of the tree at path (path itself as ""), links not followed.
void ListTree(const std::string& path, const std::string& rel, std::map<std::string, int>& into) {
    const int type = GetFileType(path.c_str());
    if (type == 0)
        return;
    into[rel] = type;
    if (type != 1)
        return;
    DIR* d = opendir(path.c_str());
    if (d == NULL)
        return;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    for (const std::string& n : names)
        ListTree(path + "/" + n, rel + "/" + n, into);
}

typedef int (*RealLook)(const std::string&);

int RealType(const std::string& p) {
    return GetFileType(p.c_str());
}

int RealListed(const std::string& p) {
    return FindFile(NULL, p.c_str());
}

// What stands at p after the first `upto` recorded changes: decided by the
// latest change that concerns it, else by the machine.
int TypeBefore(const std::string& p, size_t upto, RealLook real) {
    for (size_t i = upto; i-- > 0;) {
        const Change& c = gChanges[i];
        switch (c.kind) {
        case SETUP_CHANGE_MKDIR:
            if (Inside(c.path, p))
                return 1;  // the directory, or one of the parents made with it
            break;
        case SETUP_CHANGE_COPY:
            if (p == c.path) {
                auto it = c.tree.find("");
                return it != c.tree.end() ? it->second : 3;
            }
            break;
        case SETUP_CHANGE_WRITE:
            if (p == c.path)
                return 3;
            break;
        case SETUP_CHANGE_LINK:
            if (p == c.path)
                return 2;
            break;
        case SETUP_CHANGE_TREE:
            if (Inside(p, c.path)) {
                auto it = c.tree.find(p.substr(c.path.size()));
                if (it != c.tree.end())
                    return it->second;
            }
            break;
        case SETUP_CHANGE_RENAME:
            if (Inside(p, c.path)) {
                if (int t = TypeBefore(c.from + p.substr(c.path.size()), i, real))
                    return t;
            } else if (Inside(p, c.from)) {
                return 0;
            }
            break;
        case SETUP_CHANGE_REMOVE:
            if (Inside(p, c.path))
                return 0;
            break;
        default:
            break;
        }
    }
    return real(p);
}

void Record(SetupChangeKind kind, const std::string& path, const std::string& from,
            const SetupChangeWork& work, const std::string& text = std::string()) {
    if (!flSetupChangeRecordOnly) {
        if (work)
            work();
        return;
    }
    Change c;
    c.kind = kind;
    c.path = kind == SETUP_CHANGE_RUN ? path : Clean(path);
    c.from = kind == SETUP_CHANGE_LINK ? from : Clean(from);
    c.text = text;
    if (kind == SETUP_CHANGE_TREE)
        ListTree(c.from, "", c.tree);
    else if (kind == SETUP_CHANGE_COPY)
        c.tree[""] = TypeBefore(c.from, gChanges.size(), RealType);
    gChanges.push_back(std::move(c));
}

}  // namespace

void SetupChangeForget() {
    gChanges.clear();
}

void SetupChangeMakeDir(const std::string& path, const SetupChangeWork& work) {
    Record(SETUP_CHANGE_MKDIR, path, "", work);
}

void SetupChangeCopy(const std::string& src, const std::string& dst, const SetupChangeWork& work) {
    Record(SETUP_CHANGE_COPY, dst, src, work);
}

void SetupChangeCopyTree(const std::string& src, const std::string& dst, const SetupChangeWork& work) {
    Record(SETUP_CHANGE_TREE, dst, src, work);
}

void SetupChangeRename(const std::string& from, const std::string& to, const SetupChangeWork& work) {
    Record(SETUP_CHANGE_RENAME, to, from, work);
}

void SetupChangeMode(const std::string& path, const SetupChangeWork& work) {
    Record(SETUP_CHANGE_MODE, path, "", work);
}

void SetupChangeOwner(const std::string& path, const SetupChangeWork& work) {
    Record(SETUP_CHANGE_OWNER, path, "", work);
}

void SetupChangeLink(const std::string& target, const std::string& path, const SetupChangeWork& work) {
    Record(SETUP_CHANGE_LINK, path, target, work);
}

void SetupChangeRemove(const std::string& path, const SetupChangeWork& work) {
    Record(SETUP_CHANGE_REMOVE, path, "", work);
}

void SetupChangeWrite(const std::string& path, const std::string& text, const SetupChangeWork& work) {
    Record(SETUP_CHANGE_WRITE, path, "", work, text);
}

void SetupChangeRun(const std::string& command, const SetupChangeWork& work) {
    Record(SETUP_CHANGE_RUN, command, "", work);
}

int SetupEntryType(const std::string& path) {
    if (!flSetupChangeRecordOnly)
        return GetFileType(path.c_str());
    return TypeBefore(Clean(path), gChanges.size(), RealType);
}

int SetupEntryListed(const char* dir, const char* name) {
    if (!flSetupChangeRecordOnly)
        return FindFile(dir, name);
    const bool nameEmpty = name == NULL || *name == '\0';
    if (dir == NULL && nameEmpty)
        return 0;
    const std::string path = dir == NULL ? std::string(name)
                             : nameEmpty ? std::string(dir)
                                         : std::string(dir) + "/" + name;
    if (path.size() > FIND_FILE_PATH_MAX)
        return 0;  // as FindFile: too long to be asked
    return TypeBefore(Clean(path), gChanges.size(), RealListed) != 0;
}

bool SetupRecordedText(const std::string& path, std::string* text) {
    if (!flSetupChangeRecordOnly)
        return false;
    const std::string p = Clean(path);
    for (size_t i = gChanges.size(); i-- > 0;) {
        const Change& c = gChanges[i];
        if (c.kind == SETUP_CHANGE_WRITE && c.path == p) {
            *text = c.text;
            return true;
        }
        if (c.kind != SETUP_CHANGE_RUN && c.kind != SETUP_CHANGE_MODE && c.kind != SETUP_CHANGE_OWNER &&
            (Inside(p, c.path) || (c.kind == SETUP_CHANGE_RENAME && Inside(p, c.from))))
            return false;  // replaced or moved by something else: not a text of ours
    }
    return false;
}

void SetupChangeLists(const std::string& appText, const std::string& movedText, const std::string& skipText,
                      std::set<std::string>* written, std::set<std::string>* removed) {
    const std::string app = Clean(appText);
    const std::string record = app + "/" SETUP_RECORD_DIR;
    const std::string moved = movedText.empty() ? std::string() : Clean(movedText);
    const std::string skip = skipText.empty() ? std::string() : Clean(skipText);
    auto ours = [&](const std::string& p) {
        return !Inside(p, record) && (skip.empty() || !Inside(p, skip));
    };
    // What is below p at change `at`: recorded there, or on the machine.
    std::set<std::string> touched;
    auto below = [&](const std::string& p, size_t at) {
        std::vector<std::string> out;
        for (const std::string& t : touched)
            if (Inside(t, p))
                out.push_back(t);
        std::map<std::string, int> real;
        ListTree(p, "", real);
        for (const auto& r : real)
            if (TypeBefore(p + r.first, at, RealType) != 0)
                out.push_back(p + r.first);
        return out;
    };
    auto drop = [&](const std::string& p) {
        for (auto it = touched.begin(); it != touched.end();)
            it = Inside(*it, p) ? touched.erase(it) : std::next(it);
    };
    std::vector<std::string> gone;
    for (size_t i = 0; i < gChanges.size(); i++) {
        const Change& c = gChanges[i];
        switch (c.kind) {
        case SETUP_CHANGE_MKDIR:
            // With the parents it makes.
            for (std::string p = c.path; p.size() > 1 && TypeBefore(p, i, RealType) == 0;
                 p = p.substr(0, std::max<size_t>(1, p.find_last_of('/'))))
                touched.insert(p);
            touched.insert(c.path);
            break;
        case SETUP_CHANGE_COPY:
        case SETUP_CHANGE_WRITE:
        case SETUP_CHANGE_LINK:
            touched.insert(c.path);
            break;
        case SETUP_CHANGE_TREE:
            for (const auto& e : c.tree)
                touched.insert(c.path + e.first);
            break;
        case SETUP_CHANGE_RENAME: {
            const std::vector<std::string> from = below(c.from, i);
            drop(c.from);
            for (const std::string& p : from)
                touched.insert(c.path + p.substr(c.from.size()));
            touched.insert(c.path);
            gone.push_back(c.from);
            break;
        }
        case SETUP_CHANGE_MODE:
            if (TypeBefore(c.path, i, RealType) != 0)
                touched.insert(c.path);
            break;
        case SETUP_CHANGE_OWNER:
            for (const std::string& p : below(c.path, i))
                touched.insert(p);
            break;
        case SETUP_CHANGE_REMOVE:
            drop(c.path);
            gone.push_back(c.path);
            break;
        default:
            break;
        }
    }
    // A directory of the installation whose entries change changes too.
    std::set<std::string> parents;
    auto parentIn = [&](const std::string& p) {
        const std::string up = p.substr(0, p.find_last_of('/'));
        if (p != app && Inside(up, app))
            parents.insert(up);
    };
    for (const std::string& p : touched)
        parentIn(p);
    for (const std::string& p : gone)
        parentIn(p);
    touched.insert(parents.begin(), parents.end());
    for (const std::string& p : touched)
        if (ours(p) && TypeBefore(p, gChanges.size(), RealType) != 0)
            written->insert(p);
    // What a move took from the installation's old place is the move.
    for (const std::string& p : gone)
        if (ours(p) && (moved.empty() || !Inside(p, moved)) &&
            TypeBefore(p, gChanges.size(), RealType) == 0)
            removed->insert(p);
}
