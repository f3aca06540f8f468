# scripts/rehearse -c COMMAND: the command runs in the tool's namespace, where
# plcctl list sees the four simulated adapters and plc-upgrade -N sample.nvm
# upgrades the two that are out of date, with a scratch state directory; then
# nothing is left.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/test_support.sh"
skip_unless_root

log=$(mktemp)
trap 'rm -f "$log"' EXIT
PLC_NO_BUILD=1 REHEARSE_BUILD_DIR=$build "$root/scripts/rehearse" -c '
  echo "state $PLC_UPGRADE_STATE_DIR"
  plcctl list; echo "list status $?"
  plc-upgrade -N sample.nvm; echo "upgrade status $?"
  exit 7' >"$log" 2>&1 &
rehearse=$!
wait_for "$rehearse" 1200
status=$?

((status == 7)) || fail "rehearse exited with $status, not the command's 7"
for address in 00:B0:52:00:01:01 00:B0:52:00:01:02 00:B0:52:00:02:01 00:B0:52:00:02:02; do
  sed -n '/list status/q;p' "$log" | grep -q "^plc[01] .*$address" ||
    fail "plcctl list did not show $address"
done
grep -q "^list status 0$" "$log" || fail "plcctl list did not exit 0"
grep -q "^state /tmp/plcrehearse$rehearse\.[^/]*/state$" "$log" ||
  fail "PLC_UPGRADE_STATE_DIR is not the rehearsal's own"
grep -q "^Current 2 Upgraded 2$" "$log" || fail "no 'Current 2 Upgraded 2'"
grep -q "^upgrade status 2$" "$log" || fail "plc-upgrade did not exit 2"
check_nothing_left "plcrehearse$rehearse"
finish "$log"
