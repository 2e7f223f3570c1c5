/*
 * NlsUtils_format.cpp - which catalog texts may serve as printf formats.
 *
 * A catalog can be written by others than the program that prints from it,
 * so its text is a format only when it asks for the same arguments, in the
 * same order, as the English entry compiled into the program (the table
 * written from catalog/core at build time), and never for %n.
 */
#include "NlsUtils.h"

#include <stdio.h>
#include <string.h>

#include <set>
#include <string>
#include <unordered_map>

/* The English texts by id: the core's first, then those the program
   registered (an id already known keeps its text). */
static std::unordered_map<std::string, const char *> &ByKey()
{
    static std::unordered_map<std::string, const char *> *byKey = nullptr;
    if (!byKey) {
        byKey = new std::unordered_map<std::string, const char *>;
        for (const NlsEnglishText *e = NlsEnglishTexts; e->key; e++)
            byKey->emplace(e->key, e->text);
    }
    return *byKey;
}

const char *NlsEnglishFor(const char *id)
{
    if (!id)
        return NULL;
    auto &byKey = ByKey();
    auto it = byKey.find(id);
    return it == byKey.end() ? NULL : it->second;
}

int NlsRegisterEnglishTexts(const NlsEnglishText *table)
{
    int taken = 0;
    for (const NlsEnglishText *e = table; e && e->key; e++)
        taken += e->text && ByKey().emplace(e->key, e->text).second;
    return taken;
}

int NlsFormatSignature(const char *f, char *sig, size_t size)
{
    std::string out;
    for (const char *p = f; *p; p++) {
        if (*p != '%')
            continue;
        p++;
        if (*p == '%')
            continue;
        std::string word;
        /* A width or precision: "*" takes an argument, digits do not. */
        auto field = [&] {
            if (*p == '*') {
                word += '*';
                p++;
            } else {
                while (*p >= '0' && *p <= '9')
                    p++;
            }
        };
        while (*p && strchr("-+ #0'I", *p))
            p++;
        field();
        if (*p == '$')
            return 0;
        if (*p == '.') {
            p++;
            field();
        }
        if (*p == '$')
            return 0;
        static const char *const lengths[] = {"hh", "ll", "h", "l", "L", "q", "j", "z", "t"};
        for (const char *l : lengths) {
            size_t n = strlen(l);
            if (strncmp(p, l, n) == 0) {
                word += l;
                p += n;
                break;
            }
        }
        if (!*p || !strchr("diouxXeEfFgGaAcsp", *p))
            return 0;   /* %n, or nothing printf knows */
        word += *p;
        out += word + " ";
    }
    if (out.size() + 1 > size)
        return 0;
    memcpy(sig, out.c_str(), out.size() + 1);
    return 1;
}

const char *NlsSafeFormat(const char *id, const char *text)
{
    static std::set<std::string> told;
    const char *english = NlsEnglishFor(id);
    char mine[1024], theirs[1024];
    int ok = NlsFormatSignature(text, mine, sizeof mine);
    if (english) {
        int englishOk = NlsFormatSignature(english, theirs, sizeof theirs);
        if (ok && englishOk && strcmp(mine, theirs) == 0)
            return text;
        if (text != english && told.insert(id).second)
            fprintf(stderr, "WARNING: catalog message %s: its conversions are not those of the "
                            "English text; the English text is used\n", id);
        return englishOk ? english : NULL;
    }
    if (ok && mine[0] == '\0')
        return text;
    if (told.insert(id).second)
        fprintf(stderr, "WARNING: catalog message %s: conversions in a message without an "
                        "English text; it is printed as it stands\n", id);
    return NULL;
}
