/* A C program with globals of its own whose names the common library's
 * modules also use for their state (buf, signo, Line, Fn, History, pIn, pOut,
 * StrBuf, handler, exit_app): it must link against the library, static or
 * shared, and the library's routines must keep to their own state.  It
 * takes in the modules that own those names (pass-phrase entry, line input,
 * file editing, the catalog, the help history) by calling into them.
 *
 *   consumer-names TOOL-DIRECTORY
 *
 * Prints "consumer-names: ok" and exits 0 when its own globals are as it
 * left them; 1 otherwise. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <kavel/NlsUtils.h>
#include <kavel/TextMenu.h>
#include <kavel/html.h>
#include <kavel/utils.h>

char buf[64] = "program's buf";
int signo = 7;
char Line[16] = "program's Line";
char Fn[16] = "program's Fn";
int History = 11;
FILE *pIn;
FILE *pOut;
char StrBuf[16] = "program's StrB";
void handler(int n) { signo = n; }
void exit_app(int status) { exit(status + 100); }

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: consumer-names TOOL-DIRECTORY\n");
        return 2;
    }
    pIn = stdin;
    pOut = stdout;
    /* The modules whose state has those names, called. */
    pToolPath = SaveStr_(argv[1]);
    DbTHandle *core = NlsOpenDB("CoreString", 0);
    char *help = core ? NlsFetchString(core, NULL, NLS_FETCH_ID, 30, 22) : NULL;
    char path[64];
    snprintf(path, sizeof path, "/tmp/names-%d.txt", (int)getpid());
    FILE *f = fopen(path, "w");
    if (f) {
        fputs("one\ntwo\n", f);
        fclose(f);
    }
    int lines = 0;
    if (OpenInputFile(path, 0)) {
        while (GetFileLine())
            lines++;
        CloseInputFile();
    }
    remove(path);
    void *keep[] = {(void *)GetPassPhrase, (void *)OpenIOFiles, (void *)SetHistory};
    int ok = help && strcmp(help, "%s Help") == 0 && lines == 2 && keep[0] && keep[1] && keep[2] &&
             strcmp(buf, "program's buf") == 0 && signo == 7 && strcmp(Line, "program's Line") == 0 &&
             strcmp(Fn, "program's Fn") == 0 && History == 11 && pIn == stdin && pOut == stdout &&
             strcmp(StrBuf, "program's StrB") == 0;
    printf("catalog %s, %d lines read, own globals %s\n", help ? help : "(none)", lines,
           ok ? "kept" : "changed");
    printf("consumer-names: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
