/*
 * HelpTty_keys.cpp - the help pager's keys on a terminal: single keys and
 * their escape sequences as the menu engine reads them (TextMenu_internal.h)
 * told as the pager's key codes, and the short lines typed at the pager's
 * prompt (a search, a choice's number).  See HelpTty_internal.h.
 */
#include "HelpTty_internal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "TextMenu.h"
#include "TextMenu_internal.h"

namespace {

/* One byte: 0 to 255, HELP_KEY_EOF or HELP_KEY_REDRAW. */
int ReadByte(void)
{
    for (;;) {
        if (MenuTakeRedraw())
            return HELP_KEY_REDRAW;
        unsigned char c;
        ssize_t r = MenuReadKeyByte(&c);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return HELP_KEY_EOF;
        return c;
    }
}

/* The key of an escape sequence whose Escape was read: 27 for Escape
   alone, HELP_KEY_UNKNOWN for a sequence of another key. */
int ReadEscape(void)
{
    const std::string seq = MenuReadEscape();
    if (seq == "\033")
        return 27;
    switch (MenuKeyOfSequence(seq)) {
    case MENU_KEY_UP: return HELP_KEY_UP;
    case MENU_KEY_DOWN: return HELP_KEY_DOWN;
    case MENU_KEY_LEFT: return HELP_KEY_LEFT;
    case MENU_KEY_RIGHT: return HELP_KEY_RIGHT;
    case MENU_KEY_HOME: return HELP_KEY_HOME;
    case MENU_KEY_END: return HELP_KEY_END;
    case MENU_KEY_PGUP: return HELP_KEY_PGUP;
    case MENU_KEY_PGDN: return HELP_KEY_PGDN;
    default: return HELP_KEY_UNKNOWN;
    }
}

/* Single keys on for as long as it lives. */
class SingleKeys {
public:
    SingleKeys() { ok_ = MenuBeginSingleKeys(&modes_); }
    ~SingleKeys()
    {
        if (ok_)
            MenuEndSingleKeys();
    }
    bool ok() const { return ok_; }
    const struct termios &modes() const { return modes_; }

private:
    bool ok_ = false;
    struct termios modes_;
};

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
    MenuWriteTerminal(out);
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
    SingleKeys raw;
    if (!raw.ok())
        return HELP_KEY_EOF;
    int c = ReadByte();
    if (c == 27)
        return ReadEscape();
    if (c >= 0 && c == raw.modes().c_cc[VEOF] && raw.modes().c_cc[VEOF] != _POSIX_VDISABLE)
        return HELP_KEY_EOF;
    return c;
}

int HelpReadLine(std::string *text)
{
    fflush(stdout);
    SingleKeys raw;
    if (!raw.ok())
        return HELP_KEY_EOF;
    const struct termios &m = raw.modes();
    const cc_t cErase = m.c_cc[VERASE], cKill = m.c_cc[VKILL], cIntr = m.c_cc[VINTR];
    const cc_t cEof = m.c_cc[VEOF];
    MenuWriteTerminal(EchoOf(*text));
    for (;;) {
        int c = ReadByte();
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
        MenuWriteTerminal(EchoOf(std::string(1, (char)c)));
    }
}
