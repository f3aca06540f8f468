# contrib/ansible driven by the real engine: ansible-playbook, with a local
# connection, against two inventory hosts, each of whose commands run in a
# simulated site of its own (a namespace with plc-sim behind a veth pair, its
# own state directory). It shows: check mode lists and changes nothing; both
# sites upgraded, "changed" only where an adapter was; each site's history
# fetched to the controller as the command printed it, with its upgrades; a
# site with a refusing adapter failing its host with the tool's last line,
# and only that host. The role's install step is off: the build's programs
# are named.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/test_support.sh"
skip_unless_root
if ! command -v ansible-playbook >/dev/null; then
  echo "skipped: ansible-playbook is not installed (scripts/bootstrap installs ansible-core)" >&2
  exit 77
fi

tag=plcfleet$$
source "$root/scripts/sim-network.sh"
PLC_NO_BUILD=1 sim_build "$build" || exit 1
work=$(mktemp -d "/tmp/$tag.XXXXXX")
sim_work=$work # sim_network_remove removes it
log=$(mktemp)
trap 'sim_network_remove; rm -f "$log"' EXIT

sites=(site1 site2)
declare -A site_sim

# A site: its tool's namespace $tag-SITE with plc0, whose far end dev0 sits
# in $tag-SITE-sim where plc-sim plays the adapters of the device file $2.
start_site() {
  local site=$1 devices=$2 folder=$work/$1
  if [[ ! -d $folder ]]; then
    mkdir -m 700 -p "$folder/state" "$folder/role"
    sim_add_namespace "$tag-$site"
    sim_add_namespace "$tag-$site-sim"
    ip -n "$tag-$site" link add plc0 type veth peer name dev0
    ip -n "$tag-$site" link set dev0 netns "$tag-$site-sim"
    ip -n "$tag-$site" link set plc0 up
    ip -n "$tag-$site-sim" link set dev0 up
  fi
  echo "$devices" >"$folder/devices.json"
  # In the test's own session, not one of its own: the kernel then gives it
  # the test's share of the processors and its priority, which a busy
  # machine must not take from the adapters' confirms.
  ip netns exec "$tag-$site-sim" "$sim" -i dev0 -d "$folder/devices.json" \
    -r "$folder/report.json" </dev/null >"$folder/sim.log" 2>&1 &
  site_sim[$site]=$!
  sim_pids+=($!)
  local waited
  for waited in $(seq 50); do
    grep -q "devices on" "$folder/sim.log" && return 0
    sleep 0.1
  done
  fail "plc-sim of $site did not start: $(cat "$folder/sim.log")"
  return 1
}

# Stops the site's simulator: its log then holds each adapter's builds.
stop_site() {
  kill -TERM "${site_sim[$1]}" 2>/dev/null
  wait "${site_sim[$1]}" 2>/dev/null
}

{
  echo "powerline_sites:"
  echo "  hosts:"
  for site in "${sites[@]}"; do
    cat <<EOF
    $site:
      plc_upgrade_wrapper: [ip, netns, exec, $tag-$site]
      plc_upgrade_environment: {PLC_UPGRADE_STATE_DIR: $work/$site/state}
      plc_upgrade_work_dir: $work/$site/role
EOF
  done
  cat <<EOF
  vars:
    ansible_connection: local
    ansible_python_interpreter: /usr/bin/python3
    plc_upgrade_become: false
    plc_upgrade_install: false
    plc_upgrade_program: $tool
    plc_upgrade_plcctl: $ctl
    plc_upgrade_nvm_file: $work/sample.nvm
    plc_upgrade_jobs: 2
    plc_upgrade_history_dir: $work/history
EOF
} >"$work/inventory.yml"

# Runs the playbook as run $1 (more words are its options), its JSON report
# (tests/scripts/ansible/test_report.py) in $work/$1.json; returns
# ansible-playbook's status.
playbook() {
  local name=$1
  shift
  echo "=== run '$name' at $(date +%T)" >>"$log"
  (
    cd "$work" &&
      ANSIBLE_CALLBACK_PLUGINS=$root/tests/scripts/ansible ANSIBLE_STDOUT_CALLBACK=test_report \
        ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 \
        ANSIBLE_HOME=$work/ansible ANSIBLE_LOCAL_TEMP=$work/ansible/tmp \
        ANSIBLE_REMOTE_TMP=$work/ansible/tmp ANSIBLE_PIPELINING=1 \
        ansible-playbook -i inventory.yml "$root/contrib/ansible/plc-upgrade.yml" "$@"
  ) >"$work/$name.json" 2>>"$log"
}

# What run $1's report says: "stats HOST KEY" (ok, changed, failures, ...),
# or "task NAME HOST FIELD" (of that task's result on that host; "" when it
# did not run there).
report() {
  /usr/bin/python3 - "$work/$1.json" "${@:2}" <<'EOF'
import json, sys
document = json.load(open(sys.argv[1]))
what = sys.argv[2:]
if what[0] == "stats":
    print(document["stats"][what[1]][what[2]])
else:
    value = ""
    for play in document["plays"]:
        for task in play["tasks"]:
            result = task["hosts"].get(what[2])
            if task["task"]["name"] == what[1] and result is not None and not result.get("skipped"):
                value = result.get(what[3], "")
    if isinstance(value, list):
        value = "\n".join(value)
    print(value if isinstance(value, str) else json.dumps(value))
EOF
}

# The upgrades a fetched history holds: "ADDRESS OUTCOME ..." by address.
upgrades_in() {
  /usr/bin/python3 -c '
import json, sys
entries = json.load(open(sys.argv[1]))
print(*sorted(e["address"] + " " + e["outcome"] for e in entries if e["event"] == "upgrade"))' "$1"
}

expect() { # what, expected, actual
  [[ $2 == "$3" ]] || fail "$1: '$3', not '$2'"
}

"$sim" --samples "$work" >/dev/null || fail "plc-sim --samples failed"
start_site site1 '{"devices": [
  {"address": "00:B0:52:00:01:01", "build": 4100},
  {"address": "00:B0:52:00:01:02", "build": 3900, "pib_variant": 2},
  {"address": "00:B0:52:00:01:03", "build": 4235}]}' || finish "$log"
start_site site2 '{"devices": [{"address": "00:B0:52:00:02:01", "build": 4100}]}' || finish "$log"

echo "=== check mode" >>"$log"
playbook check --check
expect "check mode: ansible-playbook status" 0 $?
expect "check mode: site1 reported" "Would upgrade 00:B0:52:00:01:01, 00:B0:52:00:01:02" \
  "$(report check task "Report the adapters that would be upgraded" site1 msg)"
expect "check mode: site2 reported" "Would upgrade 00:B0:52:00:02:01" \
  "$(report check task "Report the adapters that would be upgraded" site2 msg)"
expect "check mode: no upgrade on site1" "" \
  "$(report check task "Upgrade the adapters out of date" site1 rc)"
[[ -e $work/history ]] && fail "check mode fetched a history"
expect "check mode: site1's adapters untouched" "4100 3900 4235" \
  "$(ip netns exec "$tag-site1" "$ctl" list --json | /usr/bin/python3 -c \
    'import json, sys; print(*[d["build"] for d in json.load(sys.stdin)["devices"]])')"

echo "=== both sites upgraded" >>"$log"
playbook upgrade
expect "upgrade: ansible-playbook status" 0 $?
for site in "${sites[@]}"; do
  expect "upgrade: $site's failures" 0 "$(report upgrade stats "$site" failures)"
  expect "upgrade: $site's upgrade changed" true \
    "$(report upgrade task "Upgrade the adapters out of date" "$site" changed)"
  # The history as the command printed it on the host, fetched unchanged.
  fetched=$work/history/$site.json
  if [[ ! -f $fetched ]]; then
    fail "upgrade: no history fetched from $site"
  else
    ip netns exec "$tag-$site" env PLC_UPGRADE_STATE_DIR="$work/$site/state" "$ctl" history \
      --json >"$work/$site/history-here.json"
    cmp -s "$fetched" "$work/$site/history-here.json" ||
      fail "upgrade: $site's fetched history is not what plcctl history --json prints"
  fi
done
# What the histories say: each adapter's upgrade, ended "upgraded".
expect "upgrade: site1's history" "00:B0:52:00:01:01 upgraded 00:B0:52:00:01:02 upgraded" \
  "$(upgrades_in "$work/history/site1.json")"
expect "upgrade: site2's history" "00:B0:52:00:02:01 upgraded" \
  "$(upgrades_in "$work/history/site2.json")"
expect "upgrade: site1's summary" "Current 1 Upgraded 2" \
  "$(report upgrade task "Upgrade the adapters out of date" site1 stdout)"
expect "upgrade: site1's status" 2 "$(report upgrade task "Upgrade the adapters out of date" site1 rc)"
expect "upgrade: site2's summary" "Current 0 Upgraded 1" \
  "$(report upgrade task "Upgrade the adapters out of date" site2 stdout)"
expect "upgrade: site2's status" 0 "$(report upgrade task "Upgrade the adapters out of date" site2 rc)"

echo "=== again: nothing to change" >>"$log"
playbook again
expect "again: ansible-playbook status" 0 $?
for site in "${sites[@]}"; do
  expect "again: $site's changed" 0 "$(report again stats "$site" changed)"
  expect "again: $site's failures" 0 "$(report again stats "$site" failures)"
done

for site in "${sites[@]}"; do stop_site "$site"; done
for address in 00:B0:52:00:01:01 00:B0:52:00:01:02 00:B0:52:00:02:01; do
  grep -q "^$address build [0-9]* -> 4235" "$work"/site*/sim.log ||
    fail "$address was not upgraded: $(cat "$work"/site*/sim.log)"
done

echo "=== a refusing adapter on site1" >>"$log"
start_site site1 '{"devices": [{"address": "00:B0:52:00:01:04", "build": 4100,
  "faults": [{"kind": "refuse", "request": "KEYED_FLASH", "status": "0x58"}]}]}' || finish "$log"
start_site site2 '{"devices": [{"address": "00:B0:52:00:02:02", "build": 3900}]}' || finish "$log"
playbook refused
expect "refused: ansible-playbook status" 2 $?
expect "refused: site1's failures" 1 "$(report refused stats site1 failures)"
expect "refused: site2's failures" 0 "$(report refused stats site2 failures)"
expect "refused: site2's upgrade changed" true \
  "$(report refused task "Upgrade the adapters out of date" site2 changed)"
expect "refused: site1's status" 1 "$(report refused task "Upgrade the adapters out of date" site1 rc)"
# The tool's last line, after the fault's own, says where the adapter's
# configuration is and the ways on.
last=$(report refused task "Upgrade the adapters out of date" site1 stderr | tail -n 1)
[[ $last == *"00:B0:52:00:01:04 "*"plc-upgrade again"* ]] ||
  fail "refused: the tool's last line is '$last'"
expect "refused: site1 fails with the tool's last line" "$last" \
  "$(report refused task "Fail the host on a fault of the upgrade" site1 msg)"
# Site 1's history, fetched although its host failed, holds the failure.
expect "refused: site1's history" \
  "00:B0:52:00:01:01 upgraded 00:B0:52:00:01:02 upgraded 00:B0:52:00:01:04 failed" \
  "$(upgrades_in "$work/history/site1.json")"
for site in "${sites[@]}"; do stop_site "$site"; done
grep -q "^00:B0:52:00:02:02 build 3900 -> 4235" "$work/site2/sim.log" ||
  fail "refused: site2's adapter was not upgraded: $(cat "$work/site2/sim.log")"
grep -q "^00:B0:52:00:01:04 build 4100 -> 4100" "$work/site1/sim.log" ||
  fail "refused: site1's adapter changed its build: $(cat "$work/site1/sim.log")"

if ((failures != 0)); then
  for name in check upgrade again refused; do
    if [[ -f $work/$name.json ]]; then
      echo "--- the report of the run '$name'" >>"$log"
      cat "$work/$name.json" >>"$log"
    fi
  done
fi
sim_network_remove
check_nothing_left "$tag"
finish "$log"
