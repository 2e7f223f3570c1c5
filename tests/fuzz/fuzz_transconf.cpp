// Fuzz target: trans.conf normalisation and the choice of the language
// (ParseTransFile, GetDesiredNLSLang; common/NlsUtils.h).
//
// Input: the first line is the value of LANG ("!" alone: LANG unset), the
// rest is trans.conf in the tool directory (the target's scratch directory).
// The language and the table are process-wide and computed once; the target
// forgets both before every input.  With an empty trans.conf the language
// table comes from message 999_1 of the English core catalog, which is
// missing here (the catalog handle then stays open for the later inputs).
#include "fuzz_support.h"

#include "Dbm.h"
#include "NlsUtils.h"

namespace {

bool IsBlankChar(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The normalised table: words followed by one blank, lines ended by a line
// feed behind that blank, no empty words, within its 8192 bytes.
void CheckTable(const char* table)
{
    if (table == NULL)
        return;
    size_t n = strlen(table);
    FUZZ_CHECK(n < NLS_TRANS_MAX);
    FUZZ_CHECK(strstr(table, "  ") == NULL);
    FUZZ_CHECK(table[0] != ' ' && table[0] != '\n');
    for (size_t i = 0; i < n; i++) {
        FUZZ_CHECK(table[i] != '\t' && table[i] != '\r');
        if (table[i] == '\n')
            FUZZ_CHECK(i > 0 && table[i - 1] == ' ');
    }
    if (n > 0)
        FUZZ_CHECK(table[n - 1] == ' ' || table[n - 1] == '\n');
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::Setup("transconf");
    pToolPath = SaveStr_(fuzz::WorkDir().c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string all(reinterpret_cast<const char*>(data), size);
    size_t nl = all.find('\n');
    std::string lang = all.substr(0, nl);
    std::string conf = nl == std::string::npos ? std::string() : all.substr(nl + 1);
    lang = fuzz::Text(reinterpret_cast<const uint8_t*>(lang.data()), lang.size());

    fuzz::WriteFile(fuzz::Path("trans.conf"), reinterpret_cast<const uint8_t*>(conf.data()), conf.size());
    if (lang == "!")
        unsetenv("LANG");
    else
        setenv("LANG", lang.c_str(), 1);

    char* table = ParseTransFile("trans.conf");
    CheckTable(table);
    std::string normalised = table ? table : "";
    PutMem(table);
    FUZZ_CHECK(ParseTransFile("no-such-file") == NULL);

    PutMem(pNLSLang);
    pNLSLang = NULL;
    if (pTransBuf != pErrBuf)
        PutMem(pTransBuf);
    pTransBuf = NULL;

    char* chosen = GetDesiredNLSLang();
    FUZZ_CHECK(chosen != NULL && chosen[0] != '\0');
    for (const char* p = chosen; *p; p++)
        FUZZ_CHECK(!IsBlankChar(*p));
    // The language is a word of the table, or en_US.
    if (strcmp(chosen, "en_US") != 0 && pTransBuf != NULL)
        FUZZ_CHECK(strstr(pTransBuf, chosen) != NULL);
    if (pTransBuf != NULL && !normalised.empty())
        FUZZ_CHECK(normalised == pTransBuf);
    // Asked again: the same text, computed once.
    FUZZ_CHECK(GetDesiredNLSLang() == chosen);
    return 0;
}
