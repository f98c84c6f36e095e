#!/bin/sh
# Start-up time of corvane-task (--help) against the cost of starting any
# process here, and where the time of a run against a local service goes.
#   bench/task_tool_timing.sh <build-dir> [iterations]
set -eu
build=${1:?usage: $0 <build-dir> [iterations]}
iterations=${2:-50}
tool=$build/quorvant-client/task/corvane-task
plan=$build/quorvant-client/plan/corvane-plan
access=$build/kx-cli/corvane-access
work=$(mktemp -d)
trap 'kill $service 2>/dev/null || true; rm -rf "$work"' EXIT
service=

now_ns() { date +%s%N; }

# Mean wall time of one start of the command, in microseconds.
mean_us() {
  start=$(now_ns)
  i=0
  while [ $i -lt "$iterations" ]; do "$@" >/dev/null 2>&1 || true; i=$((i + 1)); done
  echo $(( ($(now_ns) - start) / iterations / 1000 ))
}

# Most of a start is the dynamic loader mapping and relocating these.
echo "shared libraries loaded at start: $(ldd "$tool" | grep -c '=>')"

# The plan tool shares the start-up sequence, so it should cost the same; the
# access tool is the other short-lived client tool.
if command -v hyperfine >/dev/null 2>&1; then
  hyperfine --warmup 5 --min-runs "$iterations" -N "$tool --help" "$plan --help" \
    "$access --help" "/bin/true"
else
  help_us=$(mean_us "$tool" --help)
  plan_us=$(mean_us "$plan" --help)
  access_us=$(mean_us "$access" --help)
  true_us=$(mean_us /bin/true)
  echo "corvane-task --help:   ${help_us} us per start (mean of $iterations)"
  echo "corvane-plan --help:   ${plan_us} us per start"
  echo "corvane-access --help: ${access_us} us per start"
  echo "/bin/true:             ${true_us} us per start (process start-up floor here)"
  echo "tool's own share:      $((help_us - true_us)) us"
fi

# A run whose job stays running for four reads: the tool waits 100+200+400+800
# ms between polls, so the wall time should be that plus the requests, and the
# tool's CPU time a small part of it.
"$build/bench/orchestration_service" "$work/ca.pem" 4 >"$work/url" &
service=$!
while [ ! -s "$work/url" ]; do sleep 0.05; done
url=$(cat "$work/url")
echo token >"$work/token"
/usr/bin/time -f "%e %U %S" -o "$work/times" "$tool" --service-url "$url" \
  --cacert "$work/ca.pem" --token-file "$work/token" run bench -n web1 >/dev/null
read -r wall user sys <"$work/times"
echo "run with 4 polls: wall ${wall} s, of which 1.5 s are the polling waits;" \
  "tool CPU ${user} s user + ${sys} s system"
