// setup --plan (setup_plan.h): the whole run with its changes recorded, then the plan.
#include "setup_plan.h"

#include "setup_install.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

unsigned char flSetupPlan = 0;
unsigned char flSetupPlanJson = 0;

static int gSavedOut = -1, gSavedErr = -1, gCapture = -1;
static bool gReported = false;

int SetupPlanArgs(int* argc, char*** argv) {
    // "--plan" and "--json" may stand anywhere among the options before the
    // directories; they are taken out, the rest is read as a run's.
    bool plan = false, json = false;
    for (int i = 1; i < *argc; i++) {
        plan = plan || strcmp((*argv)[i], "--plan") == 0;
        json = json || strcmp((*argv)[i], "--json") == 0;
    }
    if (!plan)
        return 0;
    flSetupPlan = 1;
    flSetupPlanJson = json;
    int out = 1;
    for (int i = 1; i < *argc; i++)
        if (strcmp((*argv)[i], "--plan") != 0 && strcmp((*argv)[i], "--json") != 0)
            (*argv)[out++] = (*argv)[i];
    *argc = out;
    (*argv)[out] = NULL;
    return 1;
}

// ---------------------------------------------------------------------------
// JSON.

static std::string Json(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += (char)c;
            }
        }
    }
    return out + "\"";
}

static std::string JsonList(const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); i++)
        out += (i ? ", " : "") + Json(v[i]);
    return out + "]";
}

// ---------------------------------------------------------------------------
// The run's output, captured in JSON mode.

static std::string CapturedText() {
    if (gCapture < 0)
        return "";
    fflush(stdout);
    fflush(stderr);
    std::string text;
    char buf[65536];
    if (lseek(gCapture, 0, SEEK_SET) < 0)
        return "";
    ssize_t n;
    while ((n = read(gCapture, buf, sizeof buf)) > 0)
        text.append(buf, (size_t)n);
    return text;
}

static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // A line drawn in place ("installing N of M files") keeps its last state.
        size_t cr = line.find_last_of('\r');
        if (cr != std::string::npos)
            line = line.substr(cr + 1);
        if (!line.empty())
            out.push_back(line);
    }
    return out;
}

static void RestoreOutput() {
    if (gCapture < 0)
        return;
    fflush(stdout);
    fflush(stderr);
    dup2(gSavedOut, 1);
    dup2(gSavedErr, 2);
}

// The plan's end when the run ends before its first change.
static void PlanAtExit(int status, void*) {
    if (gReported || !flSetupPlan)
        return;
    const std::string text = CapturedText();
    RestoreOutput();
    if (!flSetupPlanJson)
        return;  // the run's own message has been said
    std::vector<std::string> lines = Lines(text), message;
    const std::string step = std::string(my_name ? my_name : "setup") + ": ";
    for (const std::string& l : lines)
        if (l.compare(0, step.size(), step) != 0 || l.find("ERROR") != std::string::npos ||
            l.find("refused") != std::string::npos)
            message.push_back(l);
    if (message.empty())
        message = lines;
    const char* verdict = status == SETUP_EXIT_OK ? "nothing to do"
                          : status == SETUP_EXIT_USAGE ? "usage"
                          : status == SETUP_EXIT_FAILED ? "failed"
                                                        : "refused";
    std::string joined;
    for (const std::string& m : message)
        joined += (joined.empty() ? "" : "\n") + m;
    printf("{\"verdict\": %s, \"status\": %d, \"message\": %s, \"output\": %s}\n", Json(verdict).c_str(),
           status, Json(joined).c_str(), JsonList(lines).c_str());
    fflush(stdout);
}

void SetupPlanBegin() {
    if (!flSetupPlan)
        return;
    flUseLog = 0;  // a plan leaves the run's log as it is
    flSetupChangeRecordOnly = 1;  // ... and the machine
    on_exit(PlanAtExit, NULL);
    if (!flSetupPlanJson)
        return;
    fflush(stdout);
    fflush(stderr);
    gCapture = memfd_create("setup-plan", MFD_CLOEXEC);
    gSavedOut = fcntl(1, F_DUPFD_CLOEXEC, 3);
    gSavedErr = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (gCapture < 0 || gSavedOut < 0 || gSavedErr < 0) {
        fprintf(stderr, "%s: --plan --json: cannot capture the run's output: %s\n", my_name, strerror(errno));
        exit(SETUP_EXIT_REFUSED);
    }
    dup2(gCapture, 1);
    dup2(gCapture, 2);
}

// ---------------------------------------------------------------------------
// What the plan keeps of the run.

static std::string gSizeT, gSizeI;           // the work area's size files
static std::vector<std::string> gChecks;     // the lists of "checkps" lines

static std::string ReadSize(const char* name) {
    std::ifstream in(std::string(pKavelInstallDir) + "/" + name);
    std::string v;
    in >> v;
    return v;
}

void SetupPlanFirstChange() {
    gSizeT = ReadSize("tsize");
    gSizeI = ReadSize("isize");
}

void SetupPlanNoteCheck(const char* programList) {
    gChecks.push_back(programList ? programList : "");
}

[[noreturn]] void SetupPlanReport() {
    gReported = true;
    const std::string app = pAppDir;
    const bool fresh = pCurrentInstallDir == NULL;
    const std::string currentApp =
        fresh ? "" : std::string(pCurrentInstallDir) + "/" SETUP_MAKER "/" SETUP_PRODUCT;
    // Two texts can name one place: a move to where it stands is none.
    const bool relocation = !fresh && strcmp(pTargetInstallDir, pCurrentInstallDir) != 0 &&
                            SetupNormalPath(currentApp) != SetupNormalPath(app);

    // What the run changed, as recorded: what stands at its end, what it
    // took away; the work area and the installation's old place (a move)
    // are not among the changes listed.
    std::set<std::string> written, taken;
    SetupChangeLists(app, relocation ? currentApp : std::string(), pKavelInstallDir, &written, &taken);

    // Against what the installation holds now (its manifest when it has
    // one, else the files themselves), seen at the place the run installs.
    std::set<std::string> had;
    std::vector<ManifestEntry> entries;
    if (!fresh && ReadManifest(currentApp + "/" SETUP_RECORD_DIR "/" SETUP_MANIFEST_NAME, entries) == 0) {
        for (const ManifestEntry& e : entries)
            had.insert(SetupPathInside(e.path, currentApp) ? app + e.path.substr(currentApp.size()) : e.path);
    }
    std::vector<std::string> add, replace, remove, outside;
    auto present = [&](const std::string& p) {
        if (!had.empty())
            return had.count(p) != 0;
        std::string now = p;
        if (relocation && SetupPathInside(p, app))
            now = currentApp + p.substr(app.size());
        struct stat st;
        return lstat(now.c_str(), &st) == 0;
    };
    // The directories that hold the installation and its link are its
    // place, not files of it.
    static const char place[] = SETUP_DEFAULT_DIR "/" SETUP_MAKER "/" SETUP_PRODUCT;
    auto holder = [&](const std::string& p) {
        return (SetupPathInside(app, p) && p != app) || (SetupPathInside(place, p) && p != place);
    };
    for (const std::string& p : written) {
        if (SetupPathInside(p, app))
            (present(p) ? replace : add).push_back(p);
        else if (!holder(p))
            outside.push_back(p);
    }
    for (const std::string& p : taken) {
        struct stat st;
        if (SetupPathInside(p, app) ? present(p) : lstat(p.c_str(), &st) == 0)
            remove.push_back(p);
    }

    // The releases: the installation's record, and the media's as judged.
    InstallRecord before;
    const bool haveBefore = !fresh && ReadInstallRecord(currentApp.c_str(), &before);
    const InstallRecord& after = MediaRelease();
    auto text = [](const InstallRecord& r) {
        return r.Version + (r.Serial ? " (serial " + std::to_string(r.Serial) + ")" : std::string());
    };
    const std::string beforeText = haveBefore ? text(before) : std::string();
    const std::string afterText = after.Version.empty() ? std::string(SETUP_VERSION) : text(after);
    const std::string kind = fresh ? "fresh" : relocation ? "relocation" : "upgrade";

    // Space per file system: the nearest existing directory of each place.
    struct Place {
        std::string what, path, need;
    };
    std::vector<Place> places{{"work area", pKavelInstallDir, gSizeT},
                              {"install directory", pTargetInstallDir, gSizeI}};
    std::string spaceText, spaceJson = "[";
    for (size_t i = 0; i < places.size(); i++) {
        std::string p = places[i].path;
        struct statvfs vs;
        while (statvfs(p.c_str(), &vs) != 0 && p.size() > 1)
            p = p.substr(0, std::max<size_t>(1, p.find_last_of('/')));
        const unsigned long long freeBytes = (unsigned long long)vs.f_bavail * vs.f_frsize;
        spaceJson += std::string(i ? ", " : "") + "{\"place\": " + Json(places[i].what) + ", \"path\": " +
                     Json(places[i].path) + ", \"needed_kb\": " + Json(places[i].need) +
                     ", \"free_bytes\": " + std::to_string(freeBytes) + "}";
        spaceText += "  " + places[i].what + " " + places[i].path + ": needs " + places[i].need +
                     " KB, " + std::to_string(freeBytes) + " bytes free\n";
    }
    spaceJson += "]";

    // The programs the list's running-program checks would find now (the
    // run asks, or with no one to answer stops, when it comes to the line).
    std::vector<std::string> stop;
    pfnProcessCounts = SetupProcessCounts;
    for (const std::string& list : gChecks)
        if (char* running = CheckProcTableForExecs(list.c_str())) {
            stop.push_back(running);
            PutMem(running);
        }

    RemoveWorkArea();  // removed by the run's end already; nothing left of it
    const std::string captured = CapturedText();
    RestoreOutput();
    const size_t changes = add.size() + replace.size() + remove.size() + outside.size();
    if (flSetupPlanJson) {
        printf("{\"verdict\": \"install\", \"status\": 0, \"kind\": %s, \"install_dir\": %s, "
               "\"app_dir\": %s, \"current_app_dir\": %s, \"work_area\": %s, "
               "\"release\": {\"before\": %s, \"serial_before\": %s, \"signer_before\": %s, "
               "\"after\": %s, \"serial_after\": %s, \"signer_after\": %s}, "
               "\"changes\": %zu, \"add\": %s, \"replace\": %s, \"remove\": %s, \"outside\": %s, "
               "\"space\": %s, \"stop\": %s, \"output\": %s}\n",
               Json(kind).c_str(), Json(pTargetInstallDir).c_str(), Json(app).c_str(),
               fresh ? "null" : Json(currentApp).c_str(), Json(pKavelInstallDir).c_str(),
               Json(haveBefore ? before.Version : "").c_str(),
               Json(haveBefore ? std::to_string(before.Serial) : "").c_str(),
               Json(haveBefore ? before.Signer : "").c_str(), Json(after.Version.empty() ? SETUP_VERSION : after.Version).c_str(),
               Json(after.Version.empty() ? "" : std::to_string(after.Serial)).c_str(),
               Json(after.Version.empty() ? "" : after.Signer).c_str(), changes, JsonList(add).c_str(), JsonList(replace).c_str(),
               JsonList(remove).c_str(), JsonList(outside).c_str(), spaceJson.c_str(),
               JsonList(stop).c_str(), JsonList(Lines(captured)).c_str());
    } else {
        SysCmdEndDots();
        printf("plan: %s %s", SETUP_MAKER, SETUP_PRODUCT);
        const char* was = beforeText.empty() ? "(release unknown)" : beforeText.c_str();
        if (fresh)
            printf(" %s, a fresh installation in %s\n", afterText.c_str(), app.c_str());
        else if (relocation)
            printf(" %s -> %s, moved from %s to %s\n", was, afterText.c_str(), currentApp.c_str(), app.c_str());
        else
            printf(" %s -> %s, an upgrade in %s\n", was, afterText.c_str(), app.c_str());
        if (haveBefore)
            printf("  installed release signed by %s\n", before.Signer.c_str());
        if (!after.Version.empty())
            printf("  the media's release signed by %s\n", after.Signer.c_str());
        auto list = [](const char* what, const std::vector<std::string>& v) {
            printf("  %s (%zu):\n", what, v.size());
            for (const std::string& p : v)
                printf("    %s\n", p.c_str());
        };
        list("would add", add);
        list("would replace", replace);
        list("would remove", remove);
        list("would write outside the installation", outside);
        printf("  space:\n%s", spaceText.c_str());
        for (const std::string& r : stop)
            printf("  running now, to stop before the list's check comes: %s\n", r.c_str());
        printf("plan: the run would go ahead (%zu changes)\n", changes);
    }
    fflush(stdout);
    exit(SETUP_EXIT_OK);
}
