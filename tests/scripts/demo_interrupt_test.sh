# Ctrl-C during scripts/demo, while the tool is mid-upgrade: the interrupt
# reaches the tool, which finishes the adapter at hand and ends with
# "Interrupted"; the simulated adapters stay up until it has (the adapter ends
# at the new build); the demo exits with the tool's status 1 and leaves
# nothing behind.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/test_support.sh"
skip_unless_root

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# In a session of its own, as on a terminal: the demo leads its process
# group, and SIGINT to the group is what Ctrl-C sends.
PLC_NO_BUILD=1 DEMO_BUILD_DIR=$build setsid "$root/scripts/demo" >"$log" 2>&1 &
demo=$!

# The backup is the adapter's first step in its window; the three restarts
# that follow take a second or more.
for ((i = 0; i < 600; ++i)); do
  grep -q "User PIB saved in" "$log" && break
  kill -0 "$demo" 2>/dev/null || break
  sleep 0.05
done
if grep -q "User PIB saved in" "$log"; then
  kill -INT -- "-$demo"
else
  fail "the tool never reached an adapter's backup"
fi
wait_for "$demo" 1200
status=$?

((status == 1)) || fail "demo exited with $status, not the tool's 1"
address=$(sed -n 's/^nic[0-9]* \([0-9A-F:]*\) Interrupted: finishing this device first$/\1/p' "$log")
[[ -n $address ]] || fail "no 'Interrupted: finishing this device first' line"
grep -q "^plc-upgrade: Interrupted$" "$log" || fail "no closing 'plc-upgrade: Interrupted' line"
grep -q "exited with status 1: a fault or an interrupt ended the run" "$log" ||
  fail "no line saying what status 1 means"
# The simulators were stopped only after the tool: the adapter it finished
# went through its three restarts to the new build.
if [[ -n $address ]]; then
  grep -q "^plc[01]  $address build [0-9]* -> 4235, 3 restarts$" "$log" ||
    fail "$address did not reach build 4235 before the simulators stopped"
fi
grep -q "Current .* Upgraded" "$log" && fail "a summary line after an interrupt"
check_nothing_left "plcdemo$demo"
finish "$log"
