// setup: the one way a run changes the machine.
//
// What it is for: every change the installer makes outside its own work
// area (a directory made, a file or a tree copied, a rename, a mode or an
// owner changed, a link made, an entry removed, a generated file written,
// a suite program run) is asked for here, by its kind and its path(s),
// with the work that makes it.  A run applies the change at once (the work
// is called, nothing else happens: the run's commands, messages and log
// lines are the work's own).  A plan (setup --plan) records the change and
// does not apply it, and goes on through the whole run: so the plan is the
// run's own code with its writes switched off, and cannot drift from it.
//
// Questions about the machine that the run asks after a change (does this
// entry exist, is it a directory, what does this file the run wrote hold)
// are asked here too: a run asks the machine; a plan answers from the
// machine as it stands plus the changes recorded so far (a copied tree as
// its source stood when the copy was recorded, a renamed entry at its new
// name, a removed one gone).
//
// What it owns: the record of the plan's changes, in their order, and the
// lists the plan reports from them (SetupChangeLists).  Where the run's
// changes begin is the steps' to say (SetupMarkChanged): the statuses a run
// ends with are theirs.
//
// Failure rules: recording never fails.  The work of a change reports its
// own failures (and ends the run as the step did before); this module adds
// no message, no status and no log line of its own.
#ifndef KAVEL_SETUP_CHANGE_H
#define KAVEL_SETUP_CHANGE_H

#include <functional>
#include <set>
#include <string>
#include <vector>

// The work of a change, called only when the run applies changes.
typedef std::function<void()> SetupChangeWork;

enum SetupChangeKind {
    SETUP_CHANGE_MKDIR,   // a directory (and its missing parents) made
    SETUP_CHANGE_COPY,    // a file copied to path (from: the source)
    SETUP_CHANGE_TREE,    // a tree copied to path, merged into one there
    SETUP_CHANGE_RENAME,  // from renamed to path (a directory merged into one there)
    SETUP_CHANGE_MODE,    // the mode of path changed
    SETUP_CHANGE_OWNER,   // the owner or group of path (and below) changed
    SETUP_CHANGE_LINK,    // a symbolic link at path to from
    SETUP_CHANGE_REMOVE,  // path removed with everything below it
    SETUP_CHANGE_WRITE,   // a file written at path (a script, an edit, a record)
    SETUP_CHANGE_RUN,     // a suite program run (path: its command)
};

// 1 once the run only records its changes (a plan); set by the plan.
extern unsigned char flSetupChangeRecordOnly;

void SetupChangeMakeDir(const std::string& path, const SetupChangeWork& work);
void SetupChangeCopy(const std::string& src, const std::string& dst, const SetupChangeWork& work);
void SetupChangeCopyTree(const std::string& src, const std::string& dst, const SetupChangeWork& work);
void SetupChangeRename(const std::string& from, const std::string& to, const SetupChangeWork& work);
void SetupChangeMode(const std::string& path, const SetupChangeWork& work);
void SetupChangeOwner(const std::string& path, const SetupChangeWork& work);
void SetupChangeLink(const std::string& target, const std::string& path, const SetupChangeWork& work);
void SetupChangeRemove(const std::string& path, const SetupChangeWork& work);
// text: what the file will hold, when the caller knows it ("" otherwise);
// a plan answers SetupRecordedText with it.
void SetupChangeWrite(const std::string& path, const std::string& text, const SetupChangeWork& work);
void SetupChangeRun(const std::string& command, const SetupChangeWork& work);

// Forgets the recorded changes: a plan begins with none.
void SetupChangeForget();

// The entry at path as GetFileType names it (0 none, 1 directory, 2 link,
// 3 other), and as FindFile finds it (1 when listed in its directory).
int SetupEntryType(const std::string& path);
int SetupEntryListed(const char* dir, const char* name);
// The text a recorded write of this plan put at path: true with *text,
// false when this plan wrote nothing there (the machine's file holds it).
bool SetupRecordedText(const std::string& path, std::string* text);

// The plan's changes as lists, against an installation whose application
// directory is app; moved is the application directory a relocation moves
// from ("" for none), skip a place whose changes are none of the plan's
// (the work area).  written: what stands at the end of the run and was
// made, copied, renamed, written or changed there; removed: what a
// removal or rename took away and is not there at the end (the caller
// keeps those that stood before).  The record directory .install of the
// application directory is left out.
void SetupChangeLists(const std::string& app, const std::string& moved, const std::string& skip,
                      std::set<std::string>* written, std::set<std::string>* removed);

#endif
