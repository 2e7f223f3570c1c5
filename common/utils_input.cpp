// Line input: the one process-wide current input file, the shared line
// buffers, the line readers, the open routines with their report levels and
// the readers of whole small files.
#include "utils.h"
#include "state_internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

static char sz113[] = "ERROR: can't open file, %s";
static char sz114[] = "ERROR: can't open file, %s\n";
static char sz115[] = "can't open file, %s";
char* common_113 = sz113;
char* common_114 = sz114;
char* common_115 = sz115;

FILE* kavel_detail::pIn = nullptr;
char InputFileName[256];
int FileStatus = 0;
char LineBuf[LINEBUF_SIZE];
int LineLen = 0;
char kavel_detail::Line[LINE_SIZE];
char* pLine = Line;
int LineCnt = 0;
long InPos = 0;
unsigned char flInputFilterState = 1;
int SavedFileSize = 0;

// Part of Line that GetLine fills and clears.
static const size_t LINE_FIELD = 512;

// ---------------------------------------------------------------------------
// opening

// Reports a failed open as the level asks; the result is NULL.
static FILE* OpenFailed(const char* path, int level) {
    if (level == 2) SysError(common_115, path ? path : "");
    if (level == 1) {
        fprintf(stderr, common_114, path ? path : "");
        fflush(stderr);
    }
    return nullptr;
}

FILE* OpenFile(FILE* old, const char* path, const char* mode, int level) {
    if (old) fclose(old);
    FILE* fp = path && mode ? fopen(path, mode) : nullptr;
    if (fp) return fp;
    return OpenFailed(path, level);
}

// Formats a path into its 512-byte buffer; false when it does not fit (a path
// cut to the buffer would name another file, so the caller refuses it).
static bool FormatPath(char (&Path)[512], const char* format, va_list Args) {
    Path[0] = '\0';
    int Len = format ? vsnprintf(Path, sizeof Path, format, Args) : 0;
    return Len >= 0 && static_cast<size_t>(Len) < sizeof Path;
}

FILE* OpenFileF(FILE* old, const char* mode, int level, const char* format, ...) {
    char Path[512];
    va_list Args;
    va_start(Args, format);
    bool Fits = FormatPath(Path, format, Args);
    va_end(Args);
    if (!Fits) {
        // A path cut to the buffer would name another file: refused.
        if (old) fclose(old);
        errno = ENAMETOOLONG;
        return OpenFailed(Path, level);
    }
    return OpenFile(old, Path, mode, level);
}

int OpenRawFile(const char* path, int flags) {
    int Fd = path ? open(path, flags, 0666) : -1;
    if (Fd < 0) {
        printf(common_113, path ? path : "");
        fflush(stdout);
        return Fd;
    }
    return Fd;
}

// The failure of an input file open, reported as the level asks.
static int InputOpenFailed(const char* path, int level) {
    ErrorMsg(level, 0, "can't open file, %s", path ? path : "");
    FileStatus = 2;
    LineBuf[0] = '\0';
    LineLen = 0;
    return 0;
}

int OpenInputFile(const char* path, int level) {
    {   /* the remembered name is cut to its buffer */
        const char* Name = path ? path : "";
        size_t N = strnlen(Name, sizeof InputFileName - 1);
        memcpy(InputFileName, Name, N);
        InputFileName[N] = '\0';
    }
    if (pIn) {
        fclose(pIn);
        pIn = nullptr;
    }
    // Opened without waiting: a FIFO without a writer or a device that
    // waits for a carrier must not hang the open; reading then blocks
    // again as usual (callers check the kind of file themselves).
    if (path) {
        int Fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (Fd >= 0) {
            int Flags = fcntl(Fd, F_GETFL);
            if (Flags >= 0) fcntl(Fd, F_SETFL, Flags & ~O_NONBLOCK);
            pIn = fdopen(Fd, "r");
            if (!pIn) close(Fd);
        }
    }
    if (pIn) {
        FileStatus = 0;
        return 1;
    }
    return InputOpenFailed(path, level);
}

int OpenInputFileF(int level, const char* format, ...) {
    char Path[512];
    va_list Args;
    va_start(Args, format);
    bool Fits = FormatPath(Path, format, Args);
    va_end(Args);
    if (!Fits) {
        // A path cut to the buffer would name another file: refused.
        memcpy(InputFileName, Path, sizeof InputFileName - 1);
        InputFileName[sizeof InputFileName - 1] = '\0';
        CloseInputFile();
        return InputOpenFailed(Path, level);
    }
    return OpenInputFile(Path, level);
}

void CloseInputFile(void) {
    if (!pIn) return;
    fclose(pIn);
    pIn = nullptr;
    FileStatus = 1;
}

// ---------------------------------------------------------------------------
// line readers

// Reads one physical line (at most INPUT_PIECE characters with its line
// feed) into the buffer of the given size; false at the end of the file.
static bool ReadPiece(char* pBuf, size_t Size) {
    if (Size < 2) return false;
    if (Size > INPUT_PIECE + 1) Size = INPUT_PIECE + 1;
    return fgets(pBuf, static_cast<int>(Size), pIn) != nullptr;
}

static void EndOfInput() {
    fclose(pIn);
    pIn = nullptr;
    FileStatus = 1;
}

int GetFileLine(void) {
    if (!pIn) return 0;
    if (!ReadPiece(LineBuf, sizeof LineBuf)) {
        LineBuf[0] = '\0';
        LineLen = 0;
        EndOfInput();
        return 0;
    }
    LineLen = 0;
    // A line that ends in a backslash continues on the next physical line,
    // which is read directly behind it; the markers stay in the buffer.
    while (strstr(LineBuf + LineLen, "\\\n")) {
        size_t Here = static_cast<size_t>(LineLen) + strlen(LineBuf + LineLen);
        if (Here + 1 >= sizeof LineBuf) break;
        if (!ReadPiece(LineBuf + Here, sizeof LineBuf - Here)) {
            LineBuf[Here] = '\0';
            break;
        }
        LineLen = static_cast<int>(Here);
    }
    return 1;
}

int GetFileTextLine(const char* delimiters) {
    if (!delimiters) return 0;
    while (GetFileLine()) {
        if (LineBuf[0] == '#') continue;
        size_t Start = strspn(LineBuf, delimiters);
        if (!LineBuf[Start]) continue;
        size_t Len = strcspn(LineBuf + Start, delimiters);
        memmove(LineBuf, LineBuf + Start, Len);
        LineBuf[Len] = '\0';
        return 1;
    }
    return 0;
}

static const char* SkipWhite(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') p++;
    return p;
}

// Puts the text into Line (cut to the field) and clears the rest of the field.
static void SetLine(const char* pText, size_t Len) {
    if (Len > LINE_FIELD - 1) Len = LINE_FIELD - 1;
    memmove(Line, pText, Len);
    memset(Line + Len, 0, LINE_FIELD - Len);
}

// With filtering on, "//" comments and "/* */" comments are removed.  A block
// comment may span any number of physical lines: lines inside it are
// skipped, and the text in front of its "/*" is kept and continued by the
// text behind its "*/".
int GetLine(void) {
    LineCnt = 0;
    pLine = Line;
    if (!pIn) return 0;
    InPos = ftell(pIn);

    bool Open = false;  // inside a block comment
    std::string Kept;   // text in front of a "/*" still open
    char Raw[INPUT_PIECE + 1];
    for (;;) {
        if (!ReadPiece(Raw, sizeof Raw)) {
            if (Open && !Kept.empty()) break;  // the file ends inside the comment
            return 0;
        }
        LineCnt++;
        if (!flInputFilterState) {
            SetLine(Raw, strlen(Raw));
            return LineCnt;
        }

        std::string Text = Raw;
        if (Open) {
            size_t Close = Text.find("*/");
            if (Close == std::string::npos) {
                if (Kept.empty()) InPos = ftell(pIn);
                continue;
            }
            Text.erase(0, Close + 2);
            Open = false;
        }
        size_t Slash = Text.find("//");
        if (Slash != std::string::npos) Text.erase(Slash);
        Text = SkipWhite(Text.c_str());

        size_t Start = Text.find("/*");
        if (Start != std::string::npos) {
            size_t Close = Text.find("*/", Start + 2);
            if (Close != std::string::npos) {
                Text.erase(Start, Close + 2 - Start);
            } else {
                Kept += Text.substr(0, Start);
                Open = true;
                if (Kept.empty()) InPos = ftell(pIn);
                continue;
            }
        }
        Kept += Text;
        break;
    }
    size_t Cut = Kept.find_first_of("\r\n");
    if (Cut != std::string::npos) Kept.erase(Cut);
    SetLine(Kept.c_str(), Kept.size());
    return LineCnt;
}

int GetLineN(int n) {
    int Result = 0;
    for (int i = 0; i < n; i++) Result = GetLine();
    return Result;
}

int GetLinePos(long offset) {
    if (!pIn) return 0;
    if (fseek(pIn, offset, SEEK_SET) != 0) return 0;
    return GetLine();
}

char* fgetsp(char* buffer, int size, FILE* stream, long offset) {
    if (!buffer || !stream || size <= 0) return nullptr;
    if (fseek(stream, offset, SEEK_SET) != 0) return nullptr;
    return fgets(buffer, size, stream);
}

// ---------------------------------------------------------------------------
// whole files

static std::string JoinPath(const char* dir, const char* name) {
    std::string Path = dir ? dir : "";
    if (name) {
        Path += "/";
        Path += name;
    }
    return Path;
}

int GetFileContent(const char* dir, const char* name) {
    if (!dir) return 0;
    std::string Path = JoinPath(dir, name);
    if (Path.size() >= sizeof LineBuf) return 0;  // refused, not cut to another name
    // The path itself is formatted into LineBuf, as callers may expect.
    memcpy(LineBuf, Path.c_str(), Path.size() + 1);
    FILE* fp = fopen(Path.c_str(), "r");
    if (!fp) return 0;
    size_t n = fread(LineBuf, 1, sizeof LineBuf - 1, fp);
    LineBuf[n] = '\0';
    fclose(fp);
    return 1;
}

int GetFileContentR(const char* dir, const char* name, char* buffer, int size) {
    if (!dir || !buffer) return 0;
    // The path holds 255 characters; a longer one would be cut to another
    // file's name, so it is refused like a file that cannot be opened.
    std::string Path = JoinPath(dir, name);
    if (Path.size() > 255) return 0;
    FILE* fp = fopen(Path.c_str(), "r");
    if (!fp) return 0;
    size_t n = size > 0 ? fread(buffer, 1, static_cast<size_t>(size), fp) : 0;
    buffer[n] = '\0';
    fclose(fp);
    return 1;
}

char* GetSavedFileContent(const char* dir, const char* name) {
    if (!dir) return nullptr;
    // At most 255 characters; a longer path is refused, not cut to another name.
    std::string Path = JoinPath(dir, name);
    long Size = Path.size() > 255 ? 0 : GetFileSize(Path.c_str());
    if (Size < 0 || Size >= 0x7fffffffL) Size = 0;
    SavedFileSize = static_cast<int>(Size);
    if (Size == 0) return nullptr;
    char* pText = static_cast<char*>(GetMem(static_cast<int>(Size + 1)));
    if (!pText) {
        ErrorMsg(1, 0, "%s", common_109);
        return nullptr;
    }
    FILE* fp = fopen(Path.c_str(), "r");
    if (!fp) {
        PutMem(pText);
        return nullptr;
    }
    size_t n = fread(pText, 1, static_cast<size_t>(Size), fp);
    pText[n] = '\0';
    fclose(fp);
    return pText;
}
