// Parsing and laying out a large help file (over 1 MB of HTML with paragraphs,
// lists and tables) against `w3m -dump` of the same file.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "html.h"

namespace {

std::string MakePage() {
    std::string h = "<html><head><title>Large help</title></head><body>\n";
    int section = 0;
    while (h.size() < 1200000) {
        section++;
        h += "<h2><a name=\"s" + std::to_string(section) + "\">Section " +
             std::to_string(section) + "</a></h2>\n";
        for (int p = 0; p < 3; p++) {
            h += "<p>The queue administration tool keeps every print queue of the "
                 "system in step with the spooler; see <a href=\"#s" +
                 std::to_string(section + 1) + "\">the next section</a> for the &copy; "
                 "notice, the paper sizes and the copies a job may ask for. "
                 "Each queue has a driver, a form and a banner page.</p>\n";
        }
        h += "<ol>";
        for (int i = 0; i < 5; i++)
            h += "<li>Step " + std::to_string(i + 1) + " of the set-up of queue " +
                 std::to_string(section) + "</li>";
        h += "</ol>\n<table border cellpadding=7 width=\"80%\">";
        for (int r = 0; r < 4; r++) {
            h += "<tr>";
            for (int c = 0; c < 3; c++)
                h += "<td>cell " + std::to_string(r) + "." + std::to_string(c) +
                     " with some words</td>";
            h += "</tr>";
        }
        h += "</table>\n";
    }
    h += "</body></html>\n";
    return h;
}

struct Fixture {
    std::string dir, file;
    Fixture() {
        char tmpl[] = "/tmp/kavel_bench_htmlXXXXXX";
        dir = mkdtemp(tmpl);
        file = dir + "/large.html";
        FILE *f = fopen(file.c_str(), "w");
        std::string page = MakePage();
        fwrite(page.data(), 1, page.size(), f);
        fclose(f);
    }
    ~Fixture() {
        unlink(file.c_str());
        rmdir(dir.c_str());
    }
};

Fixture &F() {
    static Fixture f;
    return f;
}

// Each run happens in a child of its own: loaded files stay loaded for the
// life of a process, and w3m, too, is a process of its own.
void BM_HelpParseLayout(benchmark::State &state) {
    const char *path = F().file.c_str();
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            HtmlFile *f = ParseHtmlFile(path, nullptr);
            if (!f || !pCurrentPage || !pCurrentPage->image)
                _exit(2);
            FILE *out = fopen("/dev/null", "w");
            fputs(pCurrentPage->image, out);
            fclose(out);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("parse failed");
    }
}

void BM_W3mDump(benchmark::State &state) {
    std::string cmd = "w3m -dump -T text/html '" + F().file + "' >/dev/null 2>&1";
    for (auto _ : state) {
        if (system(cmd.c_str()) != 0)
            state.SkipWithError("w3m failed");
    }
}

}  // namespace

BENCHMARK(BM_HelpParseLayout)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_W3mDump)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
