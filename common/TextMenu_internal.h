// TextMenu_internal.h: what the menu engine's own sources and the help
// viewer share beyond TextMenu.h (it is not installed): the reading of
// single keys on a terminal, which the line editor (TextMenu_loop.cpp) owns
// and the help pager uses too, and the name of a file's kind.
//
// While single keys are on, the terminal's line mode and echo are off; its
// modes are put back when they end, before the process stops (Ctrl-Z) or
// is ended by a signal (a signal the program ignores or handles itself is
// left to it), and they are set again when it continues.  A resize
// (SIGWINCH) or the return from a stop (SIGCONT) ends the wait for a byte
// (EINTR) and is noted for MenuTakeRedraw.  Bytes the editor read while it
// waited for an answer of the terminal are read first.  Only one reader is
// on at a time.  Nothing here ends the process or reports: a failing
// terminal is told by the results.
#ifndef KAVEL_TEXTMENU_INTERNAL_H
#define KAVEL_TEXTMENU_INTERNAL_H

#include <sys/types.h>
#include <termios.h>

#include <string>

// The keys whose escape sequences are known: those of the terminal
// database, and the usual ANSI sequences beside them.
enum MenuKey {
    MENU_KEY_NONE, MENU_KEY_LEFT, MENU_KEY_RIGHT, MENU_KEY_UP, MENU_KEY_DOWN, MENU_KEY_HOME,
    MENU_KEY_END, MENU_KEY_DELETE, MENU_KEY_PGUP, MENU_KEY_PGDN
};

// Single keys on: false (nothing changed) when standard input is not a
// terminal whose modes can be read.  *pModes, when given, gets the modes as
// they were (the erase, kill and end-of-file characters).
bool MenuBeginSingleKeys(struct termios *pModes);
// The modes and the signal handlers as they were before MenuBeginSingleKeys.
void MenuEndSingleKeys(void);

// Whether a resize or a continue came since it was last asked; asking
// forgets it.
bool MenuTakeRedraw(void);

// While on, a resize or a continue that comes between two reads (while
// the screen is drawn) is noted for MenuTakeRedraw too, with a restarting
// handler: what is being written is not cut.
void MenuWatchRedraw(bool on);

// One byte of input (read(2)'s results: 1, 0 at the end, -1 with errno).
ssize_t MenuReadKeyByte(unsigned char *pC);

// The rest of an escape sequence whose Escape was read, with it ("\033"
// alone when nothing follows at once: Escape is a key of its own).
std::string MenuReadEscape(void);

// The key of an escape sequence, MENU_KEY_NONE for one without a meaning
// here.
MenuKey MenuKeyOfSequence(const std::string &seq);

// Writes the text whole to standard output, after what stdout holds (a
// failing terminal is left to the reads to tell).
void MenuWriteTerminal(const std::string &text);

// Throws away what was typed and not read yet.
void MenuDropTypedKeys(void);

// What a file of the mode is, as a message names it: "a directory", "a
// FIFO", "a character device", "a block device", "a socket", "a regular
// file", else "not a regular file".  Static text.
const char *MenuFileKind(mode_t Mode);

#endif // KAVEL_TEXTMENU_INTERNAL_H
