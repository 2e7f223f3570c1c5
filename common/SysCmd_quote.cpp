// System command layer: the rule for outside text in shell command lines.
#include "SysCmd.h"

#include <cstring>

#include "MemMgr.h"
#include "utils.h"
#include "SysCmd_internal.h"

int IsShellSafeText(const char* pText) {
    if (pText == NULL)
        return 1;
    // Both characters are special only where a word begins, so "a#b" passes.
    if (pText[0] == '~' || pText[0] == '#')
        return 0;  // tilde expansion, comment
    // Read as unsigned, bytes from 0x80 up are not mistaken for control characters.
    for (const unsigned char* p = (const unsigned char*)pText; *p; p++) {
        if (*p < 0x20 || *p == 0x7f)
            return 0;
        if (strchr(" '\"$`\\;&|<>()*?[]{}", *p) != NULL)
            return 0;
    }
    return 1;
}

std::string SysCmdShellQuote(const char* pText) {
    std::string Out = "'";
    for (const char* p = pText ? pText : ""; *p; p++) {
        // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
        if (*p == '\'')
            Out += "'\\''";
        else
            Out += *p;
    }
    Out += "'";
    return Out;
}

char* ShellQuote(const char* pText) {
    return SaveStr_(SysCmdShellQuote(pText).c_str());
}
