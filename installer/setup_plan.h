// setup: `setup --plan [work directory] [install DIR]` and `--plan --json`.
//
// What it is for: telling, before a run, what the run would do and whether
// it would go ahead.  A plan is a run with the log switched off that stops
// at the run's first change to the machine (SetupMarkChanged): every check
// a run makes before that point is the run's own code, with the run's own
// messages and statuses.  At that point it prints the plan (the releases,
// the kind of run and its directories, the files the package list would
// add, replace and remove, the files outside the installation it would
// write, the space per file system) and ends with 0, after removing its work
// area.  A run that would end before its first change ends the plan the
// same way: 3 and the refusal's message, 0 "nothing to do" when the run
// would have nothing to do.
//
// What it owns: the plan's flags, the capture of the run's output in JSON
// mode (standard output and standard error go to a memory file, the JSON
// object alone reaches the caller), and the preview of the package list.
//
// Failure rules: nothing here changes the machine; a plan that cannot be
// made (the capture, the list unreadable) ends like a refused run (3) with
// a message naming the cause.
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
// The run has reached its first change: print the plan, remove the work
// area, end with 0.
[[noreturn]] void SetupPlanReport();

#endif
