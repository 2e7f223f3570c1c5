// state_internal.h: the module state of the common library that calling
// programs have no business with, for the library's own sources, the
// installer and the tests (it is not installed).
//
// These names are the ones the modules have always used (buf, signo, Line,
// Fn, History, pIn, pOut, StrBuf, handler, exit_app), everyday words that
// a program of its own may well define: they live in the namespace
// kavel_detail, so that they never meet a program's globals of the same
// names, neither when linking the static library nor through the shared
// one.  Including this header makes them visible unqualified, as before.
// Who owns what, and the failure rules, are those of the module headers
// named beside each.
#ifndef KAVEL_STATE_INTERNAL_H
#define KAVEL_STATE_INTERNAL_H

#include <stdio.h>

#include "NlsUtils.h"
#include "TextMenu.h"
#include "html.h"
#include "utils.h"

namespace kavel_detail {

// utils.h: line input and in-place file editing
extern FILE *pIn;                   // current input file, NULL when none
extern char  Line[LINE_SIZE];       // the filtered line, a formatting buffer
extern FILE *pOut;                  // output stream (OpenIOFiles, StoreMenu)
extern char  Fn[128];               // OpenIOFiles: the edited file
// utils.h: logging and errors
[[noreturn]] void exit_app(int status);

// TextMenu.h: pass-phrase entry
extern char buf[257];               // the pass phrase being read
extern int  signo;                  // last signal caught during pass-phrase entry
void handler(int n);                // the signal handler of pass-phrase entry

// NlsUtils.h: the last text fetched (modes 0 to 2)
extern char StrBuf[NLS_STRBUF_SIZE];

// html.h: the help viewer's history of pages shown
extern HtmlHistory History[HTML_HISTORY_MAX];

}  // namespace kavel_detail

using namespace kavel_detail;

#endif
