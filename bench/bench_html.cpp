// Parsing and laying out large help files against `w3m -dump -cols 132` of
// the same files: pages of 1 MB and of 8 MB made of the same sections
// (paragraphs, lists, tables, links; the ratio of the two shows how the cost
// grows), and a page of 80,000 links, whose help menu is built as well.
//
// Both sides write their page text to a file; the result compared is the
// page's words (runs of letters and digits, counted, in sorted order), since
// the two lay the same words out differently (line breaks, table frames),
// and the number of places where a word touches a column rule (none).
#include <benchmark/benchmark.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "HelpTty.h"
#include "bench_result.h"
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
        for (const std::string &page : {small, large, links})
            for (const char *ext : {"", ".ours.txt", ".peer.txt"})
                unlink((page + ext).c_str());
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

// The words of a page text with their counts, in sorted order, one
// "word count" line each, into the digest.  Entities are laid out by each
// side in its own way; the page's words are plain letters and digits.  Our
// page text opens with the page title on a line of its own, which w3m -dump
// leaves out: skipFirstLine drops it.
void ReportWords(benchmark::State &state, const std::string &what, const std::string &path,
                 bool skipFirstLine)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (skipFirstLine)
        text.erase(0, text.find('\n') == std::string::npos ? text.size() : text.find('\n') + 1);
    std::map<std::string, long> count;
    std::string word;
    long words = 0;
    for (size_t i = 0; i <= text.size(); i++) {
        if (i < text.size() && isalnum((unsigned char)text[i])) {
            word += text[i];
        } else if (!word.empty()) {
            count[word]++;
            words++;
            word.clear();
        }
    }
    if (words == 0) {
        state.SkipWithError(("no words in " + path).c_str());
        return;
    }
    // Both keep a blank between a table cell's text and its column rules
    // ("|", or the box-drawing "\u2502" of w3m).
    long touching = 0;
    auto inWord = [&](size_t i) { return i < text.size() && isalnum((unsigned char)text[i]); };
    for (size_t i = 0; i < text.size(); i++) {
        size_t len = text[i] == '|' ? 1 : text.compare(i, 3, "\xe2\x94\x82") == 0 ? 3 : 0;
        if (len && ((i > 0 && inWord(i - 1)) || inWord(i + len)))
            touching++;
    }
    ResultDigest d;
    for (const auto &w : count)
        d.Add(w.first + " " + std::to_string(w.second) + "\n");
    d.Add("against a column rule " + std::to_string(touching) + "\n");
    ReportResult(state, what + " laid out once per run: " + std::to_string(words) + " words (" +
                            std::to_string(touching) + " against a column rule)", d);
}

// Each run happens in a child of its own: loaded files stay loaded for the
// life of a process, and w3m, too, is a process of its own.  The text of the
// last run is what gets compared.
void Ours(benchmark::State &state, const std::string &what, const std::string &path, bool menu)
{
    std::string text = path + ".ours.txt";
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
            FILE *out = fopen(text.c_str(), "w");
            if (!out)
                _exit(3);
            for (ListNode *n = f->pages.pHead; n; n = n->pNext)
                if (fputs(((HtmlPage *)n->pItem)->image, out) < 0)
                    _exit(3);
            if (fclose(out) != 0)
                _exit(3);
            _exit(0);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError(("parse and layout of " + path + " failed").c_str());
            return;
        }
    }
    ReportWords(state, what, text, true);
}

void W3m(benchmark::State &state, const std::string &what, const std::string &path)
{
    std::string text = path + ".peer.txt";
    std::string cmd = "w3m -dump -cols 132 -T text/html '" + path + "' >'" + text + "' 2>&1";
    for (auto _ : state) {
        if (system(cmd.c_str()) != 0) {
            state.SkipWithError(("w3m -dump of " + path + " failed").c_str());
            return;
        }
    }
    ReportWords(state, what, text, false);
}

const char kSmall[] = "1 MB page";
const char kLarge[] = "8 MB page";
const char kLinks[] = "page of 80000 links";

void BM_HelpParseLayout(benchmark::State &state) { Ours(state, kSmall, F().small, false); }
void BM_W3mDump(benchmark::State &state) { W3m(state, kSmall, F().small); }
void BM_HelpParseLayout8MB(benchmark::State &state) { Ours(state, kLarge, F().large, false); }
void BM_W3mDump8MB(benchmark::State &state) { W3m(state, kLarge, F().large); }
void BM_HelpLinks80k(benchmark::State &state) { Ours(state, kLinks, F().links, true); }
void BM_W3mDumpLinks80k(benchmark::State &state) { W3m(state, kLinks, F().links); }

}  // namespace

BENCHMARK(BM_HelpParseLayout)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_W3mDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HelpParseLayout8MB)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_W3mDump8MB)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_HelpLinks80k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_W3mDumpLinks80k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
