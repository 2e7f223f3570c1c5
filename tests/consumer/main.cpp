// A program of the suite built against an installed copy of the common
// library (tests/e2e/consumer_test.sh builds it with find_package and with
// pkg-config).  It uses the pool, a token list and a catalog lookup:
//
//   consumer TOOL-DIRECTORY
//
// TOOL-DIRECTORY holds trans.conf and db/en_US/CoreString.qdb (the installed
// share/kavel).  Prints one line per check and "consumer: ok" at the end;
// exit status 0 when every check held, 1 otherwise.
#include <stdio.h>
#include <string.h>

#include <kavel/MemMgr.h>
#include <kavel/NlsUtils.h>
#include <kavel/utils.h>

static int failures = 0;

static void Check(const char* what, bool ok, const char* got) {
    printf("%s %s: %s\n", ok ? "ok  " : "FAIL", what, got ? got : "(null)");
    if (!ok) failures++;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: consumer TOOL-DIRECTORY\n");
        return 2;
    }

    // Pool: zero-filled memory, pool strings, giving back.
    unsigned char* block = static_cast<unsigned char*>(GetMem(1000));
    bool zero = block != nullptr;
    for (int i = 0; zero && i < 1000; i++) zero = block[i] == 0;
    Check("GetMem(1000) is zero-filled", zero, block ? "1000 bytes" : nullptr);
    char* text = SaveStr("%s-%d", "pool", 42);
    Check("SaveStr formats into the pool", strcmp(text, "pool-42") == 0, text);
    PutMem(text);
    PutMem(block);

    // Token list: 1-based positions, whole words only.
    const char* answers = ",y,yes,n,no,";
    char pos[64];
    snprintf(pos, sizeof pos, "yes=%d no=%d ye=%d", FindToken("yes", answers),
             FindToken("no", answers), FindToken("ye", answers));
    Check("FindToken in \",y,yes,n,no,\"", strcmp(pos, "yes=2 no=4 ye=0") == 0, pos);

    // Catalog: the English core catalog of the installed tool directory.
    pToolPath = SaveStr_(argv[1]);
    DbTHandle* core = NlsOpenDB("CoreString", 0);
    Check("NlsOpenDB(\"CoreString\")", core != nullptr, core ? pToolPath : nullptr);
    if (core) {
        char* help = NlsFetchString(core, nullptr, NLS_FETCH_ID, 30, 22);
        Check("message 30_22", help && strcmp(help, "%s Help") == 0, help);
        char* missing = NlsFetchString(core, nullptr, NLS_FETCH_ID, 30, 9999);
        Check("a missing message shows as its id", missing && strcmp(missing, "30_9999") == 0,
              missing);
    }

    if (failures) {
        printf("consumer: %d check(s) failed\n", failures);
        return 1;
    }
    printf("consumer: ok\n");
    return 0;
}
