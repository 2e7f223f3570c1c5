// Fuzz target: validation patterns with entries (ValidateEntry and the
// numeric-code family ValidateEntryTty, ValidateEntryLen, ValidateEntryDigit,
// getMinMax; common/TextMenu.h).
//
// Input: line 1 is the pattern, line 2 the entry, line 3 a length range text
// such as (2,6).  Refusals are shown as messages on standard output (here
// /dev/null) and acknowledged by a line from standard input (here the end
// of input at once).  No catalog is open: the messages show as their ids.
#include "fuzz_support.h"

#include <ctype.h>

#include "TextMenu.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::Setup("validate");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text = fuzz::Text(data, size);
    std::vector<std::string> f = fuzz::Fields(text, 4);
    // Entries are read as lines of at most 4095 characters.
    if (f[1].size() > LINEBUF_SIZE - 1)
        f[1].resize(LINEBUF_SIZE - 1);
    fuzz::Buf pattern(f[0]), entry(f[1]), range(f[2]);

    int r = ValidateEntry(entry.get(), pattern.get());
    FUZZ_CHECK(r >= 0 && r <= 4);
    FUZZ_CHECK(ValidateEntry(entry.get(), NULL) == 0);
    FUZZ_CHECK(ValidateEntry(entry.get(), "") == 0);
    // The pattern of the settings-file names, on the entry.
    r = ValidateEntry(entry.get(), "/A(1,255)+-+_+/");
    FUZZ_CHECK(r >= 0 && r <= 4);

    r = ValidateEntryTty(entry.get(), range.get());
    FUZZ_CHECK(r == 0 || r == 2 || r == 3);
    r = ValidateEntryTty(entry.get(), NULL);
    FUZZ_CHECK(r == 0 || r == 2 || r == 3);
    ValidateEntryLen(entry.get(), range.get());
    ValidateEntryLen(NULL, range.get());
    ValidateEntryLen(entry.get(), NULL);

    int c = ValidateEntryDigit(entry.get());
    if (c != 0)
        FUZZ_CHECK(!isdigit((unsigned char)c) && strchr(entry.get(), c) != NULL);
    else
        for (const char* p = entry.get(); *p; p++)
            FUZZ_CHECK(isdigit((unsigned char)*p));

    int min = -1;
    getMinMax(range.get(), &min);
    getMinMax(pattern.get(), &min);
    return 0;
}
