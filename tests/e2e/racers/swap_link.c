/* swap_link DIR NAME TARGET SECONDS: another user's racing process.  In
   DIR, NAME (a directory) and a symbolic link to TARGET trade places again
   and again (renameat2 RENAME_EXCHANGE, so each is always one or the
   other), for SECONDS seconds or until killed. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: swap_link DIR NAME TARGET SECONDS\n");
        return 2;
    }
    if (chdir(argv[1]) != 0) {
        perror(argv[1]);
        return 1;
    }
    char other[4096];
    snprintf(other, sizeof other, "%s.swap", argv[2]);
    unlink(other);
    if (symlink(argv[3], other) != 0) {
        perror(other);
        return 1;
    }
    time_t end = time(NULL) + atoi(argv[4]);
    unsigned long n = 0;
    while (time(NULL) < end) {
        for (int i = 0; i < 1000; i++)
            if (renameat2(AT_FDCWD, argv[2], AT_FDCWD, other, RENAME_EXCHANGE) == 0) n++;
    }
    if (n % 2 != 0 && renameat2(AT_FDCWD, argv[2], AT_FDCWD, other, RENAME_EXCHANGE) == 0) n++;
    printf("%lu swaps\n", n);
    return 0;
}
