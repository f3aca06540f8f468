# Sourced by the tests of scripts/demo and scripts/rehearse: the checks they share.
# usage of a test: bash TEST.sh SOURCE_DIR BUILD_DIR

root=$1
build=$2
failures=0

fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

skip_unless_root() {
  if ((EUID != 0)); then
    echo "skipped: needs root, for network namespaces" >&2
    exit 77
  fi
  if ! ip netns list >/dev/null 2>&1; then
    echo "skipped: no network namespaces here (ip netns list failed)" >&2
    exit 77
  fi
}

# Waits up to $2 tenths of a second for process $1 to end; returns its status,
# or ends it and fails when it is still there.
wait_for() {
  local pid=$1 tenths=$2 i
  for ((i = 0; i < tenths; ++i)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    fail "process $pid still running after $((tenths / 10)) s"
    kill -TERM "$pid" 2>/dev/null
  fi
  wait "$pid"
}

# Nothing that a run tagged $1 (plcdemoPID, plcrehearsePID) made is left: no
# network namespace, no folder in /tmp, no process whose command line names
# its folder.
check_nothing_left() {
  local tag=$1 namespace file
  namespace=$(ip netns list | grep -o "^$tag-[a-z0-9]*" || true)
  [[ -z $namespace ]] || fail "namespaces left: $namespace"
  for file in /tmp/"$tag".*; do
    [[ -e $file ]] && fail "folder left: $file"
  done
  local line
  for file in /proc/[0-9]*/cmdline; do
    line=$({ tr '\0' ' ' <"$file"; } 2>/dev/null) || continue
    if [[ $line == *"/tmp/$tag."* ]]; then
      fail "process left: ${file#/proc/} $line"
    fi
  done
}

finish() {
  if ((failures != 0)); then
    echo "--- output of the run:" >&2
    cat "$1" >&2
    exit 1
  fi
  echo "passed" >&2
  exit 0
}
