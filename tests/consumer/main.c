/* The C program of the suite built against an installed copy of the common
 * library (tests/e2e/consumer_test.sh builds it with find_package and with
 * pkg-config): the same checks as main.cpp, in C11, through the same
 * headers: the pool, a token list and a catalog lookup.
 *
 *   consumer-c TOOL-DIRECTORY
 *
 * Prints one line per check and "consumer-c: ok" at the end; exit status 0
 * when every check held, 1 otherwise. */
#include <stdio.h>
#include <string.h>

#include <kavel/List.h>
#include <kavel/MemMgr.h>
#include <kavel/NlsUtils.h>
#include <kavel/utils.h>

static int failures = 0;

static void Check(const char *what, bool ok, const char *got) {
    printf("%s %s: %s\n", ok ? "ok  " : "FAIL", what, got ? got : "(null)");
    if (!ok)
        failures++;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: consumer-c TOOL-DIRECTORY\n");
        return 2;
    }

    unsigned char *block = GetMem(1000);
    bool zero = block != NULL;
    for (int i = 0; zero && i < 1000; i++)
        zero = block[i] == 0;
    Check("GetMem(1000) is zero-filled", zero, block ? "1000 bytes" : NULL);
    char *text = SaveStr("%s-%d", "pool", 42);
    Check("SaveStr formats into the pool", strcmp(text, "pool-42") == 0, text);
    PutMem(text);
    PutMem(block);

    char pos[64];
    snprintf(pos, sizeof pos, "yes=%d no=%d ye=%d", FindToken("yes", ",y,yes,n,no,"),
             FindToken("no", ",y,yes,n,no,"), FindToken("ye", ",y,yes,n,no,"));
    Check("FindToken in \",y,yes,n,no,\"", strcmp(pos, "yes=2 no=4 ye=0") == 0, pos);

    pToolPath = SaveStr_(argv[1]);
    DbTHandle *core = NlsOpenDB("CoreString", 0);
    Check("NlsOpenDB(\"CoreString\")", core != NULL, core ? pToolPath : NULL);
    if (core) {
        char *help = NlsFetchString(core, NULL, NLS_FETCH_ID, 30, 22);
        Check("message 30_22", help && strcmp(help, "%s Help") == 0, help);
    }

    if (failures) {
        printf("consumer-c: %d check(s) failed\n", failures);
        return 1;
    }
    printf("consumer-c: ok\n");
    return 0;
}
