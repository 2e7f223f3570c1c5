/*
 * html_nav.cpp - navigation of the help viewer: loading a help file for a
 * session, following links within a file and to other files, jumping to
 * pages and named anchors, and the history behind "back" and "contents".
 */
#include "html.h"
#include "html_internal.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "MemMgr.h"
#include "utils.h"
#include "state_internal.h"

HtmlHistory   kavel_detail::History[HTML_HISTORY_MAX];
int           HistoryI = 0;
int32_t       TargetPos = 0;
unsigned char flBuildingFile = 0;
char          HtmlMessage[HTML_MESSAGE_SIZE];

/* What an entry of the history needs when the file it returns to was
   unloaded meanwhile: the slot's generation, the file's name and the
   page's place in it. */
struct HistoryFile {
    unsigned    generation = 0;
    std::string name;
    int         ordinal = 0;
};
static HistoryFile s_historyFiles[HTML_HISTORY_MAX];

/* Whether the last GoToTarget found its target. */
static bool s_found = false;

static HtmlPage *FirstPageOf(HtmlFile *file)
{
    return (file && file->pages.pHead) ? (HtmlPage *)file->pages.pHead->pItem : NULL;
}

static HtmlFile *CurrentFileRecord()
{
    if (CurrentFile < 0 || CurrentFile >= FileIndex || CurrentFile >= HTML_MAX_FILES)
        return NULL;
    return aFile[CurrentFile];
}

void SetHistory(void)
{
    if (HistoryI < 0)
        HistoryI = 0;
    if (HistoryI >= HTML_HISTORY_MAX)
        return;
    History[HistoryI].file = CurrentFile;
    History[HistoryI].page = pCurrentPage;
    History[HistoryI].pos = TargetPos;
    HistoryFile &hf = s_historyFiles[HistoryI];
    hf.generation = HtmlFileGeneration(CurrentFile);
    HtmlFile *f = CurrentFileRecord();
    hf.name = f && f->name ? f->name : "";
    hf.ordinal = 0;
    if (f) {
        int n = 0;
        for (ListNode *pn = f->pages.pHead; pn; pn = pn->pNext, n++)
            if (pn->pItem == pCurrentPage)
                hf.ordinal = n;
    }
    HistoryI++;
}

/* The page an entry of the history returns to, its file current: read
   again when it was unloaded meanwhile; NULL when it cannot be. */
static HtmlPage *HistoryPage(int i)
{
    const int file = History[i].file;
    if (file >= 0 && file < FileIndex && History[i].page &&
        HtmlFileGeneration(file) == s_historyFiles[i].generation) {
        CurrentFile = file;
        HtmlTouchFile(file);
        return History[i].page;
    }
    const std::string name = s_historyFiles[i].name;
    if (name.empty())
        return NULL;
    const int savedCurrent = CurrentFile;
    HtmlPage *const savedPage = pCurrentPage;
    HtmlFile *f = ParseHtmlFile(name.c_str(), NULL);
    if (!f) {
        CurrentFile = savedCurrent;
        pCurrentPage = savedPage;
        snprintf(HtmlMessage, sizeof HtmlMessage, "Error in reading file %s: %s", name.c_str(),
                 HtmlLoadFailure());
        return NULL;
    }
    int n = 0;
    for (ListNode *pn = f->pages.pHead; pn; pn = pn->pNext, n++)
        if (n == s_historyFiles[i].ordinal)
            return (HtmlPage *)pn->pItem;
    return (HtmlPage *)f->pages.pHead->pItem;
}

int HtmlSetHistory(int mode)
{
    if (HistoryI <= 0)
        return 0;
    if (mode == 0) {
        HistoryI = 0;
        if (FileIndex <= 0 || !aFile[0])
            return 1;
        CurrentFile = 0;
        pCurrentPage = FirstPageOf(aFile[0]);
        TargetPos = 0;
        return 1;
    }
    if (mode != -1)
        return 0;
    HistoryI--;
    if (HtmlPage *page = HistoryPage(HistoryI)) {
        pCurrentPage = page;
        TargetPos = History[HistoryI].pos;
    }
    return 1;
}

/* Set while a link into another file is followed: that jump is recorded
   once, before the file changes. */
static bool s_noRecord = false;

static bool SameText(const char *a, const char *b)
{
    return a && b && strcmp(a, b) == 0;
}

void GoToTarget(const char *target)
{
    if (!target)
        return;
    s_found = false;
    if (*target == '#')
        target++;
    HtmlFile *file = CurrentFileRecord();
    if (!file)
        return;
    /* walk by nodes: the lists' own cursors may be in use by a caller */
    for (ListNode *pn = file->pages.pHead; pn; pn = pn->pNext) {
        HtmlPage *page = (HtmlPage *)pn->pItem;
        if (!page)
            continue;
        if (SameText(page->name, target)) {
            /* the position left is recorded before the new one is set */
            if (!s_noRecord)
                SetHistory();
            TargetPos = 0;
            pCurrentPage = page;
            s_found = true;
            return;
        }
        for (ListNode *ln = page->links.pHead; ln; ln = ln->pNext) {
            HtmlLink *link = *(HtmlLink **)ln->pItem;
            if (link && link->kind == LINK_NAME && SameText(link->target, target)) {
                if (!s_noRecord)
                    SetHistory();
                pCurrentPage = page;
                TargetPos = link->start;
                s_found = true;
                return;
            }
        }
    }
}

/* The name under which a link's file part is looked for: a relative name
   is taken from the directory of the current file when it exists there,
   else as it is given. */
static std::string ResolveFileName(const std::string &part)
{
    HtmlFile *cur = CurrentFileRecord();
    if (part.empty() || part[0] == '/' || !cur || !cur->name)
        return part;
    if (strncasecmp(part.c_str(), "http://", 7) == 0 ||
        strncasecmp(part.c_str(), "file://", 7) == 0)
        return part;
    const char *slash = strrchr(cur->name, '/');
    if (!slash)
        return part;
    std::string candidate(cur->name, (size_t)(slash - cur->name) + 1);
    candidate += part;
    int type = GetFileType(candidate.c_str());
    if (FindHtmlFile(candidate.c_str()) || type == 2 || type == 3)
        return candidate;
    return part;
}

void ProcessLink(HtmlLink *link)
{
    if (!link || !link->target)
        return;
    unsigned char wasBuilding = flBuildingFile;
    flBuildingFile = 1;
    const char *target = link->target;
    const int savedCurrent = CurrentFile;
    HtmlMessage[0] = '\0';
    /* a target that is not where the link says is told, not passed over */
    auto notFound = [&](const char *anchor) {
        if (s_found)
            return;
        HtmlFile *cur = CurrentFileRecord();
        snprintf(HtmlMessage, sizeof HtmlMessage, "Target %s not found in %s", anchor,
                 cur && cur->name ? StripPath(cur->name) : "");
    };

    if (target[0] == '#') {
        GoToTarget(target);
        notFound(target);
        flBuildingFile = wasBuilding;
        return;
    }

    const char *lastHash = strrchr(target, '#');
    if (lastHash) {
        HtmlFile *cur = CurrentFileRecord();
        size_t partLen = (size_t)(lastHash - target);
        if (cur && partLen > 0 && strncmp(StripPath(cur->name), target, partLen) == 0) {
            GoToTarget(lastHash);
            notFound(lastHash);
            flBuildingFile = wasBuilding;
            return;
        }
    }

    /* another file: its first page, or the "#" target in it */
    std::string whole(target);
    size_t hash = whole.find('#');
    std::string filePart = hash == std::string::npos ? whole : whole.substr(0, hash);
    if (strncasecmp(filePart.c_str(), "file://", 7) == 0)
        filePart.erase(0, 7);
    std::string anchor = hash == std::string::npos ? std::string() : whole.substr(hash);
    std::string name = ResolveFileName(filePart);
    CurrentFile = savedCurrent;

    /* "back" returns to this page and position, also from another file */
    HtmlPage *const savedPage = pCurrentPage;
    const int32_t savedPos = TargetPos;
    const int savedHistory = HistoryI;
    SetHistory();
    s_noRecord = true;
    HtmlFile *file = FindHtmlFile(name.c_str());
    if (file && file->pages.pHead) {
        pCurrentPage = FirstPageOf(file);
        TargetPos = 0;
        /* a section of a file that is loaded already is jumped to as well */
        if (anchor.size() > 1) {
            GoToTarget(anchor.c_str());
            notFound(anchor.c_str());
        }
    } else {
        std::string load = name + anchor;
        TargetPos = 0;
        s_found = true;
        if (!ParseHtmlFile(load.c_str(), NULL)) {
            CurrentFile = savedCurrent;
            pCurrentPage = savedPage;
            TargetPos = savedPos;
            HistoryI = savedHistory;
            printf("Error in reading file %s\n", target);
            fflush(stdout);
            /* the pager's message line says why */
            const char *why = HtmlLoadFailure();
            snprintf(HtmlMessage, sizeof HtmlMessage, *why ? "Error in reading file %s: %s"
                                                           : "Error in reading file %s%s",
                     target, why);
        } else if (anchor.size() > 1) {
            notFound(anchor.c_str());       /* the new file's own jump */
        }
    }
    s_noRecord = false;
    flBuildingFile = wasBuilding;
}

void HtmlProcessLink(int offset)
{
    if (flBuildingFile || FileIndex <= 0 || !pCurrentPage || !pCurrentPage->links.pHead)
        return;
    for (ListNode *ln = pCurrentPage->links.pHead; ln; ln = ln->pNext) {
        HtmlLink *link = *(HtmlLink **)ln->pItem;
        if (link && link->kind == LINK_HREF && link->start <= offset && offset < link->end) {
            TargetPos = offset;
            ProcessLink(link);
            return;
        }
    }
}

int HtmlHelp(const char *name, const char *text)
{
    if (!name)
        return 0;
    HistoryI = 0;
    HtmlMessage[0] = '\0';
    flBuildingFile = 1;
    /* The parser cuts its text up and keeps pointing into it: it gets a
       copy of the caller's buffer, which may be constant or short-lived. */
    char *copy = text ? SaveStr_(text) : NULL;
    HtmlFile *file = ParseHtmlFile(name, copy);
    flBuildingFile = 0;
    if (copy && (!file || file->text != copy))
        PutMem(copy);
    if (file)
        return 1;
    if (text)
        printf("Error reading HTML buffer\n");
    else
        printf("Error in reading HTML file %s\n", name);
    fflush(stdout);
    return 0;
}
