// HelpTty_internal.h: what the terminal help menu's own sources share
// beyond HelpTty.h (it is not installed): the pager's reading of single
// keys and of the short lines typed at its prompt (HelpTty_keys.cpp).
//
// On a terminal the pager reads the keys itself, byte by byte from standard
// input with the terminal's line mode and echo off, so that every key typed
// in the viewer is consumed there and nothing is left in a buffer that the
// menu which opened it would read.  The terminal's modes are put back after
// every key or line, before the process stops (Ctrl-Z) or is ended by a
// signal; a resize (SIGWINCH) or the return from a stop (SIGCONT) ends the
// wait with HELP_KEY_REDRAW.  Nothing here ends the process.
#ifndef KAVEL_HELPTTY_INTERNAL_H
#define KAVEL_HELPTTY_INTERNAL_H

#include <string>

enum HelpKeyCode {
    HELP_KEY_EOF = -1,          // the end of the input (or a failing terminal)
    HELP_KEY_REDRAW = -2,       // resized, or continued after a stop
    HELP_KEY_UP = -10,
    HELP_KEY_DOWN = -11,
    HELP_KEY_LEFT = -12,
    HELP_KEY_RIGHT = -13,
    HELP_KEY_PGUP = -14,
    HELP_KEY_PGDN = -15,
    HELP_KEY_HOME = -16,
    HELP_KEY_END = -17,
    HELP_KEY_UNKNOWN = -18,     // an escape sequence of another key
};

// Whether the pager reads single keys: standard input and output are a
// terminal whose type is known and not dumb.
bool HelpKeysUsable(void);

// One key: a byte (0 to 255; Return is '\r' or '\n', Escape alone 27) or
// one of the codes above.
int HelpReadKey(void);

// Edits a line at the end of the screen's last row, where `shown` (the
// prompt, "/" or "?" or the text before the typed digits) stands: the
// line starts with *text (echoed), and ends with Return (1), Escape or the
// interrupt character (0: cancelled), the end of the input (HELP_KEY_EOF)
// or a redraw (HELP_KEY_REDRAW: *text keeps what was typed, the caller
// draws the screen and calls again).  Backspace, the erase and kill
// characters edit it.
int HelpReadLine(std::string *text);

// While on, a resize or a continue that comes while the screen is drawn
// (between two reads) is not lost: the next read gives HELP_KEY_REDRAW.
void HelpWatchResize(bool on);

// Throws away what was typed and not read yet: keys of the viewer never
// reach the menu that opened it.
void HelpDropTypeahead(void);

#endif // KAVEL_HELPTTY_INTERNAL_H
