# Sourced by scripts/demo and scripts/rehearse: a simulated powerline network
# in private network namespaces, and its removal. Not a command of its own.
#
# The caller sets, before sourcing:
#   root   the repository
#   tag    a name unique to this run (namespaces and folders are named after it)
# and gets:
#   sim_build                  installs what the demo needs and builds what is
#                              missing (or nothing, with PLC_NO_BUILD=1)
#   sim_network_start WORK     namespaces, links, sample files and simulators
#   sim_network_stop           stops the simulators: they write their reports
#   sim_network_report         each adapter's build before -> after, by the
#                              interface it is behind
#   sim_network_remove         everything sim_network_start made, WORK included
# with tool_ns, the namespace the tool runs in (interfaces plc0 and plc1), and
# tool, ctl, sim, the programs.

tool_ns=$tag-tool
sim_namespaces=("$tag-sim0" "$tag-sim1")
created_namespaces=()
sim_pids=()
sim_work=

# The programs in $1, built there first unless PLC_NO_BUILD=1, which takes the
# build folder as it is (the tests use it on the tree they test).
sim_build() {
  local build=$1
  if [[ ${PLC_NO_BUILD:-} != 1 ]]; then
    "$root/scripts/bootstrap" demo
    echo "=== build in $build (the first time takes a minute or two)" >&2
    cmake -S "$root" -B "$build" -DPLC_WERROR=ON >/dev/null
    # Each file compiled shows as it goes, and an error as it comes; a build
    # with nothing left to do says nothing.
    cmake --build "$build" -j2 --target plc-upgrade plcctl plc-sim |
      { grep -v -E '^\[ *[0-9]+%\] Built target|^Scanning dependencies|^Consolidate compiler' >&2 || true; }
  fi
  tool=$build/plc-upgrade
  ctl=$build/plcctl
  sim=$build/sim/plc-sim
  local program
  for program in "$tool" "$ctl" "$sim"; do
    if [[ ! -x $program ]]; then
      echo "${0##*/}: $program is not built" >&2
      return 1
    fi
  done
}

sim_add_namespace() {
  ip netns add "$1"
  created_namespaces+=("$1")
  # No IPv6 chatter: the links carry only the tool's and the adapters' frames.
  ip netns exec "$1" sh -c 'echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6' 2>/dev/null || true
  ip -n "$1" link set lo up
}

sim_network_start() {
  sim_work=$1
  echo "=== network" >&2
  sim_add_namespace "$tool_ns"
  local i
  for i in 0 1; do
    sim_add_namespace "${sim_namespaces[$i]}"
    # The veth pair is made inside the tool's namespace, so no interface ever
    # appears on the host; the far end then moves to the simulator's.
    ip -n "$tool_ns" link add "plc$i" type veth peer name "dev$i"
    ip -n "$tool_ns" link set "dev$i" netns "${sim_namespaces[$i]}"
    ip -n "$tool_ns" link set "plc$i" up
    ip -n "${sim_namespaces[$i]}" link set "dev$i" up
  done

  "$sim" --samples "$sim_work" >/dev/null
  # Two adapters behind each interface: one out of date and one current.
  cat >"$sim_work/devices0.json" <<'EOF'
{"devices": [
  {"address": "00:B0:52:00:01:01", "build": 4100, "pib_variant": 1, "restart_ms": 300},
  {"address": "00:B0:52:00:01:02", "build": 4235, "pib_variant": 1, "restart_ms": 300}
]}
EOF
  cat >"$sim_work/devices1.json" <<'EOF'
{"devices": [
  {"address": "00:B0:52:00:02:01", "build": 3900, "pib_variant": 2, "restart_ms": 300},
  {"address": "00:B0:52:00:02:02", "build": 5000, "pib_variant": 2, "restart_ms": 300}
]}
EOF

  # A real adapter answers within a millisecond whatever the host is doing;
  # a simulator of ordinary priority may wait longer than the tool's 50 ms
  # for a processor when the machine is busy. At a real-time priority it
  # runs as soon as a frame comes (it spends its time waiting, so it takes
  # little from the rest); without the right to it, it runs as it is.
  local promptly=()
  if chrt -f 10 true 2>/dev/null; then promptly=(chrt -f 10); fi
  for i in 0 1; do
    # Each simulator in a session of its own: Ctrl-C on the terminal goes to
    # the tool, which finishes the adapter at hand, and never to the
    # adapters, which stop only when sim_network_stop says so.
    setsid ip netns exec "${sim_namespaces[$i]}" "${promptly[@]}" "$sim" -i "dev$i" -d "$sim_work/devices$i.json" \
      -r "$sim_work/report$i.json" </dev/null >"$sim_work/sim$i.log" 2>&1 &
    sim_pids+=($!)
  done
  for i in 0 1; do
    local waited
    for waited in $(seq 50); do
      grep -q "devices on" "$sim_work/sim$i.log" && break
      sleep 0.1
    done
    if ! grep -q "devices on" "$sim_work/sim$i.log"; then
      echo "${0##*/}: plc-sim did not start:" >&2
      cat "$sim_work/sim$i.log" >&2
      return 1
    fi
  done
}

sim_network_stop() {
  local pid
  for pid in "${sim_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  sim_pids=()
}

sim_network_report() {
  # Named by the interface the tool sees them behind, plc0 or plc1, rather
  # than by the simulators' far ends, dev0 and dev1, which it never sees.
  echo "=== adapters behind plc0 and plc1, build before -> after (from the simulators' reports)" >&2
  local i
  for i in 0 1; do
    grep -v "devices on" "$sim_work/sim$i.log" | sed "s/^/plc$i  /"
  done
}

sim_network_remove() {
  sim_network_stop
  local ns
  for ns in "${created_namespaces[@]}"; do
    ip netns delete "$ns" 2>/dev/null || true
  done
  created_namespaces=()
  if [[ -n $sim_work ]]; then
    rm -rf "$sim_work"
  fi
}
