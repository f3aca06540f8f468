/*
 * Hands the process's arguments to plcctl_main and exits with its result.
 */
#include "cli/plcctl.h"

int main(int argc, char **argv) { return plcctl_main(argc, argv); }
