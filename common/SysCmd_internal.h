// Helpers shared by the source files of the system command layer.
#ifndef KAVEL_SYSCMD_INTERNAL_H
#define KAVEL_SYSCMD_INTERNAL_H

#include <cstdarg>
#include <string>

// printf-style formatting into a growing string (empty for a NULL format).
std::string SysCmdVFormat(const char* pFormat, va_list Args) __attribute__((format(printf, 1, 0)));
// True for the rows that name a program (2 to 81).
int SysCmdValidRow(int Index);
// "ERROR: unable to locate system command '%s'\n" on standard error, exit 1.
[[noreturn]] void SysCmdUnresolved(const char* pWord);
// The text quoted for one level of the shell ('...' with embedded quotes escaped).
std::string SysCmdShellQuote(const char* pText);

// Makes sure the log at the path is a plain file of its own (created with
// mode 666 when missing) before a command's output is appended to it.
int SysCmdLogReady(const char* pPath);

#endif
