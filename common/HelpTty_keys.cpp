/*
 * HelpTty_keys.cpp - the help pager's keys on a terminal: single keys read
 * with the terminal's line mode and echo off, the escape sequences of the
 * arrow, page and Home/End keys decoded, and the short lines typed at the
 * pager's prompt (a search, a choice's number).  See HelpTty_internal.h.
 */
#include "HelpTty_internal.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include "TextMenu.h"

namespace {

volatile sig_atomic_t g_redraw = 0;
volatile sig_atomic_t g_raw = 0;
bool g_watching = false;                /* HelpWatchResize is on */
struct sigaction g_oldWinch, g_oldCont;
struct termios g_saved, g_rawModes;

void OnRedraw(int)
{
    const int e = errno;
    if (g_raw)
        tcsetattr(STDIN_FILENO, TCSANOW, &g_rawModes);
    g_redraw = 1;
    errno = e;
}

/* A stop or an ending signal: the terminal as it was first; after a stop
   the keys are read on as before. */
void OnLeave(int sig)
{
    const int e = errno;
    if (g_raw)
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    struct sigaction dfl, mine;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, &mine);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, NULL);
    raise(sig);
    sigprocmask(SIG_BLOCK, &set, NULL);
    sigaction(sig, &mine, NULL);
    if (g_raw)
        tcsetattr(STDIN_FILENO, TCSANOW, &g_rawModes);
    g_redraw = 1;
    errno = e;
}

const int kLeaveSignals[] = {SIGTSTP, SIGINT, SIGTERM, SIGHUP, SIGQUIT};
const int kLeaveCount = (int)(sizeof kLeaveSignals / sizeof kLeaveSignals[0]);

/* The terminal in single-key mode, with the handlers, for as long as it
   lives. */
class RawTerminal {
public:
    RawTerminal()
    {
        ok_ = tcgetattr(STDIN_FILENO, &g_saved) == 0;
        if (!ok_)
            return;
        g_rawModes = g_saved;
        g_rawModes.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ECHONL);
        g_rawModes.c_cc[VMIN] = 1;
        g_rawModes.c_cc[VTIME] = 0;
        struct sigaction act;
        memset(&act, 0, sizeof act);
        sigemptyset(&act.sa_mask);
        act.sa_handler = OnRedraw;      /* no restart: the wait ends */
        sigaction(SIGWINCH, &act, &oldWinch_);
        sigaction(SIGCONT, &act, &oldCont_);
        act.sa_handler = OnLeave;
        for (int k = 0; k < kLeaveCount; k++) {
            sigaction(kLeaveSignals[k], NULL, &oldLeave_[k]);
            /* a signal the program ignores or handles itself is left to it */
            if (oldLeave_[k].sa_handler == SIG_DFL)
                sigaction(kLeaveSignals[k], &act, NULL);
        }
        g_raw = 1;
        tcsetattr(STDIN_FILENO, TCSANOW, &g_rawModes);
    }
    ~RawTerminal()
    {
        if (!ok_)
            return;
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
        g_raw = 0;
        sigaction(SIGWINCH, &oldWinch_, NULL);
        sigaction(SIGCONT, &oldCont_, NULL);
        for (int k = 0; k < kLeaveCount; k++)
            sigaction(kLeaveSignals[k], &oldLeave_[k], NULL);
    }
    bool ok() const { return ok_; }
    const struct termios &modes() const { return g_saved; }

private:
    bool ok_ = false;
    struct sigaction oldWinch_, oldCont_, oldLeave_[kLeaveCount];
};

/* One byte: 0 to 255, HELP_KEY_EOF, HELP_KEY_REDRAW, or -3 when nothing
   came within `tenths` tenths of a second (-1 tenths: wait). */
int ReadByte(int tenths)
{
    for (;;) {
        if (g_redraw) {
            g_redraw = 0;
            return HELP_KEY_REDRAW;
        }
        if (tenths >= 0) {
            fd_set in;
            FD_ZERO(&in);
            FD_SET(STDIN_FILENO, &in);
            struct timeval tv = {0, tenths * 100000};
            int r = select(STDIN_FILENO + 1, &in, NULL, NULL, &tv);
            if (r < 0 && errno == EINTR)
                continue;
            if (r == 0)
                return -3;
        }
        unsigned char c;
        ssize_t r = read(STDIN_FILENO, &c, 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return HELP_KEY_EOF;
        return c;
    }
}

/* The key of an escape sequence whose Escape was read: CSI or SS3 with
   its parameters; the rest of a sequence of another key is consumed. */
int ReadEscape()
{
    int c = ReadByte(1);
    if (c == -3)
        return 27;                      /* Escape alone */
    if (c < 0)
        return c;
    if (c != '[' && c != 'O')
        return HELP_KEY_UNKNOWN;        /* Alt and a key */
    std::string params;
    for (int guard = 0; guard < 32; guard++) {
        int d = ReadByte(1);
        if (d < 0)
            return d == -3 ? HELP_KEY_UNKNOWN : d;
        if (d >= 0x40 && d <= 0x7E) {
            switch (d) {
            case 'A': return HELP_KEY_UP;
            case 'B': return HELP_KEY_DOWN;
            case 'C': return HELP_KEY_RIGHT;
            case 'D': return HELP_KEY_LEFT;
            case 'H': return HELP_KEY_HOME;
            case 'F': return HELP_KEY_END;
            case '~': {
                const int n = atoi(params.c_str());
                if (n == 1 || n == 7)
                    return HELP_KEY_HOME;
                if (n == 4 || n == 8)
                    return HELP_KEY_END;
                if (n == 5)
                    return HELP_KEY_PGUP;
                if (n == 6)
                    return HELP_KEY_PGDN;
                return HELP_KEY_UNKNOWN;
            }
            default:
                return HELP_KEY_UNKNOWN;
            }
        }
        params += (char)d;
    }
    return HELP_KEY_UNKNOWN;
}

void WriteOut(const std::string &text)
{
    const char *p = text.data();
    size_t n = text.size();
    while (n > 0) {
        ssize_t w = write(STDOUT_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += w;
        n -= (size_t)w;
    }
}

/* The echo of a typed text: control characters as ^X. */
std::string EchoOf(const std::string &text)
{
    std::string out;
    for (char ch : text) {
        const unsigned char c = (unsigned char)ch;
        if (c < 0x20 || c == 0x7F) {
            out += '^';
            out += (char)(c ^ 0x40);
        } else {
            out += ch;
        }
    }
    return out;
}

void EraseLast(std::string *text)
{
    if (text->empty())
        return;
    size_t start = text->size() - 1;
    while (start > 0 && ((unsigned char)(*text)[start] & 0xC0) == 0x80)
        start--;
    const unsigned char c = (unsigned char)(*text)[start];
    const int width = (c < 0x20 || c == 0x7F) ? 2 : 1;
    text->erase(start);
    std::string out;
    for (int k = 0; k < width; k++)
        out += "\b \b";
    WriteOut(out);
}

} // namespace

bool HelpKeysUsable(void)
{
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
        return false;
    const char *term = getenv("TERM");
    return term && *term && strcmp(term, "dumb") != 0;
}

int HelpReadKey(void)
{
    fflush(stdout);
    RawTerminal raw;
    if (!raw.ok())
        return HELP_KEY_EOF;
    int c = ReadByte(-1);
    if (c == 27)
        return ReadEscape();
    if (c >= 0 && c == raw.modes().c_cc[VEOF] && raw.modes().c_cc[VEOF] != _POSIX_VDISABLE)
        return HELP_KEY_EOF;
    return c;
}

int HelpReadLine(std::string *text)
{
    fflush(stdout);
    RawTerminal raw;
    if (!raw.ok())
        return HELP_KEY_EOF;
    const struct termios &m = raw.modes();
    const cc_t cErase = m.c_cc[VERASE], cKill = m.c_cc[VKILL], cIntr = m.c_cc[VINTR];
    const cc_t cEof = m.c_cc[VEOF];
    WriteOut(EchoOf(*text));
    for (;;) {
        int c = ReadByte(-1);
        if (c == HELP_KEY_REDRAW || c == HELP_KEY_EOF)
            return c;
        if (c == 27) {
            int k = ReadEscape();
            if (k == 27)
                return 0;               /* Escape cancels */
            if (k == HELP_KEY_REDRAW || k == HELP_KEY_EOF)
                return k;
            continue;                   /* other keys do nothing here */
        }
        if (c == '\r' || c == '\n')
            return 1;
        if (c == cIntr && cIntr != _POSIX_VDISABLE)
            return 0;
        if (c == cEof && cEof != _POSIX_VDISABLE) {
            if (text->empty())
                return 0;
            continue;
        }
        if ((c == cErase && cErase != _POSIX_VDISABLE) || c == 0x7F || c == '\b') {
            if (text->empty())
                return 0;               /* erased past its start: as less does */
            EraseLast(text);
            continue;
        }
        if (c == cKill && cKill != _POSIX_VDISABLE) {
            while (!text->empty())
                EraseLast(text);
            continue;
        }
        if (text->size() >= 1024)
            continue;                   /* long enough for any pattern */
        *text += (char)c;
        WriteOut(EchoOf(std::string(1, (char)c)));
    }
}

void HelpWatchResize(bool on)
{
    if (on == g_watching)
        return;
    if (on) {
        struct sigaction act;
        memset(&act, 0, sizeof act);
        sigemptyset(&act.sa_mask);
        act.sa_handler = OnRedraw;
        /* restarted: what is being written to the screen is not cut */
        act.sa_flags = SA_RESTART;
        g_redraw = 0;
        sigaction(SIGWINCH, &act, &g_oldWinch);
        sigaction(SIGCONT, &act, &g_oldCont);
    } else {
        sigaction(SIGWINCH, &g_oldWinch, NULL);
        sigaction(SIGCONT, &g_oldCont, NULL);
        g_redraw = 0;
    }
    g_watching = on;
}

void HelpDropTypeahead(void)
{
    if (isatty(STDIN_FILENO))
        tcflush(STDIN_FILENO, TCIFLUSH);
}
