// Parsing and laying out a large help file (over 1 MB of HTML with paragraphs,
// lists and tables) against `w3m -dump` of the same file.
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

#include "bench_result.h"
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
    std::string dir, file, ours, peer;
    Fixture() {
        char tmpl[] = "/tmp/kavel_bench_htmlXXXXXX";
        dir = mkdtemp(tmpl);
        file = dir + "/large.html";
        ours = dir + "/ours.txt";
        peer = dir + "/peer.txt";
        FILE *f = fopen(file.c_str(), "w");
        std::string page = MakePage();
        fwrite(page.data(), 1, page.size(), f);
        fclose(f);
    }
    ~Fixture() {
        unlink(file.c_str());
        unlink(ours.c_str());
        unlink(peer.c_str());
        rmdir(dir.c_str());
    }
};

Fixture &F() {
    static Fixture f;
    return f;
}

// The words of a page text with their counts, in sorted order, one
// "word count" line each, into the digest.  Entities are laid out by each
// side in its own way; the page's words are plain letters and digits.  Our
// page text opens with the page title on a line of its own, which w3m -dump
// leaves out: skipFirstLine drops it.
bool ReportWords(benchmark::State &state, const std::string &path, bool skipFirstLine) {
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
        return false;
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
    ReportResult(state, "1.2 MB page laid out once per run: " + std::to_string(words) + " words (" +
                            std::to_string(touching) + " against a column rule)", d);
    return true;
}

// Each run happens in a child of its own: loaded files stay loaded for the
// life of a process, and w3m, too, is a process of its own.
void BM_HelpParseLayout(benchmark::State &state) {
    const char *path = F().file.c_str();
    const char *text = F().ours.c_str();
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            HtmlFile *f = ParseHtmlFile(path, nullptr);
            if (!f || !pCurrentPage || !pCurrentPage->image)
                _exit(2);
            FILE *out = fopen(text, "w");
            if (!out || fputs(pCurrentPage->image, out) < 0 || fclose(out) != 0)
                _exit(3);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("parse failed");
            return;
        }
    }
    ReportWords(state, text, true);
}

void BM_W3mDump(benchmark::State &state) {
    std::string cmd = "w3m -dump -T text/html '" + F().file + "' >'" + F().peer + "' 2>&1";
    for (auto _ : state) {
        if (system(cmd.c_str()) != 0) {
            state.SkipWithError("w3m failed");
            return;
        }
    }
    ReportWords(state, F().peer, false);
}

}  // namespace

BENCHMARK(BM_HelpParseLayout)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_W3mDump)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
