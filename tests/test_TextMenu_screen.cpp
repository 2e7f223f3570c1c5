// Tests of the screen layer (screen image, refresh, message box, terminal
// operations) and of the pick-one and pick-many screens of the text menu
// engine.  Screens are checked as a person would see them: the output is
// played on a small VT100 screen model, and one dialogue runs in a real
// pseudo-terminal.
#include <gtest/gtest.h>

#include "MemMgr.h"
#include "NlsUtils.h"
#include "TextMenu.h"
#include "utils.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace screen_test {

// ---- helpers ---------------------------------------------------------------

std::string ReadAll(const std::string &path)
{
    // Opened in binary, so the bytes come back unchanged. A missing or empty file gives an empty
    // string, not an error, which lets a test poll for a file that another process has yet to
    // write.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces what the file held. The file exists from the moment it is opened, but the text may
// reach it only when f is closed on return, so a reader in another process has to wait for content
// and not for the file.
void WriteAll(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// A scratch directory of its own, removed at the end.
struct Scratch {
    // Stays empty when the directory could not be made, which keeps the destructor from removing
    // anything.
    std::string dir;
    Scratch()
    {
        char tmpl[] = "/tmp/t_textmenu_screen_XXXXXX";
        // mkdtemp fills in the six X characters of tmpl in place, so the name is copied only after
        // it has succeeded.
        if (mkdtemp(tmpl) != NULL)
            dir = tmpl;
    }
    ~Scratch()
    {
        // The overload with an error code is used because a destructor must not throw when
        // something cannot be removed.
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
    std::string Path(const std::string &name) const { return dir + "/" + name; }
};

// What a VT100-like terminal shows after the output: the control sequences
// the screen layer uses (cursor position, erase), carriage return, line feed
// and the deferred automatic margin of xterm-like terminals.
class ScreenModel {
public:
    // The grid holds one string of blanks per row, each exactly cols long. Cells are only
    // overwritten afterwards, so the length of a row does not change.
    ScreenModel(int cols, int rows) : cols_(cols), rows_(rows), grid_(rows, std::string(cols, ' ')) {}

    // Cursor and cells carry over from one call to the next, but a half-received control sequence
    // does not. Output that arrives in pieces must therefore be collected and fed as a whole.
    void Feed(const std::string &out)
    {
        for (size_t i = 0; i < out.size(); i++) {
            char ch = out[i];
            if (ch == '\033' && i + 1 < out.size() && out[i + 1] == '[') {
                // Collects digits and semicolons up to the final letter. For ESC [ 2 4 ; 8 H the
                // parameters are "24;8" and the final character is H.
                size_t j = i + 2;
                std::string params;
                while (j < out.size() && (isdigit((unsigned char)out[j]) || out[j] == ';'))
                    params += out[j++];
                // A sequence cut off at the end of the output has no final character and is
                // dropped.
                if (j < out.size())
                    Control(out[j], params);
                // i now stands on the final character, and the loop's own i++ steps over it.
                i = j;
                continue;
            }
            if (ch == '\r') {
                x_ = 0;
                pending_ = false;
            } else if (ch == '\n') {
                // A line feed keeps the column. The return to column 0 needs a carriage return or
                // the automatic margin.
                LineFeed();
            } else if (ch == '\b') {
                if (x_ > 0)
                    x_--;
                // Leaving the margin by backspace cancels the postponed wrap, so the next
                // character does not go to a new row.
                pending_ = false;
            } else if ((unsigned char)ch >= ' ') {
                // The wrap is carried out only when another printable character follows. With 80
                // columns the 80th character leaves the cursor in column 79, and the 81st goes to
                // column 0 of the next row. Filling the bottom right cell thus does not scroll by
                // itself.
                if (pending_) {
                    x_ = 0;
                    LineFeed();
                }
                grid_[y_][x_] = ch;
                if (x_ == cols_ - 1)
                    pending_ = true;
                else
                    x_++;
            }
        }
    }

    // Line n, 0-based, without its trailing blanks.
    std::string Line(int n) const
    {
        std::string s = grid_[n];
        // In a blank row find_last_not_of gives npos, and npos + 1 is 0, so the whole string is
        // erased and the result is empty.
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
    }
    std::string Text() const
    {
        std::string all;
        for (int r = 0; r < rows_; r++)
            all += Line(r) + "\n";
        return all;
    }
    int CursorX() const { return x_; }
    int CursorY() const { return y_; }

private:
    // On the last row the cursor stays where it is and the content moves: the top row is lost and
    // a blank one comes in at the bottom.
    void LineFeed()
    {
        pending_ = false;
        if (y_ < rows_ - 1) {
            y_++;
            return;
        }
        grid_.erase(grid_.begin());
        grid_.push_back(std::string(cols_, ' '));
    }
    void Control(char final, const std::string &params)
    {
        std::vector<int> n;
        std::stringstream ss(params);
        std::string part;
        // An empty parameter counts as 0, so ";5" gives 0 and 5. No parameters at all leave the
        // vector empty, and the uses below supply the defaults.
        while (std::getline(ss, part, ';'))
            n.push_back(part.empty() ? 0 : atoi(part.c_str()));
        pending_ = false;
        if (final == 'H' || final == 'f') {
            // Terminal positions count from 1 and a missing or zero value means 1, while the grid
            // counts from 0. "24;8" becomes row 23, column 7, and a position outside the screen is
            // held at its edge.
            int row = n.size() > 0 && n[0] > 0 ? n[0] : 1;
            int col = n.size() > 1 && n[1] > 0 ? n[1] : 1;
            y_ = std::min(row, rows_) - 1;
            x_ = std::min(col, cols_) - 1;
        } else if (final == 'J') {
            // Erasing leaves the cursor where it was. Mode 2 blanks everything, and mode 0, the
            // default, blanks from the cursor's cell to the end of the screen.
            int mode = n.empty() ? 0 : n[0];
            for (int r = 0; r < rows_; r++) {
                for (int c = 0; c < cols_; c++) {
                    bool after = r > y_ || (r == y_ && c >= x_);
                    if (mode == 2 || (mode == 0 && after) || (mode == 1 && !after))
                        grid_[r][c] = ' ';
                }
            }
        } else if (final == 'K') {
            for (int c = x_; c < cols_; c++)
                grid_[y_][c] = ' ';
        }
    }

    int cols_, rows_;
    std::vector<std::string> grid_;
    int x_ = 0, y_ = 0;
    // Set while the cursor stands on the last column with its cell already written, so that the
    // wrap is still due.
    bool pending_ = false;
};

// The screens of an output, one per clearing of the terminal.
std::vector<std::string> SplitScreens(const std::string &out)
{
    // The same bytes that ClearScreen sends, as ClearScreenBlanksTheCellsAndTheTerminal checks. If
    // that sequence changed, no screens would be found here.
    static const std::string clear = "\033[H\033[2J";
    std::vector<std::string> parts;
    // Output before the first clearing belongs to no screen and is left out. Output without a
    // clearing gives an empty vector.
    size_t at = out.find(clear);
    while (at != std::string::npos) {
        size_t next = out.find(clear, at + clear.size());
        // A part starts with its own clearing and reaches up to the next one, or to the end of the
        // output for the last part.
        parts.push_back(out.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return parts;
}

// Each part is played on a new model, so a returned screen shows nothing left over from the one
// before. The results are in the order in which the screens were drawn.
std::vector<std::string> Render(int cols, int rows, const std::string &out)
{
    std::vector<std::string> screens;
    for (const std::string &part : SplitScreens(out)) {
        ScreenModel m(cols, rows);
        m.Feed(part);
        screens.push_back(m.Text());
    }
    return screens;
}

// Lines count from 0. Where the text ends in a line feed, as ScreenModel::Text() builds it, a
// number past the last line gives an empty string.
std::string LineOf(const std::string &screen, int n)
{
    std::stringstream ss(screen);
    std::string line;
    for (int i = 0; i <= n && std::getline(ss, line); i++) {
    }
    return line;
}

// Runs fn in a child process with standard input from the text, standard
// output into a file and the terminal size given through COLUMNS and LINES
// (cols 0: neither is set).  The child's result text comes back with what
// it printed.
struct ChildResult {
    std::string out;     // standard output
    std::string result;  // what fn returned
    std::string rest;    // standard input left unread
    // The raw status from waitpid, so 0 means that the child exited normally with code 0. A crash
    // or a failed redirection gives another value.
    int status = -1;
};

ChildResult RunChild(int cols, int rows, const std::string &input, const std::function<std::string()> &fn)
{
    // The files in this directory carry the data between the two processes. Changes that fn makes
    // to the environment, to globals or to static members stay in the child.
    Scratch s;
    WriteAll(s.Path("in"), input);
    ChildResult r;
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        if (cols > 0) {
            setenv("COLUMNS", std::to_string(cols).c_str(), 1);
            setenv("LINES", std::to_string(rows).c_str(), 1);
        } else {
            unsetenv("COLUMNS");
            unsetenv("LINES");
        }
        // Reopening the streams, and not just the descriptors, also gives stdio fresh buffers. On
        // failure the child leaves with code 3 and writes no result, so the caller sees an empty
        // one.
        if (freopen(s.Path("in").c_str(), "r", stdin) == NULL ||
            freopen(s.Path("out").c_str(), "w", stdout) == NULL)
            _exit(3);
        std::string res = fn();
        // _exit does not flush stdio, so without this line the output of fn could be lost.
        fflush(stdout);
        std::string rest;
        int ch;
        // Read through the stdin stream, because its buffer may already hold more of the file than
        // fn has used. Reading the descriptor would miss that part.
        while ((ch = getchar()) != EOF)
            rest += (char)ch;
        WriteAll(s.Path("result"), res);
        WriteAll(s.Path("rest"), rest);
        // Ends the child here, without exit handlers and without going back into the test program,
        // which would otherwise run on twice.
        _exit(0);
    }
    int status = 0;
    // The files are complete only once the child has ended, so this wait comes before the reads.
    waitpid(pid, &status, 0);
    r.status = status;
    r.out = ReadAll(s.Path("out"));
    r.result = ReadAll(s.Path("result"));
    r.rest = ReadAll(s.Path("rest"));
    return r;
}

// Output of fn in this process.
std::string CaptureStdout(const std::function<void()> &fn)
{
    Scratch s;
    // Text printed earlier must leave the buffer now, or it would end up in the capture file.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int fd = open(s.Path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    // Descriptor 1 refers to the file by now, so this one is no longer needed.
    close(fd);
    fn();
    // Has to come before standard output is put back; otherwise what fn left in the buffer would
    // go to the real output.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return ReadAll(s.Path("out"));
}

// An image of a fixed size with guard bytes behind its cells.
struct Image {
    ScreenImage img{};
    std::vector<char> cells;
    static const int Guard = 64;
    // All cells, guard included, start as '#', and then the cells of the image are blanked. An
    // overrun shows as a changed guard byte.
    Image(int cols, int rows) : cells((size_t)cols * rows + Guard, '#')
    {
        img.Cols = cols;
        img.Rows = rows;
        // Columns count from 0 and lines from 1, so the starting position is the top left cell.
        img.CurY = 1;
        // pCells points into this object's own vector. A copy of an Image would still point at the
        // cells of the original.
        img.pCells = cells.data();
        std::fill(cells.begin(), cells.begin() + (long)cols * rows, ' ');
    }
    std::string Cells() const { return std::string(cells.data(), (size_t)img.Cols * img.Rows); }
    std::string Row(int r) const { return std::string(cells.data() + (size_t)r * img.Cols, img.Cols); }
    bool GuardIntact() const
    {
        for (int i = 0; i < Guard; i++) {
            if (cells[(size_t)img.Cols * img.Rows + i] != '#')
                return false;
        }
        return true;
    }
};

// ---- screen layer: writing into the image --------------------------------

TEST(ScreenLayer, WriteStringCorrectsThePosition)
{
    struct Case {
        int x, y;            // position set
        int cell;            // first cell written
        int storedX, storedY;
    };
    const Case cases[] = {
        {3, 0, 3, 3, 1},      // line 0: line 1
        {81, 2, 80, 0, 2},    // column Cols + 1: column 0
        {-2, 2, 80, 0, 2},
        {5, 25, 5, 5, 1},     // below the last line: line 1
        {80, 1, 80, 80, 1},   // column Cols stays: the next row's first cell
        {79, 24, 1919, 79, 24},
    };
    for (const Case &c : cases) {
        // A new image for each case, so the search finds no X from an earlier one.
        Image im(80, 24);
        SetPosition(&im.img, c.x, c.y);
        WriteString(&im.img, "%s", "X");
        EXPECT_EQ(im.Cells().find('X'), (size_t)c.cell) << c.x << "," << c.y;
        EXPECT_EQ(im.img.CurX, c.storedX);
        EXPECT_EQ(im.img.CurY, c.storedY);
        EXPECT_TRUE(im.GuardIntact());
    }
}

TEST(ScreenLayer, WriteStringWrapsIntoTheNextRowWithoutMoving)
{
    Image im(80, 24);
    SetPosition(&im.img, 0, 1);
    std::string text(85, 'w');
    WriteString(&im.img, "%s", text.c_str());
    EXPECT_EQ(im.Row(0), std::string(80, 'w'));
    EXPECT_EQ(im.Row(1), std::string(5, 'w') + std::string(75, ' '));
    // The position stays where SetPosition put it. A second write without a new SetPosition would
    // start on the same cell.
    EXPECT_EQ(im.img.CurX, 0);
    EXPECT_EQ(im.img.CurY, 1);
}

TEST(ScreenLayer, WriteStringFormatsAtMost511Characters)
{
    Image im(80, 24);
    SetPosition(&im.img, 0, 1);
    std::string text(700, 'z');
    // The 700 letters already exceed the limit, so the 5 behind them does not appear. The first
    // cell that is not 'z' is number 511, column 31 of the seventh row.
    WriteString(&im.img, "%s%d", text.c_str(), 5);
    std::string cells = im.Cells();
    EXPECT_EQ(cells.find_first_not_of('z'), 511u);
}

TEST(ScreenLayer, WritesAreCutAtTheLastCell)
{
    Image im(20, 4);
    SetPosition(&im.img, 15, 4);
    WriteString(&im.img, "%s", "0123456789");
    EXPECT_EQ(im.Row(3), std::string(15, ' ') + "01234");
    EXPECT_TRUE(im.GuardIntact());

    // FillArea counts both column and row from 0. Row 2 starts at cell 58 and fills cells 58 to
    // 67, of which the last eight lie in row 3. Row 3 starts at cell 78, and only 78 and 79 are
    // inside the image.
    FillArea(&im.img, 18, 2, 10, 5, '+');
    EXPECT_EQ(im.Row(2).substr(18), "++");
    EXPECT_EQ(im.Row(3), "++++++++       012++");  // rows run on like cell numbers
    EXPECT_TRUE(im.GuardIntact());

    // The first row would be cells -25 to -18 and is skipped as a whole. The second is cells -5 to
    // 2, of which 0 to 2 are written.
    FillArea(&im.img, -5, -1, 8, 2, '-');        // cells before the first are skipped
    EXPECT_EQ(im.Row(0).substr(0, 3), "---");
    EXPECT_TRUE(im.GuardIntact());
}

TEST(ScreenLayer, FillAreaSetsItsCells)
{
    Image im(10, 4);
    FillArea(&im.img, 2, 0, 3, 2, 'c');
    EXPECT_EQ(im.Row(0), "  ccc     ");
    EXPECT_EQ(im.Row(1), "  ccc     ");
    EXPECT_EQ(im.Row(2), std::string(10, ' '));
    FillArea(&im.img, 0, 3, 2, 1, 0);  // a NUL fill leaves blanks, never NUL
    EXPECT_EQ(im.Row(3), std::string(10, ' '));
}

TEST(ScreenLayer, NumberScreenIsBoundedByTheImage)
{
    Image full(80, 24);
    NumberScreen(&full.img);
    std::string cells = full.Cells();
    // ASSERT ends the test at the first wrong cell, where EXPECT could report up to 1920 of them.
    for (size_t k = 0; k < cells.size(); k++)
        ASSERT_EQ(cells[k], (char)('0' + k % 10)) << k;

    Image small(30, 5);
    NumberScreen(&small.img);
    // Row 4 starts at cell 120, whose digit is 0, so the row counts from 0 again.
    EXPECT_EQ(small.Row(4), "012345678901234567890123456789");
    EXPECT_TRUE(small.GuardIntact());

    Image wide(100, 24);
    NumberScreen(&wide.img);
    std::string w = wide.Cells();
    // Numbering stops after 1920 cells, that is 80 * 24, even when the image has 2400. The last
    // digit is 1919 % 10 = 9.
    EXPECT_EQ(w[1919], '9');
    EXPECT_EQ(w.substr(1920), std::string(w.size() - 1920, ' '));
}

// ---- screen layer: refresh --------------------------------------------------

TEST(ScreenLayer, RefreshPrintsEveryCellButTheLast)
{
    Image im(80, 24);
    NumberScreen(&im.img);
    int rc = -1;
    std::string out = CaptureStdout([&] { rc = Refresh(&im.img); });
    EXPECT_EQ(rc, 0);
    // 80 * 24 - 1 characters. Writing the bottom right cell can make a terminal scroll, and then
    // the top line would be gone.
    ASSERT_EQ(out.size(), 1919u);
    // The rows follow each other without line feeds, so the terminal's automatic margin has to
    // break them. The display is right only if the image is as wide as the terminal.
    EXPECT_EQ(out, im.Cells().substr(0, 1919));
}

TEST(ScreenLayer, LineFeedInACellEndsTheRowAndShiftsTheRest)
{
    Image im(10, 3);
    for (int k = 0; k < 30; k++)
        im.cells[k] = (char)('a' + k % 26);
    // A row takes at most ten cells, starting where the row before it stopped. The line feed ends
    // row 0 after three cells and is itself left out of the output, which is 3 + 10 + 10 = 23
    // characters long. Cells 24 to 29 find no room.
    im.cells[3] = '\n';
    std::string cells = im.Cells();
    std::string out = CaptureStdout([&] { Refresh(&im.img); });
    // row 0: cells 0-2; row 1: cells 4-13; row 2: cells 14-23
    EXPECT_EQ(out, cells.substr(0, 3) + cells.substr(4, 20));
}

TEST(ScreenLayer, RefreshOfAFullScreenShowsTheImage)
{
    Image im(40, 6);
    std::string out = CaptureStdout([&] {
        ClearScreen(&im.img);
        SetPosition(&im.img, 2, 1);
        WriteString(&im.img, "%s", "top line");
        SetPosition(&im.img, 31, 6);
        WriteString(&im.img, "%s", "last line");  // its last character is never printed
        Refresh(&im.img);
    });
    ScreenModel m(40, 6);
    m.Feed(out);
    EXPECT_EQ(m.Line(0), "  top line");
    EXPECT_EQ(m.Line(5), std::string(31, ' ') + "last lin");
    EXPECT_EQ(m.Line(2), "");
}

// ---- screen layer: terminal operations -----------------------------------

TEST(ScreenLayer, ClearScreenBlanksTheCellsAndTheTerminal)
{
    Image im(10, 2);
    NumberScreen(&im.img);
    std::string out = CaptureStdout([&] { ClearScreen(&im.img); });
    EXPECT_EQ(im.Cells(), std::string(20, ' '));
    EXPECT_EQ(out, "\033[H\033[2J");
}

TEST(ScreenLayer, MoveCursorCountsFromZero)
{
    Image im(80, 24);
    // Both arguments count from 0 and the column comes first, while the terminal wants the row
    // first and counts from 1. Column 7 and row 23 become 24;8.
    std::string out = CaptureStdout([&] { MoveCursor(&im.img, 0, 0); MoveCursor(&im.img, 7, 23); });
    EXPECT_EQ(out, "\033[1;1H\033[24;8H");
}

TEST(ScreenLayer, GetTermInfoTakesTheSizeFromTheEnvironmentOrDefaults)
{
    struct Case {
        int cols, rows;
        const char *expected;
    };
    // The child has files as standard input and output, so no terminal there can give a size. The
    // second case sets neither variable and gets 80 x 24.
    for (const Case &c : {Case{100, 30, "100x30 blank"}, Case{0, 0, "80x24 blank"}}) {
        ChildResult r = RunChild(c.cols, c.rows, "", [] {
            ScreenImage *p = GetTermInfo(NULL);
            if (p == NULL)
                return std::string("none");
            std::string cells(p->pCells, (size_t)p->Cols * p->Rows);
            bool blank = cells.find_first_not_of(' ') == std::string::npos;
            return std::to_string(p->Cols) + "x" + std::to_string(p->Rows) + (blank ? " blank" : " dirty");
        });
        EXPECT_EQ(r.result, c.expected);
    }
}

TEST(ScreenLayer, GetTermInfoRenewsAnImage)
{
    ChildResult r = RunChild(40, 10, "", [] {
        ScreenImage *p = GetTermInfo(NULL);
        // Fills the cells with digits first, so the blank check below shows that the renewed image
        // was cleared and not merely resized.
        NumberScreen(p);
        setenv("COLUMNS", "50", 1);
        setenv("LINES", "12", 1);
        // The result is used from here on in place of p, for the cells now number 50 * 12 and no
        // longer 40 * 10.
        ScreenImage *q = GetTermInfo(p);
        std::string cells(q->pCells, (size_t)q->Cols * q->Rows);
        bool blank = cells.find_first_not_of(' ') == std::string::npos;
        return std::to_string(q->Cols) + "x" + std::to_string(q->Rows) + (blank ? " blank" : " dirty");
    });
    EXPECT_EQ(r.result, "50x12 blank");
}

TEST(ScreenLayer, GetTermInfoAsksTheTerminal)
{
    Scratch s;
    struct winsize ws {};
    ws.ws_col = 120;
    ws.ws_row = 40;
    int master = -1;
    // The child gets the new terminal as standard input, output and error, with the size taken
    // from ws.
    pid_t pid = forkpty(&master, NULL, NULL, &ws);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("COLUMNS", "10", 1);  // the terminal's own size wins
        setenv("LINES", "5", 1);
        ScreenImage *p = GetTermInfo(NULL);
        // The size goes through a file because standard output is the terminal under test.
        WriteAll(s.Path("size"), std::to_string(p->Cols) + "x" + std::to_string(p->Rows));
        _exit(0);
    }
    char buf[256];
    // Draining the terminal keeps the child from blocking on a full buffer. The loop ends when the
    // child's side is closed, which read reports as end of file or as an error.
    while (read(master, buf, sizeof(buf)) > 0) {
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_EQ(ReadAll(s.Path("size")), "120x40");
}

// ---- screen layer: the message box -------------------------------------------

std::vector<std::string> BoxLines(const std::string &out, int x, int y, int w, int count)
{
    // x and y count from 0 here. The rows come without trailing blanks, so a row that ends at or
    // before column x gives an empty string, and substr is not asked for a start beyond its end.
    ScreenModel m(80, 24);
    m.Feed(out);
    std::vector<std::string> lines;
    for (int i = 0; i < count; i++)
        lines.push_back(m.Line(y + i).size() > (size_t)x ? m.Line(y + i).substr(x, w) : "");
    return lines;
}

TEST(ScreenLayer, OverlayBoxWithPressEnter)
{
    ChildResult r = RunChild(80, 24, "\nrest", [] {
        static Image im(80, 24);
        // The size is that of the text area, 20 by 2. A star and a blank on either side make the
        // box 24 wide, and the two borders make it four rows high.
        SetOvlInfo(&im.img, 5, 3, 20, 2);
        SetPosition(&im.img, 7, 9);
        ScreenImage *p = Overlay(&im.img, "0123456789", 1);
        return std::string(p == &im.img ? "same" : "other");
    });
    EXPECT_EQ(r.result, "same");
    EXPECT_EQ(r.rest, "rest");  // one character read
    // Asks for more columns and one more row than the box has, so that anything drawn outside it
    // would show.
    std::vector<std::string> box = BoxLines(r.out, 5, 3, 30, 5);
    EXPECT_EQ(box[0], std::string(24, '*'));
    EXPECT_EQ(box[1], "* 0123456789           *");
    EXPECT_EQ(box[2], "* Press enter          *");
    EXPECT_EQ(box[3], std::string(24, '*'));
    EXPECT_EQ(box[4], "");
    // the cursor is back at the write position
    EXPECT_NE(r.out.rfind("\033[10;8H"), std::string::npos);
    // The sequence stands at the very end: nothing is printed after the cursor has been put back.
    // Position 7, 9 is row 10, column 8 in the terminal's own counting.
    EXPECT_EQ(r.out.substr(r.out.size() - strlen("\033[10;8H")), "\033[10;8H");
}

TEST(ScreenLayer, OverlayBoxWithoutWaitAndWithLineFeeds)
{
    ChildResult r = RunChild(80, 24, "x", [] {
        static Image im(80, 24);
        SetOvlInfo(&im.img, 0, 0, 8, 3);
        // A line feed starts a new row, and so does a row with its eight characters full. The
        // second line therefore breaks into "two line" and "s", which fills the three rows asked
        // for.
        Overlay(&im.img, "one\ntwo lines", 0);
        return std::string();
    });
    EXPECT_EQ(r.rest, "x");  // nothing read
    std::vector<std::string> box = BoxLines(r.out, 0, 0, 20, 6);
    EXPECT_EQ(box[0], "************");
    EXPECT_EQ(box[1], "* one      *");
    EXPECT_EQ(box[2], "* two line *");
    EXPECT_EQ(box[3], "* s        *");
    EXPECT_EQ(box[4], "************");
    EXPECT_EQ(box[5], "");
}

TEST(ScreenLayer, OverlayCutsATextThatDoesNotFit)
{
    ChildResult r = RunChild(80, 24, "", [] {
        static Image im(80, 24);
        SetOvlInfo(&im.img, 0, 0, 4, 1);
        // Four letters go in a row, and the box grows past the single row asked for to four rows,
        // "abcd" to "mnop". The other ten letters and the bottom border are left out.
        Overlay(&im.img, "abcdefghijklmnopqrstuvwxyz", 0);
        return std::string();
    });
    std::vector<std::string> box = BoxLines(r.out, 0, 0, 20, 6);
    EXPECT_EQ(box[0], "********");
    EXPECT_EQ(box[1], "* abcd *");
    EXPECT_EQ(box[4], "* mnop *");
    EXPECT_EQ(box[5], "");  // no bottom border
}

// ---- pick screens -----------------------------------------------------------

// The core catalog of the build tree.
bool OpenCatalog()
{
    // The catalog is opened once in a process, and a failed attempt is not repeated. A child
    // forked after the opening inherits both the flag and the open catalog.
    static bool opened = false;
    if (!opened) {
        // Set before the opening, since the catalog wanted is the en_US one that PickScreen::SetUp
        // looks for.
        setenv("LANG", "en_US", 1);
        pToolPath = SaveStr_(KAVEL_BINARY_DIR);
        pDrvCoreDB = NlsOpenDB("CoreString", 0);
        opened = true;
    }
    return pDrvCoreDB != NULL;
}

std::string Message(int number)
{
    // The expected lines are built from the catalog's own messages, so the columns worked out in
    // the tests follow the lengths of these texts. A message that is not found gives an empty
    // string.
    OpenCatalog();
    char *p = NlsFetchString(pDrvCoreDB, NULL, 0, 25, number);
    return p != NULL ? p : "";
}

// A menu with one pick item, as an application declares it.
struct PickMenu {
    // A writable copy of the list, NUL included, that lives as long as the menu pointing at it.
    std::vector<char> choices;
    // Only the first item is used. The second stays empty behind it, as the menu is given no item
    // count.
    TextMenuItem items[2];
    TextMenu menu;
    // Static because Notify is a plain function without access to the PickMenu. Constructing
    // another one resets both counters, so a process should use one menu at a time.
    static int calls;
    static std::string values;  // Value seen by each notification

    static int Notify(TextMenu *, TextMenuItem *item)
    {
        calls++;
        // Notes the value as it is at the moment of the notification, followed by a blank. State()
        // therefore ends in a blank once there has been a call.
        values += std::to_string((long)item->Value.n) + " ";
        return 1;
    }

    PickMenu(int type, const std::string &list, long value, const char *label = "Paper size")
        : choices(list.begin(), list.end())
    {
        // The vector is built from the characters of the string alone, so the terminating NUL has
        // to be added. It must come before data() is taken below, because push_back may move the
        // storage.
        choices.push_back('\0');
        items[0] = TextMenuItem{};
        items[1] = TextMenuItem{};
        items[0].pText = label;
        items[0].Type = type;
        items[0].State = STATE_ACTIVE;
        items[0].pChoices = choices.data();
        // For ITEM_PICKONE the value is the index of the choice, from 0. For ITEM_PICKMANY it is a
        // bit mask in which choice n has bit n - 1.
        items[0].Default = TextMenuWord(value);
        items[0].Value = TextMenuWord(value);
        items[0].pfnAction = Notify;
        items[0].SavedValue = -1;
        menu = TextMenu{};
        menu.pTitle = "Printer";
        menu.pItems = items;
        // Also sets ChoiceCnt, which is not filled in above. The counters are cleared after this
        // call, so they show only what the dialogue itself did.
        InitMenu(&menu);
        calls = 0;
        values.clear();
    }
    TextMenuItem &Item() { return items[0]; }
    std::string State()
    {
        return "value=" + std::to_string((long)Item().Value.n) + " prev=" + std::to_string(Item().PrevValue) +
               " calls=" + std::to_string(calls) + " seen=" + values;
    }
};
int PickMenu::calls = 0;
std::string PickMenu::values;

std::string Choices(int count, const std::string &prefix, int width = 0)
{
    // The underscore marks a choice that can be picked. Choices(2, "c", 3) gives "_c1.,_c2.,",
    // where the width leaves out the marker. Padding is done with dots, since blanks at the end of
    // a line would be trimmed from the screens compared.
    std::string list;
    for (int i = 1; i <= count; i++) {
        std::string c = prefix + std::to_string(i);
        if ((int)c.size() < width)
            c += std::string(width - c.size(), '.');
        list += "_" + c + ",";
    }
    return list;
}

class PickScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string qdb = std::string(KAVEL_BINARY_DIR) + "/db/en_US/CoreString.qdb";
        struct stat st;
        // A fatal failure in SetUp keeps the test body from running, so a missing catalog is
        // reported as such and not as many wrong lines.
        ASSERT_EQ(stat(qdb.c_str(), &st), 0) << "core catalog missing: " << qdb;
    }
};

TEST_F(PickScreen, TenChoicesInOneColumn)
{
    ChildResult r = RunChild(80, 24, "", [] {
        OpenCatalog();
        PickMenu m(ITEM_PICKONE, Choices(10, "choice "), 0);
        unsigned int hidden = 0;
        return std::to_string(PrintPickOneManyScreen(&m.Item(), &hidden, 0));
    });
    // All ten choices fit on the page, and the call returns how many were printed.
    EXPECT_EQ(r.result, "10");
    std::vector<std::string> screens = Render(80, 24, r.out);
    ASSERT_EQ(screens.size(), 1u);
    const std::string &s = screens[0];
    // The title is centred: (80 - 10) / 2 = 35 blanks.
    EXPECT_EQ(LineOf(s, 0), std::string(35, ' ') + "Paper size");
    EXPECT_EQ(LineOf(s, 1), "");
    EXPECT_EQ(LineOf(s, 2), " ->  1) choice 1");
    // Numbers are set flush right in two columns, so the closing brackets stand below each other.
    for (int i = 2; i <= 10; i++)
        EXPECT_EQ(LineOf(s, i + 1), "    " + std::string(i < 10 ? " " : "") + std::to_string(i) + ") choice " + std::to_string(i));
    EXPECT_EQ(LineOf(s, 13), "");
    std::string save = Message(201), cancel = Message(202);
    // The second text begins in the middle of the line, at column 40 of 80.
    EXPECT_EQ(LineOf(s, 21), save + std::string(40 - save.size(), ' ') + cancel);
    std::string cursel = Message(203);
    EXPECT_EQ(LineOf(s, 22), cursel.substr(0, cursel.find("%s")) + "choice 1");
    // The message is a format, and the part before its %s is the fixed label.
    std::string option = Message(205);
    EXPECT_EQ(LineOf(s, 23), option.substr(0, option.find_last_not_of(' ') + 1));
    // the cursor waits behind the prompt on the last line
    std::string park = "\033[24;" + std::to_string(option.size() + 1) + "H";
    // The position counts the whole prompt with its trailing blanks, which the comparison of the
    // line above had to leave out.
    ASSERT_GE(r.out.size(), park.size());
    EXPECT_EQ(r.out.substr(r.out.size() - park.size()), park);
}

TEST_F(PickScreen, FortyShortChoicesInThreeColumns)
{
    ChildResult r = RunChild(80, 24, "", [] {
        OpenCatalog();
        PickMenu m(ITEM_PICKMANY, Choices(40, "c", 3), 1);
        unsigned int hidden = 0;
        return std::to_string(PrintPickOneManyScreen(&m.Item(), &hidden, 0));
    });
    EXPECT_EQ(r.result, "40");
    std::vector<std::string> screens = Render(80, 24, r.out);
    ASSERT_EQ(screens.size(), 1u);
    const std::string &s = screens[0];
    // widths 4 (marker included): columns at 0, 11 and 22, the spare width
    // (80 - 33) / 3 = 15 shifting the second and third column right
    EXPECT_EQ(LineOf(s, 2), " ->  1) c1." + std::string(19, ' ') + "19) c19" + std::string(4, ' ') + "37) c37");
    // 24 lines leave 18 rows for choices, so the columns hold 18, 18 and 4. The last row has no
    // third entry.
    EXPECT_EQ(LineOf(s, 19), "    18) c18" + std::string(19, ' ') + "36) c36");
    EXPECT_EQ(LineOf(s, 5), "     4) c4." + std::string(19, ' ') + "22) c22" + std::string(4, ' ') + "40) c40");
}

TEST_F(PickScreen, PagingReturnValues)
{
    ChildResult r = RunChild(80, 24, "", [] {
        OpenCatalog();
        // 100 choices 30 wide: two columns of 18 per page
        PickMenu m(ITEM_PICKONE, Choices(100, "choice ", 29), 0);
        unsigned int hidden = 0;
        std::string res;
        // A full page of two columns returns its 36 choices. The page from 72 ends with the list
        // and returns 0, as does a start of exactly 100. The start of 200 lies beyond the list and
        // gives -1.
        for (int start : {0, 36, 72, 100, 200})
            res += std::to_string(PrintPickOneManyScreen(&m.Item(), &hidden, start)) + " ";
        return res;
    });
    EXPECT_EQ(r.result, "36 36 0 0 -1 ");

    // empty choices: the commas put a start beyond the last choice
    r = RunChild(80, 24, "", [] {
        OpenCatalog();
        PickMenu m(ITEM_PICKONE, "_a,,,,,_b", 0);
        unsigned int hidden = 0;
        std::string res = std::to_string(m.Item().ChoiceCnt) + ":";
        for (int start : {0, 4, 6})
            res += " " + std::to_string(PrintPickOneManyScreen(&m.Item(), &hidden, start));
        return res;
    });
    EXPECT_EQ(r.result, "2: 2 0 -1");
}

TEST_F(PickScreen, EmptyLinesPageThroughTheList)
{
    ChildResult r = RunChild(80, 24, "\n\n\n\ns\n", [] {
        OpenCatalog();
        PickMenu m(ITEM_PICKONE, Choices(100, "choice ", 29), 0);
        // A page that returns 36 moves the start on by 36. The 0 from the third page takes it back
        // to the first, so four empty lines and the closing "s" produce the pages from 1, 37, 73,
        // 1 and 37.
        ProcessStateValue(&m.menu, 0, NULL);
        return m.State();
    });
    EXPECT_EQ(r.result, "value=0 prev=0 calls=0 seen=");
    std::vector<std::string> screens = Render(80, 24, r.out);
    ASSERT_EQ(screens.size(), 5u);
    const char *first[] = {" 1)", "37)", "73)", " 1)", "37)"};
    for (size_t i = 0; i < screens.size(); i++)
        EXPECT_EQ(LineOf(screens[i], 2).substr(4, 3), first[i]) << "page " << i;
    // the last page ends before it is full
    // the second column shifted right by the spare width (80 - 74) / 2
    EXPECT_EQ(LineOf(screens[2], 2).find("91)"), 44u);
    EXPECT_EQ(LineOf(screens[2], 10).find("99)"), 44u);
    EXPECT_EQ(LineOf(screens[2], 12).find(")"), 4 + 2u);  // choice 83 stands alone
}

TEST_F(PickScreen, TenChoicesEmptyLineShowsTheSamePage)
{
    ChildResult r = RunChild(80, 24, "\ns\n", [] {
        OpenCatalog();
        PickMenu m(ITEM_PICKONE, Choices(10, "choice "), 0);
        ProcessStateValue(&m.menu, 0, NULL);
        return m.State();
    });
    std::vector<std::string> screens = Render(80, 24, r.out);
    ASSERT_EQ(screens.size(), 2u);
    // With all choices on one page, an empty line draws that page again and changes nothing.
    EXPECT_EQ(screens[0], screens[1]);
}

struct DialogueCase {
    const char *name;
    int type;
    std::string list;
    // Starting value: an index for pick-one, a bit mask for pick-many.
    long value;
    // What the user types, line by line, on standard input.
    const char *input;
    // Input handed to ProcessStateValue and used before the first line is read, or NULL for none.
    const char *initial;
    std::string expected;  // PickMenu::State() afterwards
};

// Found by the test framework through its parameter type. Failure messages then show the name of
// the case and not the bytes of the structure.
void PrintTo(const DialogueCase &c, std::ostream *os)
{
    *os << c.name;
}

class PickDialogue : public PickScreen, public ::testing::WithParamInterface<DialogueCase> {};

TEST_P(PickDialogue, Result)
{
    const DialogueCase &c = GetParam();
    // Capturing c by reference works across the fork, because the child has its own copy of the
    // parent's memory.
    ChildResult r = RunChild(80, 24, c.input, [&c] {
        OpenCatalog();
        PickMenu m(c.type, c.list, c.value);
        ProcessStateValue(&m.menu, 0, c.initial);
        return m.State();
    });
    // Shows that the child ended normally. Without this check a crash would appear only as an
    // empty result.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.result, c.expected);
}

// Pick-many numbers toggle bits: from 1, "1,3" clears bit 0 and sets bit 2, giving 4, while "2 2"
// returns to 1 yet still notifies once. In "2 x,9,0,5" only 2 and 5 count: 1 + 2 + 16 = 19.
// Pick-one keeps the last valid number. Each line that takes effect notifies once, and cancelling
// after changes notifies once more with the old value. Lines starting with a minus sign, a blank
// or an unknown letter do nothing.
INSTANTIATE_TEST_SUITE_P(
    Pick, PickDialogue,
    ::testing::Values(
        DialogueCase{"ManyOneAndThree", ITEM_PICKMANY, Choices(5, "opt "), 1, "1,3\ns\n", NULL,
                     "value=4 prev=1 calls=1 seen=4 "},
        DialogueCase{"ManyTwoTwice", ITEM_PICKMANY, Choices(5, "opt "), 1, "2 2\ns\n", NULL,
                     "value=1 prev=1 calls=1 seen=1 "},
        DialogueCase{"ManyTabsAndWords", ITEM_PICKMANY, Choices(5, "opt "), 1, "2\tx,9,0,5\ns\n", NULL,
                     "value=19 prev=1 calls=1 seen=19 "},
        DialogueCase{"OneLastNumberWins", ITEM_PICKONE, Choices(5, "opt "), 0, "4 2\ns\n", NULL,
                     "value=1 prev=0 calls=1 seen=1 "},
        DialogueCase{"OneHiddenChoice", ITEM_PICKONE, "_a,_b,_c,_d, e,_f", 0, "5\ns\n", NULL,
                     "value=0 prev=0 calls=0 seen="},
        DialogueCase{"OneShownAfterHidden", ITEM_PICKONE, "_a,_b,_c,_d, e,_f", 0, "5 6\ns\n", NULL,
                     "value=5 prev=0 calls=1 seen=5 "},
        DialogueCase{"CancelRestores", ITEM_PICKONE, Choices(5, "opt "), 0, "2\n3\nc\n", NULL,
                     "value=0 prev=2 calls=3 seen=1 2 0 "},
        DialogueCase{"CancelRestoresMany", ITEM_PICKMANY, Choices(5, "opt "), 3, "3\n1\nc\n", NULL,
                     "value=3 prev=6 calls=3 seen=7 6 3 "},
        DialogueCase{"IgnoredLines", ITEM_PICKONE, Choices(5, "opt "), 0, "-3\n 2\nx\ns\n", NULL,
                     "value=0 prev=0 calls=0 seen="},
        DialogueCase{"InitialInputUsedOnce", ITEM_PICKONE, Choices(5, "opt "), 0, "s\n", "3",
                     "value=2 prev=0 calls=1 seen=2 "},
        DialogueCase{"EndOfInputKeepsChanges", ITEM_PICKONE, Choices(5, "opt "), 0, "4\n", NULL,
                     "value=3 prev=0 calls=1 seen=3 "}),
    [](const ::testing::TestParamInfo<DialogueCase> &info) { return std::string(info.param.name); });

TEST_F(PickScreen, HiddenChoicesShowNoNumber)
{
    ChildResult r = RunChild(80, 24, "s\n", [] {
        OpenCatalog();
        PickMenu m(ITEM_PICKONE, "_a,_b,_c,_d, e,_f", 0);
        ProcessStateValue(&m.menu, 0, NULL);
        return std::string();
    });
    std::vector<std::string> screens = Render(80, 24, r.out);
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(LineOf(screens[0], 5), "     4) d");
    // The hidden choice keeps its row and its place in the count, so the next one is number 6 and
    // not 5.
    EXPECT_EQ(LineOf(screens[0], 6), "        e");
    EXPECT_EQ(LineOf(screens[0], 7), "     6) f");
}

TEST_F(PickScreen, CurrentChoiceOfThree)
{
    ChildResult r = RunChild(80, 24, "", [] {
        OpenCatalog();
        PickMenu m(ITEM_PICKONE, "_A4,_Letter,_Legal", 1);
        unsigned int hidden = 0;
        PrintPickOneManyScreen(&m.Item(), &hidden, 0);
        // PrintPickOneManyScreen leaves the text of the selection in this global. It has to be
        // read in the child, since the parent's copy does not change.
        return std::string(CurrentSelection);
    });
    EXPECT_EQ(r.result, "Letter");
    std::vector<std::string> screens = Render(80, 24, r.out);
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(LineOf(screens[0], 2), "     1) A4");
    EXPECT_EQ(LineOf(screens[0], 3), " ->  2) Letter");
    EXPECT_EQ(LineOf(screens[0], 4), "     3) Legal");
    std::string cursel = Message(203);
    EXPECT_EQ(LineOf(screens[0], 22), cursel.substr(0, cursel.find("%s")) + "Letter");
}

TEST_F(PickScreen, PickManySelectionIsBoundedAndCut)
{
    ChildResult r = RunChild(80, 24, "", [] {
        OpenCatalog();
        // 0xFF sets the bits of all eight choices.
        PickMenu m(ITEM_PICKMANY, Choices(8, "a rather long choice ", 0), 0xFF);
        unsigned int hidden = 0;
        PrintPickOneManyScreen(&m.Item(), &hidden, 0);
        return std::string(CurrentSelection);
    });
    std::string joined;
    for (int i = 1; i <= 8; i++)
        joined += "a rather long choice " + std::to_string(i) + " ";
    // The names, each followed by a blank, would take 8 * 23 = 184 characters. The selection holds
    // 63 of them and is cut without regard to where a name ends.
    EXPECT_EQ(r.result, joined.substr(0, 63));
    std::vector<std::string> screens = Render(80, 24, r.out);
    ASSERT_EQ(screens.size(), 1u);
    for (int line = 2; line < 10; line++)
        EXPECT_EQ(LineOf(screens[0], line).substr(0, 3), " ->");
    // longer than the selection line allows: cut, in the second format
    std::string cursel = Message(203), trunc = Message(204);
    // The room left for the selection is the line width less the fixed text of the first format,
    // whose %s itself takes up two characters. The second format shows three characters less than
    // this room.
    int limit = 80 - (int)cursel.size() + 2;
    std::string expected = trunc;
    expected.replace(expected.find("%s"), 2, r.result.substr(0, limit - 3));
    EXPECT_EQ(LineOf(screens[0], 22), expected);
}

TEST_F(PickScreen, SelectionTooLongForTheLineIsCutWithTheSecondFormat)
{
    ChildResult r = RunChild(50, 24, "", [] {
        OpenCatalog();
        PickMenu m(ITEM_PICKONE, "_" + std::string(45, 'L') + ",_short", 0);
        unsigned int hidden = 0;
        PrintPickOneManyScreen(&m.Item(), &hidden, 0);
        return std::string(CurrentSelection);
    });
    std::vector<std::string> screens = Render(50, 24, r.out);
    ASSERT_EQ(screens.size(), 1u);
    std::string cursel = Message(203), trunc = Message(204);
    // The same reckoning as for 80 columns. Here a single name of 45 letters is too long for what
    // remains of a 50 column line.
    int limit = 50 - (int)cursel.size() + 2;
    std::string expected = trunc;
    expected.replace(expected.find("%s"), 2, std::string(limit - 3, 'L'));
    EXPECT_EQ(LineOf(screens[0], 22), expected);
}

TEST_F(PickScreen, LongChoiceIsCutInsideItsRow)
{
    ChildResult r = RunChild(80, 24, "", [] {
        OpenCatalog();
        PickMenu m(ITEM_PICKONE, "_" + std::string(100, 'x') + ",_y", 0);
        unsigned int hidden = 0;
        return std::to_string(PrintPickOneManyScreen(&m.Item(), &hidden, 0));
    });
    EXPECT_EQ(r.result, "2");
    std::vector<std::string> screens = Render(80, 24, r.out);
    ASSERT_EQ(screens.size(), 1u);
    std::string line = LineOf(screens[0], 2);
    EXPECT_EQ(line.size(), 80u);
    // The marker and number take 8 columns, which leaves 72: 69 letters and three dots. The row is
    // then exactly 80 wide.
    EXPECT_EQ(line, " ->  1) " + std::string(69, 'x') + "...");
    EXPECT_EQ(LineOf(screens[0], 3), "     2) y");  // nothing spilt into the next row
}

TEST_F(PickScreen, TerminalOfSixLinesIsTooSmall)
{
    ChildResult r = RunChild(80, 6, "xy\n", [] {
        OpenCatalog();
        PickMenu m(ITEM_PICKMANY, Choices(5, "opt "), 1);
        ProcessStateValue(&m.menu, 0, "2");
        return m.State();
    });
    // The value given as first input is not applied when the screen cannot be shown, so nothing
    // changes and nobody is notified.
    EXPECT_EQ(r.result, "value=1 prev=1 calls=0 seen=");
    EXPECT_EQ(r.rest, "y\n");  // one character read
    char expected[512];
    std::string m207 = Message(207), m208 = Message(208);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The notice consists of three messages in a row. Each snprintf writes at the offset where the
    // one before ended, and the last two fill in the actual and the required size.
    int n = snprintf(expected, sizeof(expected), "%s", Message(206).c_str());
    n += snprintf(expected + n, sizeof(expected) - n, m207.c_str(), 80, 6);
    snprintf(expected + n, sizeof(expected) - n, m208.c_str(), 40, 7);
#pragma GCC diagnostic pop
    EXPECT_EQ(r.out, expected);
    EXPECT_NE(r.out.find("80 columns and 6 lines"), std::string::npos) << r.out;
}

TEST_F(PickScreen, NarrowTerminalIsTooSmall)
{
    std::string save = Message(201), cancel = Message(202);
    // The two key texts share one line, so together they set the least width. The terminal is
    // given one column less.
    int minimum = (int)(save.size() + cancel.size());
    ChildResult r = RunChild(minimum - 1, 24, "\n", [] {
        OpenCatalog();
        PickMenu m(ITEM_PICKONE, Choices(3, "o"), 0);
        unsigned int hidden = 0;
        return std::to_string(PrintPickOneManyScreen(&m.Item(), &hidden, 0));
    });
    EXPECT_EQ(r.result, "-1");
    EXPECT_NE(r.out.find(std::to_string(minimum) + " columns and 7 lines"), std::string::npos) << r.out;
}

TEST_F(PickScreen, WideChoicesNeedHalfTheirWidthPlusTwenty)
{
    ChildResult r = RunChild(80, 24, "\n", [] {
        OpenCatalog();
        PickMenu m(ITEM_PICKONE, "_" + std::string(130, 'w') + ",_b", 0);
        unsigned int hidden = 0;
        return std::to_string(PrintPickOneManyScreen(&m.Item(), &hidden, 0));
    });
    EXPECT_EQ(r.result, "-1");
    // 130 / 2 + 20 = 85, which is more than the 80 columns there are. The 100 letters of
    // LongChoiceIsCutInsideItsRow need only 70, so that choice is shown and cut.
    EXPECT_NE(r.out.find("85 columns and 7 lines"), std::string::npos) << r.out;
}

TEST(PickLayout, ColumnWidths)
{
    // Ten lines less the six used for title, keys, selection, prompt and spacing leave four rows.
    Image im(80, 10);  // four choices per column
    char list[] = "_a,_bbb,_cc,_d,_eeeeee,_f,_g,_h,_ii";
    TextMenuItem item{};
    item.pChoices = list;
    item.ChoiceCnt = 9;
    int widths[512] = {0};
    // Widths include the underscore. The columns are a to d, eeeeee to h, and ii, with widest
    // entries of 4, 7 and 3, and the result is the greatest of them. The entry behind the last
    // column stays 0.
    EXPECT_EQ(GetColumnWidths(&im.img, &item, widths), 7);
    EXPECT_EQ(widths[0], 4);
    EXPECT_EQ(widths[1], 7);
    EXPECT_EQ(widths[2], 3);
    EXPECT_EQ(widths[3], 0);
    EXPECT_EQ(GetColumnWidths(NULL, &item, widths), 0);
    EXPECT_EQ(GetColumnWidths(&im.img, NULL, widths), 0);
}

// ---- one dialogue in a real terminal ------------------------------------------

// Reads the terminal until the screen shows the text or the time is up.
bool ReadUntil(int master, std::string &out, const std::function<bool(const std::string &)> &done, int ms)
{
    struct timespec start;
    // The monotonic clock is not moved by changes to the system time, so the limit holds.
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        // Checked before reading, since output collected by an earlier call may already be enough.
        if (done(out))
            return true;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (spent >= ms)
            return false;
        struct pollfd p = {master, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the test and the time limit
        // are checked again.
        if (poll(&p, 1, (int)(ms - spent)) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof(buf));
        // Once the other side is closed no more can come, so the output so far decides.
        if (n <= 0)
            return done(out);
        out.append(buf, (size_t)n);
    }
}

TEST_F(PickScreen, DialogueInARealTerminal)
{
    Scratch s;
    // Opened before the fork, so the parent can fetch the expected texts and the child inherits
    // the open catalog.
    ASSERT_TRUE(OpenCatalog());
    std::string option = Message(205);
    std::string prompt = option.substr(0, option.find_last_not_of(' ') + 1);

    struct winsize ws {};
    ws.ws_col = 80;
    ws.ws_row = 24;
    int master = -1;
    fflush(stdout);
    pid_t pid = forkpty(&master, NULL, NULL, &ws);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        unsetenv("COLUMNS");
        unsetenv("LINES");
        PickMenu m(ITEM_PICKMANY, "_Tray 1,_Tray 2,_Manual feed,_Envelope feeder", 1, "Paper sources");
        ProcessStateValue(&m.menu, 0, NULL);
        WriteAll(s.Path("result"), m.State());
        _exit(0);
    }

    std::string out;
    // Plays all the output from the start on a new model, because one read may end in the middle
    // of a control sequence.
    auto screen = [](const std::string &o) {
        ScreenModel m(80, 24);
        m.Feed(o);
        return m;
    };
    // line and text are captured by value, as the function returned is used after these parameters
    // are gone.
    auto shows = [&](int line, const std::string &text) {
        return [&, line, text](const std::string &o) { return screen(o).Line(line) == text; };
    };
    // The prompt alone does not show that drawing has finished. The cursor must also have reached
    // its waiting place, behind the prompt's trailing blanks.
    auto parked = [&](const std::string &o) {
        ScreenModel m = screen(o);
        return m.Line(23) == prompt && m.CursorY() == 23 && m.CursorX() == (int)option.size();
    };
    ASSERT_TRUE(ReadUntil(master, out, parked, 10000)) << screen(out).Text();
    ScreenModel first = screen(out);
    // (80 - 13) / 2 = 33 blanks, the half column being dropped.
    EXPECT_EQ(first.Line(0), std::string(33, ' ') + "Paper sources");
    EXPECT_EQ(first.Line(2), " ->  1) Tray 1");
    EXPECT_EQ(first.Line(3), "     2) Tray 2");
    EXPECT_EQ(first.Line(4), "     3) Manual feed");
    EXPECT_EQ(first.Line(5), "     4) Envelope feeder");
    std::string cursel = Message(203);
    std::string label = cursel.substr(0, cursel.find("%s"));
    EXPECT_EQ(first.Line(22), label + "Tray 1");
    EXPECT_EQ(first.CursorY(), 23);
    EXPECT_EQ(first.CursorX(), (int)option.size());

    // the user picks 3 and 4: the screen is drawn again with both marked
    ASSERT_EQ(write(master, "3,4\r", 4), 4);
    ASSERT_TRUE(ReadUntil(master, out, shows(22, label + "Tray 1 Manual feed Envelope feeder"), 10000))
        << screen(out).Text();
    ScreenModel second = screen(out);
    EXPECT_EQ(second.Line(4), " ->  3) Manual feed");
    EXPECT_EQ(second.Line(5), " ->  4) Envelope feeder");

    ASSERT_EQ(write(master, "s\r", 2), 2);
    int status = 0;
    // Keeps reading while it waits, up to about ten seconds, because a child blocked on a full
    // terminal would not end.
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; i++)
        ReadUntil(master, out, [](const std::string &) { return false; }, 100);
    // If the loop has already collected the child, this call fails with -1 and the kill is
    // skipped. Only a child that is still running gives 0.
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(master);
    // Choice 1 was set already, and 3 and 4 add their bits: 1 + 4 + 8 = 13. One input line means
    // one notification.
    EXPECT_EQ(ReadAll(s.Path("result")), "value=13 prev=1 calls=1 seen=13 ");
}

// The same dialogue shown by a real terminal emulator: a tmux pane of 80 x 24
// whose terminal the dialogue uses as its standard input and output.
std::string RunCommand(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    // A command that cannot be started gives the same empty text as one that prints nothing.
    if (p == NULL)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

bool WaitFor(const std::function<bool()> &done, int ms)
{
    // Counts only the pauses, not the time spent in done(), so slow checks make the wait longer
    // than ms.
    for (int spent = 0; spent < ms; spent += 50) {
        if (done())
            return true;
        usleep(50 * 1000);
    }
    // One more check after the last pause, so a change during that pause still counts.
    return done();
}

TEST_F(PickScreen, DialogueInATmuxPane)
{
    // tmux is optional on the machine, so its absence skips the test and does not fail it.
    if (system("command -v tmux >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed";
    Scratch s;
    ASSERT_TRUE(OpenCatalog());
    // A socket in the scratch directory and an empty configuration keep this server apart from any
    // tmux session and settings of the user.
    const std::string tmux = "tmux -f /dev/null -S " + s.Path("sock");
    // The shell in the pane notes the name of its terminal and then becomes sleep, which keeps the
    // pane open without reading from it. Typed keys are thus left for the dialogue.
    ASSERT_EQ(system((tmux + " new-session -d -x 80 -y 24 'tty > " + s.Path("tty") + "; exec sleep 120'").c_str()), 0);
    // Stops the server on every way out of the test, including a failed ASSERT. It is declared
    // after the scratch directory and so destroyed before it, while the socket still exists.
    struct Server {
        std::string kill;
        ~Server() { (void)system(kill.c_str()); }
    } server{tmux + " kill-server >/dev/null 2>&1"};
    // The shell creates the file before tty writes to it, so the wait is for the name and not for
    // the file.
    ASSERT_TRUE(WaitFor([&] { return ReadAll(s.Path("tty")).find("/dev/") == 0; }, 10000));
    std::string tty = ReadAll(s.Path("tty"));
    tty.erase(tty.find_last_not_of("\n") + 1);

    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // O_NOCTTY keeps the pane's terminal from becoming the controlling terminal of this
        // process.
        int fd = open(tty.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0 || dup2(fd, STDIN_FILENO) < 0 || dup2(fd, STDOUT_FILENO) < 0)
            _exit(3);
        unsetenv("COLUMNS");
        unsetenv("LINES");
        PickMenu m(ITEM_PICKONE, "_A4,_Letter,_Legal, Tabloid,_Executive", 0, "Paper size");
        ProcessStateValue(&m.menu, 0, NULL);
        WriteAll(s.Path("result"), m.State());
        _exit(0);
    }
    // Collects the child however the test ends, and kills it first if it is still running.
    // Declared last, it acts before the tmux server is stopped.
    struct Child {
        pid_t pid;
        ~Child()
        {
            int status;
            if (waitpid(pid, &status, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
        }
    } child{pid};

    std::string option = Message(205);
    std::string prompt = option.substr(0, option.find_last_not_of(' ') + 1);
    std::string cursel = Message(203);
    std::string label = cursel.substr(0, cursel.find("%s"));
    // Prints the visible text of the pane without trailing blanks, which is why the expected lines
    // are trimmed too.
    auto pane = [&] { return RunCommand(tmux + " capture-pane -p"); };
    auto line = [&](int n) { return LineOf(pane(), n); };

    ASSERT_TRUE(WaitFor([&] { return line(23) == prompt; }, 10000)) << pane();
    // One capture serves all the comparisons below, so they look at the same moment.
    std::string first = pane();
    EXPECT_EQ(LineOf(first, 0), std::string(35, ' ') + "Paper size");
    EXPECT_EQ(LineOf(first, 2), " ->  1) A4");
    EXPECT_EQ(LineOf(first, 3), "     2) Letter");
    EXPECT_EQ(LineOf(first, 5), "        Tabloid");
    EXPECT_EQ(LineOf(first, 6), "     5) Executive");
    EXPECT_EQ(LineOf(first, 22), label + "A4");
    std::string save = Message(201), cancel = Message(202);
    EXPECT_EQ(LineOf(first, 21), save + std::string(40 - save.size(), ' ') + cancel);
    // the cursor waits right behind the prompt
    EXPECT_EQ(RunCommand(tmux + " display-message -p '#{cursor_x},#{cursor_y}'"),
              std::to_string(option.size()) + ",23\n");

    // the hidden choice 4 is not taken, 5 is
    ASSERT_EQ(system((tmux + " send-keys '4 5' Enter").c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return line(22) == label + "Executive"; }, 10000)) << pane();
    EXPECT_EQ(line(6), " ->  5) Executive");
    EXPECT_EQ(line(2), "     1) A4");

    ASSERT_EQ(system((tmux + " send-keys s Enter").c_str()), 0);
    // Waits for content, because the file exists for a moment before the text is in it.
    ASSERT_TRUE(WaitFor([&] { return !ReadAll(s.Path("result")).empty(); }, 10000));
    EXPECT_EQ(ReadAll(s.Path("result")), "value=4 prev=0 calls=1 seen=4 ");
}

}  // namespace screen_test
