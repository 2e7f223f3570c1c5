/*
 * TextMenu_prompt.cpp - small terminal dialogues: yes/no questions,
 * acknowledged messages, free-text prompts, name checks and pass-phrase
 * entry without echo.
 */
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "MemMgr.h"
#include "NlsUtils.h"
#include "TextMenu.h"
#include "utils.h"
#include "utils_internal.h"
#include "state_internal.h"

// One byte more than PASSPHRASE_MAX, so a full entry of 256 characters still has room for its
// terminator.
char kavel_detail::buf[257];
// Zero means no signal is pending. handler stores the number here, the read loop in GetPassPhrase
// polls it, and it goes back to zero once the signal has been sent on.
int kavel_detail::signo = 0;

#define PASSPHRASE_MAX 256
#define PASSPHRASE_TIMEOUT 60

// Returns 1 or 0 and asks again until it gets one of them. The question goes in as text first and
// is expanded with the caller's arguments second, so its own conversions survive the first step.
int PromptYN(const char *pQuestion, ...)
{
    char question[4096];
    snprintf(question, sizeof(question), "%s? [y/n] ", pQuestion ? pQuestion : "");

    char shown[4096];
    va_list ap;
    va_start(ap, pQuestion);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vsnprintf(shown, sizeof(shown), question, ap);
#pragma GCC diagnostic pop
    va_end(ap);
    for (int asked = 0;; asked++) {
        /* an answer that is neither says so, on the line of the question */
        std::string text = shown;
        // Leading newlines are dropped so the hint and the question share a line: "\nDelete it"
        // comes back as "answer y or n: Delete it? [y/n] ".
        if (asked > 0) {
            size_t start = text.find_first_not_of('\n');
            text = "answer y or n: " + (start == std::string::npos ? std::string() : text.substr(start));
        }
        int got = ReadPromptLine(text.c_str(), LineBuf, LINEBUF_SIZE);
        if (got == MENU_LINE_EOF)
            MenuEndOfInput();
        // Just the first character counts, in lower case: "yes" passes, while "Y" or an empty line
        // is asked again.
        if (LineBuf[0] == 'y')
            return 1;
        if (LineBuf[0] == 'n')
            return 0;
    }
}

// The result is the shared LineBuf, which the next prompt overwrites, or NULL at end of input.
char *PostMsg(const char *pMessage, ...)
{
    std::string shown;
    if (pMessage != NULL) {
        char text[8192];
        va_list ap;
        va_start(ap, pMessage);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        vsnprintf(text, sizeof(text), pMessage, ap);
#pragma GCC diagnostic pop
        va_end(ap);
        shown = text;
    }
    Nlssprintf(NlsBuf, pDrvCoreDB, 25, 1001);
    shown += NlsBuf;
    return ReadPromptLine(shown.c_str(), LineBuf, LINEBUF_SIZE) == MENU_LINE_EOF ? NULL : LineBuf;
}

/* Formats a format that takes no arguments */
static void FormatNoArgs(char *pDest, size_t Size, const char *pFormat, ...)
{
    va_list ap;
    va_start(ap, pFormat);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vsnprintf(pDest, Size, pFormat, ap);
#pragma GCC diagnostic pop
    va_end(ap);
}

// With pBuffer, the caller must supply at least LINEBUF_SIZE bytes and gets the same pointer back;
// without it, the line is read locally and the result of SaveStr_ is returned.
char *PromptUser(const char *pPrompt, char *pBuffer)
{
    std::string shown;
    if (pPrompt != NULL) {
        char text[4096];
        // pPrompt is a format, so "%%" shows as "%"; any conversion that needs an argument must
        // not appear in it.
        FormatNoArgs(text, sizeof(text), pPrompt);
        shown = text;
    }
    if (pBuffer != NULL) {
        ReadPromptLine(shown.c_str(), pBuffer, LINEBUF_SIZE);
        return pBuffer;
    }
    char line[1024];
    line[0] = '\0';
    ReadPromptLine(shown.c_str(), line, sizeof(line));
    return SaveStr_(line);
}

// Returns 1 for a good name, and also for NULL or an empty one. The first bad character is
// reported, the user acknowledges it, and 0 is returned. That acknowledgement is read into
// LineBuf, so a name kept there is lost.
int TestName(const char *pText)
{
    if (pText == NULL)
        return 1;
    for (const char *p = pText; *p; p++) {
        // isalnum is undefined for negative values, which a plain char above 127 may have.
        unsigned char c = (unsigned char)*p;
        if (isalnum(c) || c == '_' || c == '-')
            continue;
        /* the whole character, never one byte of it */
        Nlssprintf(NlsBuf, pDrvCoreDB, 25, 1002, c);
        // Copied out before NlsBuf is reused for the next message.
        std::string shown = WholeCharacters(NlsBuf, pText);
        Nlssprintf(NlsBuf, pDrvCoreDB, 25, 1000);
        shown += NlsBuf;
        ReadPromptLine(shown.c_str(), LineBuf, LINEBUF_SIZE);
        return 0;
    }
    return 1;
}

void kavel_detail::handler(int n)
{
    signo = n;
}

// GetPassPhrase saves the old actions by the same index, so its saved array and both loops must
// match this length.
static const int CaughtSignals[7] = {
    SIGINT, SIGHUP, SIGQUIT, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU
};

// Monotonic, so setting the system clock cannot stretch or shorten a deadline.
static double Now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

char *GetPassPhrase(const char *pPrompt)
{
    int savedErrno;

    for (;;) {
        /* 1. the controlling terminal, else standard input and error */
        int ttyFd = open("/dev/tty", O_RDWR | O_NOCTTY);
        int inFd = ttyFd >= 0 ? ttyFd : STDIN_FILENO;
        int outFd = ttyFd >= 0 ? ttyFd : STDERR_FILENO;

        /* 2. the prompt */
        if (pPrompt != NULL)
            (void)UtilsWriteAll(outFd, pPrompt, strlen(pPrompt));

        /* 3. the seven signals */
        struct sigaction act, saved[7];
        memset(&act, 0, sizeof(act));
        act.sa_handler = handler;
        sigemptyset(&act.sa_mask);
        act.sa_flags = 0;
        for (int i = 0; i < 7; i++)
            sigaction(CaughtSignals[i], &act, &saved[i]);

        /* 4. echo off */
        struct termios modes, quiet;
        int modesSet = 0;
        int echoOn = 0;
        if (tcgetattr(inFd, &modes) == 0) {
            quiet = modes;
            quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
            if (tcsetattr(inFd, TCSAFLUSH, &quiet) == 0)
                modesSet = 1;
            else
                echoOn = (modes.c_lflag & ECHO) != 0;
        }

        /* 5. the characters, within one time limit for the whole entry */
        size_t n = 0;
        double deadline = Now() + PASSPHRASE_TIMEOUT;
        buf[0] = '\0';
        errno = 0;
        while (n < PASSPHRASE_MAX && signo == 0) {
            double left = deadline - Now();
            if (left <= 0)
                break;
            fd_set rd;
            FD_ZERO(&rd);
            FD_SET(inFd, &rd);
            struct timeval tv;
            tv.tv_sec = (time_t)left;
            tv.tv_usec = (suseconds_t)((left - (double)tv.tv_sec) * 1e6);
            int r = select(inFd + 1, &rd, NULL, NULL, &tv);
            if (r < 0) {
                if (errno == EAGAIN)
                    continue;
                break;          /* interrupted by a signal, or an error */
            }
            if (r == 0)
                break;          /* time is up */
            char ch;
            ssize_t got = read(inFd, &ch, 1);
            if (got < 0 && errno == EAGAIN)
                continue;
            if (got <= 0)
                break;
            if (ch == '\n' || ch == '\r')
                break;
            buf[n++] = ch;
        }
        buf[n] = '\0';

        /* 6. put everything back */
        savedErrno = errno;
        if (!echoOn)
            (void)UtilsWriteAll(outFd, "\n", 1);
        if (modesSet)
            tcsetattr(inFd, TCSAFLUSH, &modes);
        for (int i = 0; i < 7; i++)
            sigaction(CaughtSignals[i], &saved[i], NULL);
        if (ttyFd >= 0)
            close(ttyFd);

        /* 7. let a caught signal take effect now */
        if (signo != 0) {
            int sig = signo;
            kill(getpid(), sig);
            signo = 0;
            if (sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU)
                continue;       /* running again: the entry starts over */
        }
        break;
    }

    /* 8. */
    char *pResult = SaveStr_(buf);
    memset(buf, 0, sizeof(buf));
    errno = savedErrno;
    return pResult;
}
