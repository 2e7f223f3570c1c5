// html_internal.h: what the help viewer's own sources share beyond the
// module header html.h (it is not installed): the reading of a tag's
// attributes, with their values decoded, for the parser and the layout.
// Nothing here allocates from the pool or keeps state; the failure rule is
// html.h's (malformed attributes are read as far as they make sense).
#ifndef KAVEL_HTML_INTERNAL_H
#define KAVEL_HTML_INTERNAL_H

#include <stddef.h>

#include <string>

#include "html.h"

// One attribute of a tag's attribute text: its name, and its value as it is
// written (quotes removed, references not yet decoded).  Blanks, tabs and
// line breaks may stand on either side of the "=", and the value may follow
// on the next line, as HTML allows; a quoted value may hold blanks.
struct HtmlAttr {
    const char *name;
    size_t      nameLen;
    const char *value;              // "" when the attribute has none
    size_t      valueLen;
    bool        hasValue;
};

// The attribute that starts at or after p: fills *attr and returns the
// position behind it, or NULL when no attribute follows.
const char *HtmlNextAttr(const char *p, HtmlAttr *attr);

// The text of len bytes with its character references decoded to UTF-8
// (the references of running text).
std::string HtmlDecodeText(const char *text, size_t len);

// Decodes the references of the len bytes at text in place (a reference is
// never shorter than its UTF-8 bytes) and ends the text with a NUL there;
// returns the new length.
size_t HtmlDecodeInPlace(char *text, size_t len);

// The decoded value of the attribute `name` (any case) of a tag's attribute
// text: true when the tag has it (value "" when it has none).
bool HtmlGetAttr(const char *attrs, const char *name, std::string *value);

// HtmlTextToUtf8, and the name of the charset the text declares when iconv
// does not know it (the text is then read as one without a declaration);
// *unknown is "" otherwise.
char *HtmlTextToUtf8Charset(char *text, std::string *unknown);

// ---- the loaded files (html.cpp) ----

// The records that HtmlNewRecord makes from now on belong to the file
// (given back when it is unloaded); NULL: to the shared records.
void HtmlUseArena(const HtmlFile *file);
// Notes that the file of slot index was made current (the least recently
// made current is unloaded first when every slot is taken).
void HtmlTouchFile(int index);
// Grows each time the slot's file is unloaded or its record replaced: a
// page kept from it is valid only while the generation is the same.
unsigned HtmlFileGeneration(int index);
// Why the last ParseHtmlFile that gave NULL could not load its file ("no
// such file", "not readable: ...", "too large (... bytes)", ...).
const char *HtmlLoadFailure(void);

// ---- the layout (html_layout.cpp) ----

// Forgets what the layout keeps of a page that is given back.
void HtmlForgetPage(const HtmlPage *page);

#endif // KAVEL_HTML_INTERNAL_H
