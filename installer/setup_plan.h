// setup: `setup --plan [work directory] [install DIR]` and `--plan --json`.
//
// What it is for: telling, before a run, what the run would do and whether
// it would go ahead.  A plan is the whole run with the log switched off and
// its changes to the machine recorded, not made (the change interface,
// setup_change.h): every check and every step is the run's own code, with
// the run's own messages and statuses, in a work area of the plan's own.
// At the run's end it prints the plan (the releases, the kind of run and
// its directories, the files the run would add, replace and remove in the
// installation, the files outside it it would write, the space per file
// system, the programs to stop) from the recorded changes, and ends with 0.
// A run that would end before its first change ends the plan the same way:
// 3 and the refusal's message, 0 "nothing to do" when the run would have
// nothing to do; one that would fail after its changes began ends it with
// 1 and the run's message.
//
// What it owns: the plan's flags, the capture of the run's output in JSON
// mode (standard output and standard error go to a memory file, the JSON
// object alone reaches the caller), the size figures and the running-
// program checks of the plan.
//
// Failure rules: nothing here changes the machine; a plan that cannot be
// made (the capture) ends like a refused run (3) with a message naming the
// cause.
#ifndef KAVEL_SETUP_PLAN_H
#define KAVEL_SETUP_PLAN_H

extern unsigned char flSetupPlan;      // this run only plans
extern unsigned char flSetupPlanJson;  // ... and prints the plan as JSON

// Takes "--plan" (and "--json") out of the arguments, wherever they stand;
// sets the flags.  1 when the run is a plan ("--json" alone is left for the
// command line's check, which refuses it).
int SetupPlanArgs(int* argc, char*** argv);
// Called once the run state exists: in JSON mode the run's output is
// captured from here on; the plan's end is registered with on_exit.
void SetupPlanBegin();
// The run comes to its first change (SetupMarkChanged): what the plan
// reports of the work area is read now, while it is whole.
void SetupPlanFirstChange();
// A running-program check of the package list that a plan does not ask:
// the programs of the list (a checkps word) are named in the plan.
void SetupPlanNoteCheck(const char* programList);
// The run has come to its end with its changes recorded: print the plan
// and end with 0.
[[noreturn]] void SetupPlanReport();

#endif
