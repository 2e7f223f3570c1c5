// Parsing and laying out large help files against `w3m -dump -cols 132` of
// the same files: pages of 1 MB and of 8 MB made of the same sections
// (paragraphs, lists, tables, links; the ratio of the two shows how the cost
// grows), and a page of 80,000 links, whose help menu is built as well.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "HelpTty.h"
#include "html.h"

namespace {

std::string MakePage(size_t size)
{
    std::string h = "<html><head><title>Large help</title></head><body>\n";
    int section = 0;
    while (h.size() < size) {
        section++;
        h += "<h2><a name=\"s" + std::to_string(section) + "\">Section " +
             std::to_string(section) + "</a></h2>\n";
        for (int p = 0; p < 3; p++) {
            h += "<p>The queue administration tool keeps <b>every</b> print queue of the "
                 "system in step with the spooler; see <a href=\"#s" +
                 std::to_string(section + 1) + "\">the next section</a> for the &copy; "
                 "notice, the paper sizes and the <i>copies</i> a job may ask for. "
                 "Each queue has a driver, a form and a banner page.</p>\n";
        }
        h += "<ol>";
        for (int i = 0; i < 5; i++)
            h += "<li>Step " + std::to_string(i + 1) + " of the set-up of queue " +
                 std::to_string(section) + "</li>";
        h += "</ol>\n<ul><li>one<li>two<ul><li>nested</ul></ul>\n"
             "<pre>  lpadmin -p queue\t-v device</pre>\n"
             "<table border cellpadding=7 width=\"80%\">";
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

std::string MakeLinks(int links)
{
    std::string h = "<html><head><title>Index</title></head><body><p>\n";
    for (int i = 0; i < links; i++)
        h += "<a href=\"#e" + std::to_string(i) + "\">entry " + std::to_string(i) + "</a>\n";
    h += "</p>\n";
    for (int i = 0; i < links; i += 100)
        h += "<p><a name=\"e" + std::to_string(i) + "\">Entry " + std::to_string(i) + "</a></p>\n";
    h += "</body></html>\n";
    return h;
}

struct Fixture {
    std::string dir, small, large, links;
    Fixture()
    {
        char tmpl[] = "/tmp/kavel_bench_htmlXXXXXX";
        dir = mkdtemp(tmpl);
        small = Write("small.html", MakePage(1000000));
        large = Write("large.html", MakePage(8000000));
        links = Write("links.html", MakeLinks(80000));
    }
    ~Fixture()
    {
        unlink(small.c_str());
        unlink(large.c_str());
        unlink(links.c_str());
        rmdir(dir.c_str());
    }
    std::string Write(const char *name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "w");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return path;
    }
};

Fixture &F()
{
    static Fixture f;
    return f;
}

// Each run happens in a child of its own: loaded files stay loaded for the
// life of a process, and w3m, too, is a process of its own.
void Ours(benchmark::State &state, const std::string &path, bool menu)
{
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            HtmlPageCols = HTML_IMAGE_COLS;
            HtmlCharset = HTML_CHARSET_UTF8;
            HtmlFile *f = ParseHtmlFile(path.c_str(), nullptr);
            if (!f || !pCurrentPage || !pCurrentPage->image)
                _exit(2);
            if (menu)
                TtyHelpBuildMenuItems();
            FILE *out = fopen("/dev/null", "w");
            for (ListNode *n = f->pages.pHead; n; n = n->pNext)
                fputs(((HtmlPage *)n->pItem)->image, out);
            fclose(out);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("parse failed");
    }
}

void W3m(benchmark::State &state, const std::string &path)
{
    std::string cmd = "w3m -dump -cols 132 -T text/html '" + path + "' >/dev/null 2>&1";
    for (auto _ : state) {
        if (system(cmd.c_str()) != 0)
            state.SkipWithError("w3m failed");
    }
}

void BM_HelpParseLayout(benchmark::State &state) { Ours(state, F().small, false); }
void BM_W3mDump(benchmark::State &state) { W3m(state, F().small); }
void BM_HelpParseLayout8MB(benchmark::State &state) { Ours(state, F().large, false); }
void BM_W3mDump8MB(benchmark::State &state) { W3m(state, F().large); }
void BM_HelpLinks80k(benchmark::State &state) { Ours(state, F().links, true); }
void BM_W3mDumpLinks80k(benchmark::State &state) { W3m(state, F().links); }

}  // namespace

BENCHMARK(BM_HelpParseLayout)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_W3mDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HelpParseLayout8MB)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_W3mDump8MB)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_HelpLinks80k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_W3mDumpLinks80k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
