// What every fault line of a run draws on: the program's name and the note
// about an adapter left half-way; and the hook that keeps a record of the
// fault beyond the run. Kept apart from the lines that call
// error(), so that error() and whatever replaces it use them without a
// circle between files.
#include <cstdio>

#include "console/console.h"

const char *program_name = "program";

static char note[1024] = "";

void set_fault_note(const char *line) { std::snprintf(note, sizeof note, "%s", line ? line : ""); }

const char *fault_note() { return note; }

static void (*fault_hook)() = nullptr;

void set_fault_hook(void (*hook)()) { fault_hook = hook; }

void run_fault_hook() {
  void (*hook)() = fault_hook;
  fault_hook = nullptr;
  if (hook) hook();
}
