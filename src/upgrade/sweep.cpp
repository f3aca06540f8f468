#include "upgrade/upgrade.h"

// Placeholder until the sweep lands: no interface is found.
void upgrade_all_interfaces(plc_context *) {}
