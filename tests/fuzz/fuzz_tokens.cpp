// Fuzz target: token lists, the tokenizer and the path splitters (utils.h).
//
// Input: up to three lines and a rest.  Line 1 is a token list (its first
// character the delimiter), line 2 a word, line 3 a delimiter set (blank, tab
// and line feed when empty); the whole text is tokenized, and every line and
// the whole text go through the path splitters.
#include "fuzz_support.h"

#include "utils.h"

namespace {

void TokenLists(const std::string& list, const std::string& word)
{
    const char* l = list.c_str();
    const char* w = word.c_str();
    int a = FindToken(w, l);
    int b = FindTokenC(w, l);
    FUZZ_CHECK(a >= 0 && b >= 0);
    // A case-sensitive match is also a case-blind one, never a later one.
    if (a > 0)
        FUZZ_CHECK(b > 0 && b <= a);
    FindToken(NULL, l);
    FindToken(w, NULL);
    if (!list.empty()) {
        FindTokenWithDelim(l + 1, w, l[0]);
        FindTokenWithDelim(l, w, ',');
    }

    for (int ignoreCase = 0; ignoreCase < 2; ignoreCase++) {
        fuzz::Buf copy(list);
        SortTokens(copy.get(), list.empty() ? ',' : list[0], ignoreCase);
        FUZZ_CHECK(strlen(copy.get()) <= list.size());
    }

    StrStr(l, w);
    StrCaseStr(l, w);
    if (!word.empty()) {
        StrChr(l, (unsigned char)word[0]);
        for (int n = 0; n < 4; n++)
            StrNChr(l, (unsigned char)word[0], n);
    }
    for (int n = 0; n < 4; n++)
        StrNStr(l, w, n);
    fuzz::Buf b1(list), b2(list);
    StripAllBackslashes(b1.get());
    StripNonPrint(b2.get(), 1);
}

void Tokenizer(const std::string& text, const std::string& delimSet)
{
    const char* delims = delimSet.empty() ? " \t\n" : delimSet.c_str();
    const char* t = text.c_str();

    // GetToken from the start, then on with the line-feed rule.
    int n = 0;
    for (char* tok = GetToken(t, delims); tok != NULL && n < 64; n++) {
        FUZZ_CHECK(tok == GetTokenBuf && strlen(tok) < TOKEN_BUF_SIZE);
        tok = (n % 2) ? GetToken(TOKEN_LINE, delims) : GetToken(NULL, delims);
    }
    for (int k = 0; k < 64 && (GetToken(TOKEN_LINE, delims) != NULL || chTokenDel != 0); k++) {
    }

    // GetTokenCount leaves a tokenization in progress alone.
    GetToken(t, delims);
    char* before = szTokenIn;
    std::string tokBefore = GetTokenBuf;
    int count = GetTokenCount(t, delims);
    FUZZ_CHECK(count >= 0);
    FUZZ_CHECK(szTokenIn == before && tokBefore == GetTokenBuf);

    for (int k = 0; k <= 3; k++) {
        char* tok = GetTokenN(t, delims, k);
        if (tok != NULL)
            FUZZ_CHECK(strlen(tok) < TOKEN_BUF_SIZE);
    }
    GetTokenN(t, delims, count + 1);

    {
        fuzz::Buf copy(text);
        for (char* tok = GetTokenParse(copy.get(), delims); tok != NULL;
             tok = GetTokenParse(NULL, delims)) {
            FUZZ_CHECK(tok >= copy.get() && tok < copy.get() + copy.v.size());
        }
    }
    {
        fuzz::Buf copy(text);
        GetTokenParse(copy.get(), delims);
        GetTokenParse(TOKEN_LINE, delims);
    }
    {
        const char* cursor = t;
        char out[TOKEN_BUF_SIZE];
        for (int k = 0; k < 64 && GetTokenD(k == 0 ? t : NULL, delims, &cursor, out) != NULL; k++)
            FUZZ_CHECK(strlen(out) < TOKEN_BUF_SIZE);
    }
    for (int cap = 0; cap <= 8; cap += 4) {
        fuzz::Buf copy(text);
        char* fields[8];
        int got = ParseStr(copy.get(), delims, fields, cap);
        FUZZ_CHECK(got >= 0 && got <= cap);
    }
    SkipSpace(t);

    // A nested tokenization saved and restored.
    GetToken(t, delims);
    char* saved = GetTokenBufInput();
    GetToken(delims, " ");
    SetTokenBuf(saved);
    GetToken(NULL, delims);
}

void Paths(const std::string& path)
{
    const char* p = path.c_str();
    FUZZ_CHECK(strlen(StripPath(p)) <= STRIP_NAME_MAX);
    FUZZ_CHECK(strlen(StripFn(p)) <= STRIP_DIR_MAX);
    FUZZ_CHECK(strlen(StripExt(p)) <= STRIP_NAME_MAX);
    char* pe = StripPathExt(p);
    if (pe != NULL)
        FUZZ_CHECK(strlen(pe) <= STRIP_NAME_MAX);
    FUZZ_CHECK(strlen(StripPathName(p)) <= STRIP_NAME_MAX);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::Setup("tokens");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text = fuzz::Text(data, size);
    std::vector<std::string> f = fuzz::Fields(text, 4);

    TokenLists(f[0], f[1]);
    Tokenizer(text, f[2]);
    Tokenizer(f[3], f[2]);
    for (const std::string& s : f)
        Paths(s);
    Paths(text);
    StripPath(NULL);
    StripFn(NULL);
    StripPathExt(NULL);
    StripPathName(NULL);
    return 0;
}
