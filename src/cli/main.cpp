/*
 * Passes the command line to plc_upgrade_main and exits with its status.
 */
#include "cli/cli.h"

int main(int argc, char **argv) { return plc_upgrade_main(argc, argv); }
