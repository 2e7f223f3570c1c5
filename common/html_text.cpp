/*
 * html_text.cpp - characters of the help viewer: the named and numeric
 * character references of HTML, the encoding of a help file (UTF-8 or an
 * ISO 8859-1 / Windows-1252 file, made UTF-8 before it is parsed), and the
 * characters the terminal can show (UTF-8, Latin-1 or ASCII, decided from
 * the locale), with visible stand-ins for the others.
 */
#include "html.h"
#include "html_internal.h"

#include <errno.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>

#include "MemMgr.h"

// Holds one of the HTML_CHARSET_ values once HtmlOutputCharset has run. The -1 lies outside their
// range and means undecided, so a value set beforehand within the range wins over the locale.
int HtmlCharset = -1;
// A format text with two %s: the charset name first, then what declared it. A replacement text
// must keep both in this order.
char *help_charset_unknown = (char *)"The charset %s of %s is not known: read as UTF-8 or Latin-1";

/* ---- named references ------------------------------------------------------ */

namespace {

// The name stands without & and ; and is case-sensitive. A code must not be 0, because
// HtmlNamedRef returns 0 for a name it does not find.
struct NamedRef {
    const char *name;
    uint32_t    code;
};

/* The references of HTML 4 (and apos), sorted by name (strcmp order) once. */
NamedRef g_refs[] = {
    {"quot", 34}, {"amp", 38}, {"apos", 39}, {"lt", 60}, {"gt", 62},
    {"nbsp", 160}, {"iexcl", 161}, {"cent", 162}, {"pound", 163}, {"curren", 164},
    {"yen", 165}, {"brvbar", 166}, {"sect", 167}, {"uml", 168}, {"copy", 169},
    {"ordf", 170}, {"laquo", 171}, {"not", 172}, {"shy", 173}, {"reg", 174},
    {"macr", 175}, {"deg", 176}, {"plusmn", 177}, {"sup2", 178}, {"sup3", 179},
    {"acute", 180}, {"micro", 181}, {"para", 182}, {"middot", 183}, {"cedil", 184},
    {"sup1", 185}, {"supl", 185}, {"ordm", 186}, {"raquo", 187}, {"frac14", 188},
    {"frac12", 189}, {"frac34", 190}, {"iquest", 191}, {"Agrave", 192}, {"Aacute", 193},
    {"Acirc", 194}, {"Atilde", 195}, {"Auml", 196}, {"Aring", 197}, {"AElig", 198},
    {"Ccedil", 199}, {"Egrave", 200}, {"Eacute", 201}, {"Ecirc", 202}, {"Euml", 203},
    {"Igrave", 204}, {"Iacute", 205}, {"Icirc", 206}, {"Iuml", 207}, {"ETH", 208},
    {"Ntilde", 209}, {"Ograve", 210}, {"Oacute", 211}, {"Ocirc", 212}, {"Otilde", 213},
    {"Ouml", 214}, {"times", 215}, {"Oslash", 216}, {"Ugrave", 217}, {"Uacute", 218},
    {"Ucirc", 219}, {"Uuml", 220}, {"Yacute", 221}, {"THORN", 222}, {"szlig", 223},
    {"agrave", 224}, {"aacute", 225}, {"acirc", 226}, {"atilde", 227}, {"auml", 228},
    {"aring", 229}, {"aelig", 230}, {"ccedil", 231}, {"egrave", 232}, {"eacute", 233},
    {"ecirc", 234}, {"euml", 235}, {"igrave", 236}, {"iacute", 237}, {"icirc", 238},
    {"iuml", 239}, {"eth", 240}, {"ntilde", 241}, {"ograve", 242}, {"oacute", 243},
    {"ocirc", 244}, {"otilde", 245}, {"ouml", 246}, {"divide", 247}, {"oslash", 248},
    {"ugrave", 249}, {"uacute", 250}, {"ucirc", 251}, {"uuml", 252}, {"yacute", 253},
    {"thorn", 254}, {"yuml", 255},
    {"OElig", 338}, {"oelig", 339}, {"Scaron", 352}, {"scaron", 353}, {"Yuml", 376},
    {"fnof", 402}, {"circ", 710}, {"tilde", 732},
    {"Alpha", 913}, {"Beta", 914}, {"Gamma", 915}, {"Delta", 916}, {"Epsilon", 917},
    {"Zeta", 918}, {"Eta", 919}, {"Theta", 920}, {"Iota", 921}, {"Kappa", 922},
    {"Lambda", 923}, {"Mu", 924}, {"Nu", 925}, {"Xi", 926}, {"Omicron", 927},
    {"Pi", 928}, {"Rho", 929}, {"Sigma", 931}, {"Tau", 932}, {"Upsilon", 933},
    {"Phi", 934}, {"Chi", 935}, {"Psi", 936}, {"Omega", 937},
    {"alpha", 945}, {"beta", 946}, {"gamma", 947}, {"delta", 948}, {"epsilon", 949},
    {"zeta", 950}, {"eta", 951}, {"theta", 952}, {"iota", 953}, {"kappa", 954},
    {"lambda", 955}, {"mu", 956}, {"nu", 957}, {"xi", 958}, {"omicron", 959},
    {"pi", 960}, {"rho", 961}, {"sigmaf", 962}, {"sigma", 963}, {"tau", 964},
    {"upsilon", 965}, {"phi", 966}, {"chi", 967}, {"psi", 968}, {"omega", 969},
    {"thetasym", 977}, {"upsih", 978}, {"piv", 982},
    {"ensp", 8194}, {"emsp", 8195}, {"thinsp", 8201}, {"zwnj", 8204}, {"zwj", 8205},
    {"lrm", 8206}, {"rlm", 8207}, {"ndash", 8211}, {"mdash", 8212}, {"lsquo", 8216},
    {"rsquo", 8217}, {"sbquo", 8218}, {"ldquo", 8220}, {"rdquo", 8221}, {"bdquo", 8222},
    {"dagger", 8224}, {"Dagger", 8225}, {"bull", 8226}, {"hellip", 8230}, {"permil", 8240},
    {"prime", 8242}, {"Prime", 8243}, {"lsaquo", 8249}, {"rsaquo", 8250}, {"oline", 8254},
    {"frasl", 8260}, {"euro", 8364}, {"image", 8465}, {"weierp", 8472}, {"real", 8476},
    {"trade", 8482}, {"alefsym", 8501}, {"larr", 8592}, {"uarr", 8593}, {"rarr", 8594},
    {"darr", 8595}, {"harr", 8596}, {"crarr", 8629}, {"lArr", 8656}, {"uArr", 8657},
    {"rArr", 8658}, {"dArr", 8659}, {"hArr", 8660}, {"forall", 8704}, {"part", 8706},
    {"exist", 8707}, {"empty", 8709}, {"nabla", 8711}, {"isin", 8712}, {"notin", 8713},
    {"ni", 8715}, {"prod", 8719}, {"sum", 8721}, {"minus", 8722}, {"lowast", 8727},
    {"radic", 8730}, {"prop", 8733}, {"infin", 8734}, {"ang", 8736}, {"and", 8743},
    {"or", 8744}, {"cap", 8745}, {"cup", 8746}, {"int", 8747}, {"there4", 8756},
    {"sim", 8764}, {"cong", 8773}, {"asymp", 8776}, {"ne", 8800}, {"equiv", 8801},
    {"le", 8804}, {"ge", 8805}, {"sub", 8834}, {"sup", 8835}, {"nsub", 8836},
    {"sube", 8838}, {"supe", 8839}, {"oplus", 8853}, {"otimes", 8855}, {"perp", 8869},
    {"sdot", 8901}, {"lceil", 8968}, {"rceil", 8969}, {"lfloor", 8970}, {"rfloor", 8971},
    {"lang", 9001}, {"rang", 9002}, {"loz", 9674}, {"spades", 9824}, {"clubs", 9827},
    {"hearts", 9829}, {"diams", 9830},
};
const size_t g_refCount = sizeof g_refs / sizeof g_refs[0];

// HtmlNamedRef searches by halves with strcmp, so the table must be in that same order, in which
// capitals come before small letters ("Dagger" before "dagger"). Sorting at start lets the table
// above stay grouped by code, and a new entry can go anywhere in it.
bool SortRefs()
{
    std::sort(g_refs, g_refs + g_refCount,
              [](const NamedRef &a, const NamedRef &b) { return strcmp(a.name, b.name) < 0; });
    return true;
}
// The value itself carries nothing: its initialisation is what runs the sort, during static
// initialisation of this file. Lookups rely on that having happened.
const bool g_refsSorted = SortRefs();

/* Windows-1252 in the places where ISO 8859-1 has control characters. */
const uint16_t g_cp1252[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
    0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,
};

// Plain ASCII ranges instead of isalnum: the result does not depend on the locale, and a byte
// above 0x7F held in a signed char is simply refused.
inline bool IsAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

// Looks up a name given by pointer and length, without & and ;. Returns its code point, or 0 when
// the name is empty, too long or not in the table. The case of the letters counts, since "Eacute"
// and "eacute" are different characters.
uint32_t HtmlNamedRef(const char *name, size_t len)
{
    (void)g_refsSorted;
    if (len == 0 || len > 15)
        return 0;
    // strcmp needs a terminated text and name usually goes on with ';', so the name is copied. The
    // limit of 15 above leaves room for the NUL.
    char key[16];
    memcpy(key, name, len);
    key[len] = '\0';
    size_t lo = 0, hi = g_refCount;
    // The match, if there is one, lies in [lo, hi). hi is exclusive, so it moves to mid while lo
    // moves to mid + 1; the range shrinks on each pass and the loop ends.
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        int c = strcmp(g_refs[mid].name, key);
        if (c == 0)
            return g_refs[mid].code;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return 0;
}

// Reads the reference that starts at amp, which must point at the '&' of a NUL-terminated text.
// Returns the number of bytes it takes up, counting the '&', and sets *code; returns 0 and leaves
// *code alone when there is no reference, so the caller keeps the '&' as text. For example
// "&#x41;" gives 6 and code 65.
int HtmlDecodeReference(const char *amp, uint32_t *code)
{
    const char *p = amp + 1;
    if (*p == '#') {
        const char *q = p + 1;
        uint32_t value = 0;
        bool digits = false, big = false;
        if (*q == 'x' || *q == 'X') {
            q++;
            for (;; q++) {
                int d;
                if (*q >= '0' && *q <= '9')
                    d = *q - '0';
                else if (*q >= 'a' && *q <= 'f')
                    d = *q - 'a' + 10;
                else if (*q >= 'A' && *q <= 'F')
                    d = *q - 'A' + 10;
                else
                    break;
                digits = true;
                // Once the value has passed 0x10FFFF it is no longer multiplied, so it cannot wrap
                // round 32 bits into a valid code. The loop still runs over the remaining digits,
                // so that the whole reference is consumed and none of them shows up as text.
                if (value > 0x10FFFF)
                    big = true;
                else
                    value = value * 16 + (uint32_t)d;
            }
        } else {
            for (; *q >= '0' && *q <= '9'; q++) {
                digits = true;
                if (value > 0x10FFFF)
                    big = true;
                else
                    value = value * 10 + (uint32_t)(*q - '0');
            }
        }
        // "&#" or "&#x" with no digit behind it is ordinary text.
        if (!digits)
            return 0;
        // The semicolon is optional after a number: "&#65 " gives 4 bytes and code 65, and the
        // blank stays in the text. A named reference must have it.
        if (*q == ';')
            q++;
        // Zero, surrogates and numbers beyond Unicode become U+FFFD. Numbers 0x80 to 0x9F are
        // taken as Windows-1252 bytes: &#150; is 0x96, entry 22 of the table, which is U+2013, the
        // en dash.
        if (big || value > 0x10FFFF || value == 0 || (value >= 0xD800 && value <= 0xDFFF))
            value = 0xFFFD;
        else if (value >= 0x80 && value < 0xA0)
            value = g_cp1252[value - 0x80];
        *code = value;
        return (int)(q - amp);
    }
    size_t n = 0;
    // Stops at a NUL too, as that is not alphanumeric, so nothing behind the end of the text is
    // read. A name that reaches 16 characters is then refused by HtmlNamedRef.
    while (n < 16 && IsAlnum(p[n]))
        n++;
    if (n == 0 || p[n] != ';')
        return 0;
    // The exact spelling is tried first; the comparisons that ignore case are a fallback for quot,
    // amp, lt and gt, so "&LT;" gives '<' while "&EACUTE;" stays text.
    uint32_t value = HtmlNamedRef(p, n);
    if (!value && strncasecmp(p, "quot", 4) == 0 && n == 4)
        value = '"';
    if (!value && n <= 4) {
        /* the markup characters are understood in any case, as browsers do */
        if (strncasecmp(p, "amp", n) == 0 && n == 3)
            value = '&';
        else if (strncasecmp(p, "lt", n) == 0 && n == 2)
            value = '<';
        else if (strncasecmp(p, "gt", n) == 0 && n == 2)
            value = '>';
    }
    if (!value)
        return 0;
    *code = value;
    // The name plus the '&' and the ';': "&amp;" gives 3 + 2 = 5.
    return (int)(n + 2);
}

// Writes c as UTF-8 and returns the number of bytes, 1 to 4. out must have room for 4, and no NUL
// is added. c is not checked, so it must be a code point up to 0x10FFFF. For example 0xE9 becomes
// C3 A9 and 0x20AC becomes E2 82 AC.
int HtmlPutUtf8(char *out, uint32_t c)
{
    if (c < 0x80) {
        out[0] = (char)c;
        return 1;
    }
    if (c < 0x800) {
        out[0] = (char)(0xC0 | (c >> 6));
        out[1] = (char)(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = (char)(0xE0 | (c >> 12));
        out[1] = (char)(0x80 | ((c >> 6) & 0x3F));
        out[2] = (char)(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (c >> 18));
    out[1] = (char)(0x80 | ((c >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((c >> 6) & 0x3F));
    out[3] = (char)(0x80 | (c & 0x3F));
    return 4;
}

// Reads one character from [p, end) and returns the number of bytes it takes, or 0 when p has
// reached end. A malformed sequence gives U+FFFD and 1, so the caller goes on with the very next
// byte and loses no good character after a bad one. U+FFFD that is really in the text comes back
// with 3, which is how ValidUtf8 tells the two apart.
int HtmlGetUtf8(const unsigned char *p, const unsigned char *end, uint32_t *code)
{
    if (p >= end)
        return 0;
    unsigned char b = p[0];
    if (b < 0x80) {
        *code = b;
        return 1;
    }
    int n;
    uint32_t c;
    // The lead bytes C0 and C1 could only spell ASCII in two bytes, and F5 upwards would pass
    // 0x10FFFF. These, and a continuation byte standing alone, fall to the last branch.
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        c = b & 0x07;
    } else {
        *code = 0xFFFD;
        return 1;
    }
    // A sequence cut off by the end is malformed. This check must come before the loop, which
    // reads up to p[n - 1].
    if (end - p < n) {
        *code = 0xFFFD;
        return 1;
    }
    for (int i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80) {
            *code = 0xFFFD;
            return 1;
        }
        c = (c << 6) | (p[i] & 0x3F);
    }
    // Refuses what the lead byte alone does not show: forms longer than needed (E0 80 80 would be
    // 0), surrogates (ED A0 80 is 0xD800) and values past the end of Unicode (F4 90 80 80 is
    // 0x110000). Two-byte forms need no check, as a lead of C2 or more gives at least 0x80.
    if ((n == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (n == 4 && (c < 0x10000 || c > 0x10FFFF))) {
        *code = 0xFFFD;
        return 1;
    }
    *code = c;
    return n;
}

/* ---- the encoding of a help file ---------------------------------------------- */

/* The charset a file declares in its first bytes (meta charset, a
   content type, an XML declaration), lower case, or "" when none. */
static void DeclaredCharset(const char *text, char *out, size_t size)
{
    // Set first, so that the early return below means "none declared".
    out[0] = '\0';
    // Bounds the search: a declaration further in than 8192 bytes is not seen, and text about
    // charsets deep in a page is not mistaken for one.
    size_t len = strnlen(text, 8192);
    std::string head(text, len);
    for (char &c : head)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    // "charset=" wins wherever it stands in the head. "encoding=" counts only together with
    // "<?xml", since the word may occur in ordinary text.
    size_t at = head.find("charset=");
    size_t skip = 8;
    if (at == std::string::npos) {
        at = head.find("encoding=");
        skip = 9;
        if (at == std::string::npos || head.find("<?xml") == std::string::npos)
            return;
    }
    // Steps over the key and an opening quote, then takes name characters until another one comes:
    // charset="UTF-8" gives utf-8. A name too long for out is cut to size - 1 characters.
    at += skip;
    while (at < head.size() && (head[at] == '"' || head[at] == '\'' || head[at] == ' '))
        at++;
    size_t n = 0;
    while (at < head.size() && n + 1 < size &&
           (IsAlnum(head[at]) || head[at] == '-' || head[at] == '_' || head[at] == '.' ||
            head[at] == ':'))
        out[n++] = head[at++];
    out[n] = '\0';
}

// True for text of ASCII or well-formed UTF-8, the empty text included. ASCII bytes are passed
// over directly as a short cut.
static bool ValidUtf8(const char *text)
{
    const unsigned char *p = (const unsigned char *)text;
    const unsigned char *end = p + strlen(text);
    while (p < end) {
        if (*p < 0x80) {
            p++;
            continue;
        }
        uint32_t c;
        int n = HtmlGetUtf8(p, end, &c);
        if (c == 0xFFFD && n == 1)
            return false;
        p += n;
    }
    return true;
}

/* The len bytes at in, of the charset `from` (a name iconv knows), in
   UTF-8 as a new pool text; a sequence the charset does not have becomes
   U+FFFD (one code unit of `unit` bytes is passed over) and a NUL is left
   out.  NULL when iconv does not know the charset or memory runs out. */
static char *ConvertToUtf8(const char *in, size_t len, const char *from, size_t unit)
{
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == (iconv_t)-1)
        return NULL;
    std::string out;
    out.reserve(len + len / 2 + 16);
    char buf[16384];
    char *src = (char *)in;
    size_t left = len;
    while (left > 0) {
        char *dst = buf;
        size_t room = sizeof buf;
        size_t r = iconv(cd, &src, &left, &dst, &room);
        out.append(buf, (size_t)(dst - buf));
        if (r != (size_t)-1)
            continue;
        if (errno == E2BIG)
            continue;
        /* a byte sequence of no character, or one cut off at the end */
        out += "\xEF\xBF\xBD";
        // left may be less than unit, as with a lone last byte of UTF-16; without the minimum the
        // unsigned left would wrap round.
        const size_t skip = std::min(left, unit);
        src += skip;
        left -= skip;
        // Puts the converter back into its initial state, so the fault does not affect the reading
        // of what follows.
        iconv(cd, NULL, NULL, NULL, NULL);
    }
    {
        char *dst = buf;
        size_t room = sizeof buf;
        iconv(cd, NULL, NULL, &dst, &room);     /* the end of a shift state */
        out.append(buf, (size_t)(dst - buf));
    }
    iconv_close(cd);
    // The result is a C text, in which a converted U+0000 would hide everything behind it.
    out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
    // The size goes to GetMem as an int; this limit keeps size + 1 within it.
    if (out.size() >= 0x7fffffffUL)
        return NULL;
    char *text = (char *)GetMem((int)out.size() + 1);
    if (!text)
        return NULL;
    memcpy(text, out.data(), out.size());
    text[out.size()] = '\0';
    return text;
}

/* Names of ISO 8859-1 that pages use for Windows-1252, as browsers read
   them; and names of UTF-16 or UTF-32 that an 8-bit page (one without a
   byte-order mark) declares for UTF-8. */
static bool MeansWindows1252(const char *cs)
{
    // Exact comparisons: the name must already be in lower case, as DeclaredCharset leaves it.
    return !strcmp(cs, "iso-8859-1") || !strcmp(cs, "iso8859-1") || !strcmp(cs, "iso_8859-1") ||
           !strcmp(cs, "latin1") || !strcmp(cs, "latin-1") || !strcmp(cs, "l1") ||
           !strcmp(cs, "us-ascii") || !strcmp(cs, "ascii") || !strcmp(cs, "iso-ir-100") ||
           !strcmp(cs, "cp819") || !strcmp(cs, "ibm819") || !strcmp(cs, "windows-1252") ||
           !strcmp(cs, "cp1252") || !strcmp(cs, "x-cp1252");
}

static bool MeansUtf8(const char *cs)
{
    // The comparisons by prefix also take in the forms with a byte order, such as utf-16le and
    // utf-32be.
    return !strcmp(cs, "utf-8") || !strcmp(cs, "utf8") || !strcmp(cs, "unicode-1-1-utf-8") ||
           !strncmp(cs, "utf-16", 6) || !strncmp(cs, "utf16", 5) || !strncmp(cs, "utf-32", 6) ||
           !strcmp(cs, "unicode") || !strcmp(cs, "ucs-2");
}

// Returns text itself when it can stay as it is, or else a new pool text; text is not freed here,
// so the caller has to compare the two pointers. *unknown, if given, receives a declared charset
// that could not be converted from, and is empty otherwise. A UTF-8 byte-order mark stays at the
// start of the returned text.
char *HtmlTextToUtf8Charset(char *text, std::string *unknown)
{
    if (unknown)
        unknown->clear();
    if (!text)
        return NULL;
    const size_t len = strlen(text);
    /* a byte-order mark decides over what the page declares */
    if (len >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0)
        return text;
    char cs[40];
    DeclaredCharset(text, cs, sizeof cs);
    // A charset that is neither UTF-8 nor one of the Latin-1 names is converted straight away,
    // before the test for valid UTF-8: text in a 7-bit charset such as ISO-2022-JP consists of
    // ASCII bytes and would pass that test unconverted.
    if (cs[0] && !MeansUtf8(cs) && !MeansWindows1252(cs)) {
        if (char *out = ConvertToUtf8(text, len, cs, 1))
            return out;
        if (unknown)
            *unknown = cs;          /* read below as a page without one */
    }
    // A page that declares Latin-1 is not tested for UTF-8, so its bytes C3 A9 become two
    // characters. With no charset or an unknown one, the same bytes are kept as one é.
    if (!MeansWindows1252(cs) && ValidUtf8(text))
        return text;                /* ASCII or UTF-8 */
    if (cs[0] && MeansUtf8(cs))
        return text;                /* declared UTF-8: its faults show as stand-ins */
    // What is left declares Latin-1, or declares nothing usable and is not valid UTF-8. If the
    // conversion fails, the caller still gets its own text.
    char *out = ConvertToUtf8(text, len, "WINDOWS-1252", 1);
    return out ? out : text;
}

char *HtmlTextToUtf8(char *text)
{
    return HtmlTextToUtf8Charset(text, NULL);
}

// Makes the size bytes of a file into a C text, a step that has to come before HtmlTextToUtf8,
// which finds the end with strlen. Returns a new pool text for UTF-16, otherwise text itself,
// changed in place. When no NUL lies among the size bytes nothing is written, so the caller must
// have put one behind them.
char *HtmlTextFromBytes(char *text, size_t size)
{
    if (!text)
        return NULL;
    const unsigned char *b = (const unsigned char *)text;
    // Must be tested before NUL bytes are dropped: in UTF-16 each ASCII character has a zero byte,
    // which belongs to it. The mark itself is skipped and its order is named to iconv explicitly:
    // FF FE means little-endian.
    if (size >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
        /* UTF-16 with its byte-order mark: made UTF-8 */
        char *out = ConvertToUtf8(text + 2, size - 2, b[0] == 0xFF ? "UTF-16LE" : "UTF-16BE", 2);
        return out ? out : text;
    }
    /* a NUL byte inside the text is left out: the text goes on behind it */
    char *w = (char *)memchr(text, '\0', size);
    if (!w)
        return text;
    // w trails r by the number of NULs dropped so far, at least one, so the copy does not
    // overwrite unread bytes and the final NUL lands inside the size bytes.
    for (size_t r = (size_t)(w - text); r < size; r++)
        if (text[r] != '\0')
            *w++ = text[r];
    *w = '\0';
    return text;
}

/* ---- what the terminal shows ------------------------------------------------------ */

int HtmlLocaleCharset(void)
{
    // In the order in which the C library lets them override one another. A variable that is set
    // but empty counts as unset.
    const char *names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    const char *v = NULL;
    for (const char *n : names) {
        const char *e = getenv(n);
        if (e && *e) {
            v = e;
            break;
        }
    }
    // No locale, or exactly C or POSIX, promises no more than ASCII. "C.UTF-8" is not caught here
    // and gives UTF-8 below.
    if (!v || !strcmp(v, "C") || !strcmp(v, "POSIX"))
        return HTML_CHARSET_ASCII;
    std::string s(v);
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    if (s.find("utf-8") != std::string::npos || s.find("utf8") != std::string::npos)
        return HTML_CHARSET_UTF8;
    // A locale naming some other charset, or none, counts as Latin-1: "de_DE" ends here, while
    // "de_DE.UTF-8" does not.
    return HTML_CHARSET_LATIN1;
}

// Looks at the locale on the first call and keeps the answer; a later change of the environment
// has no effect unless HtmlCharset is set out of range again. The test relies on ASCII being the
// lowest and UTF8 the highest of the constants.
int HtmlOutputCharset(void)
{
    if (HtmlCharset < HTML_CHARSET_ASCII || HtmlCharset > HTML_CHARSET_UTF8)
        HtmlCharset = HtmlLocaleCharset();
    return HtmlCharset;
}

// True for East Asian characters, full-width forms and pictographs, which terminals draw two
// columns wide. The half-width forms from 0xFF61 on are left out on purpose of the ranges, as they
// take one column.
bool HtmlIsWide(uint32_t c)
{
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
           (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
           (c >= 0x20000 && c <= 0x3FFFD);
}

// Gives an ASCII text for a character the terminal cannot show, and "?" when there is none. It may
// be longer than one character, as "(TM)" is, so widths must be measured on the result.
const char *HtmlStandIn(uint32_t c)
{
    static const struct {
        uint32_t    code;
        const char *text;
    } table[] = {
        {0xA0, " "},     {0xA9, "(C)"},   {0xAB, "<<"},    {0xAE, "(R)"},   {0xB7, "."},
        {0xBB, ">>"},    {0xD7, "x"},     {0xF7, "/"},     {0x2002, " "},   {0x2003, " "},
        {0x2009, " "},   {0x2010, "-"},   {0x2011, "-"},   {0x2013, "-"},   {0x2014, "--"},
        {0x2018, "'"},   {0x2019, "'"},   {0x201A, "'"},   {0x201C, "\""},  {0x201D, "\""},
        {0x201E, "\""},  {0x2022, "*"},   {0x2026, "..."}, {0x2032, "'"},   {0x2033, "\""},
        {0x2039, "<"},   {0x203A, ">"},   {0x20AC, "EUR"}, {0x2122, "(TM)"}, {0x2190, "<-"},
        {0x2192, "->"},  {0x21D0, "<="},  {0x21D2, "=>"},  {0x2212, "-"},   {0x2260, "!="},
        {0x2264, "<="},  {0x2265, ">="},
    };
    // The table goes first, so the signs 0xD7 and 0xF7 are answered here; their places in letters
    // below keep the index c - 0xC0 in step.
    for (const auto &e : table)
        if (e.code == c)
            return e.text;
    /* Latin-1 letters without their accents */
    static const char letters[] =
        "AAAAAAACEEEEIIIIDNOOOOOxOUUUUYTsaaaaaaaceeeeiiiidnooooo/ouuuuyty";
    if (c >= 0xC0 && c <= 0xFF) {
        // One buffer shared by the calls: the text lasts until the next call that gets here, so a
        // caller that keeps it must copy it. For example 0xE9 takes letters[41], 'e'.
        static char one[2];
        one[0] = letters[c - 0xC0];
        one[1] = '\0';
        if (c == 0xC6)
            return "AE";
        if (c == 0xE6)
            return "ae";
        if (c == 0xDF)
            return "ss";
        return one;
    }
    return "?";
}

/* ---- references in attribute values --------------------------------------------- */

std::string HtmlDecodeText(const char *text, size_t len)
{
    std::string out;
    out.reserve(len);
    std::string one;
    for (size_t i = 0; i < len;) {
        if (text[i] == '&') {
            /* the reference must lie inside the text */
            one.assign(text + i, std::min<size_t>(len - i, 40));
            uint32_t code = 0;
            int n = HtmlDecodeReference(one.c_str(), &code);
            if (n > 0) {
                char u[4];
                out.append(u, (size_t)HtmlPutUtf8(u, code));
                i += (size_t)n;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

// Decodes within the caller's buffer and returns the new length. It writes text[len] when nothing
// gets shorter, so the buffer must hold len + 1 bytes.
size_t HtmlDecodeInPlace(char *text, size_t len)
{
    if (!memchr(text, '&', len)) {
        text[len] = '\0';
        return len;
    }
    // Decoded into a separate string, so the source is not overwritten while it is being read. A
    // reference takes at least as many bytes as its character: the tightest case is "&#0", 3 bytes
    // for the 3 of U+FFFD.
    const std::string decoded = HtmlDecodeText(text, len);
    /* never longer than what it decodes */
    const size_t n = std::min(decoded.size(), len);
    memcpy(text, decoded.data(), n);
    text[n] = '\0';
    return n;
}
