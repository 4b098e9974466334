#!/bin/bash
# The installed trace tool's summary and timeline of a test host whose
# calls are known: how many of each export, on how many threads, and one
# export that takes a known time.  The summary's counts are the calls
# made, the slow export's time is its known time and little more, the
# timeline is a trace event document whose events are the calls, each as
# long as its two trace points in FILE say, and FILE and the host's own
# output hold what they hold without a summary.  A host that crashes
# inside a traced call is summed up with that call open.
. "$(dirname "$0")/package-common.sh"

use_scenario_host

# wide_lines FILE: the summary's lines past 100 columns, its title (the
# host's command line) excepted.
wide_lines() { tail -n +2 "$1" | tr -d '\r' | awk 'length > 100'; }

# The exports the host's threads call, thread i the (i mod 4)th.
thread_exports=(_VEK_STRLEN@8 _VEK_GETOPTBSM@8 _VEK_UPPER@16 _VEK_ATOD@8)
slow_micros=1000
calls=40

# check_run THREADS SLOW: one traced run, checked.
check_run() {
  local threads=$1 slow=$2 what="$1 thread(s)" routine
  routine=${slow#_}
  routine=${routine%@*}
  local sink=$work/lines-$threads.txt summary=$work/summary-$threads.txt timeline=$work/timeline-$threads.json
  tool --vek --get-set -o "$(windows "$sink")" --timestamps --summary="$(windows "$summary")" \
    --timeline "$(windows "$timeline")" -- "$host" "slow:$routine=$slow_micros" "threads:$threads:$calls" \
    >"$work/out" 2>"$work/err" && status=0 || status=$?
  [ "$status" = 0 ] || { fail "$what: the tool exited $status: $(head -c 300 "$work/err")"; return; }
  [ "$(tr -d '\r' <"$work/out")" = "threads done" ] || fail "$what: the host's own output is: $(head -c 200 "$work/out")"
  [ ! -s "$work/err" ] || fail "$what: the tool said: $(head -c 300 "$work/err")"
  local expected=()
  for ((i = 0; i < threads; i++)); do expected+=("${thread_exports[i % 4]}"); done
  said=$(python3 - "$summary" "$timeline" "$sink" "$calls" "${slow%@*}" "$slow_micros" "${expected[@]}" <<'CHECK'
import collections, json, re, sys
summary, timeline, sink, calls, slow, slow_micros = sys.argv[1:7]
calls, slow_micros = int(calls), int(slow_micros)
expected = collections.Counter(sys.argv[7:])  # export: threads calling it
faults = []

rows, spread = {}, {}
text = open(summary, encoding="ascii").read()
for line in text.splitlines():
    m = re.fullmatch(r"\s*(\d+\.\d+)\s+(\d+\.\d+)\s+(\d+\.\d+)\s+(\d+)\s+(\d+)\s+(?:\d+)\s+(\d+)\s+(\S+)", line)
    if m:
        rows[m.group(7)] = dict(self=float(m.group(2)) / 1e6, seconds=float(m.group(3)) / 1e6, calls=int(m.group(4)),
                                errors=int(m.group(5)), threads=int(m.group(6)))
    m = re.fullmatch(r"\s*" + r"(\d+\.\d+)\s+" * 6 + r"(\S+)", line)
    if m:
        spread[m.group(7)] = [float(m.group(i)) for i in range(1, 7)]
# The tables and what follows them are one screen wide; the title names
# the host's own command line.
if max(len(line) for line in text.splitlines()[1:]) > 100:
    faults.append("a summary line wider than 100 columns")
# Each export's calls one by one: min <= p50 <= p95 <= p99 <= max, the
# average between the least and the most, the slow routine's shortest call
# at least its own time.
for export, (least, p50, p95, p99, most, average) in spread.items():
    if not least <= p50 <= p95 <= p99 <= most or not least <= average <= most:
        faults.append(f"{export}: min, p50, p95, p99, max, avg are {least}, {p50}, {p95}, {p99}, {most}, {average}")
    if export.startswith(slow + "@") and least < slow_micros:
        faults.append(f"{export}: its shortest call took {least} us, the routine's own being {slow_micros}")
for export, row in rows.items():
    if export != "total" and abs(row["self"] - row["seconds"]) > 2e-9:
        faults.append(f"{export}: self {row['self']} s, total {row['seconds']} s, in a host that nests no call")
if set(spread) != set(rows) - {"total"}:
    faults.append(f"the exports of the two tables: {sorted(spread)} and {sorted(rows)}")
for export, threads in expected.items():
    row = rows.get(export)
    if row is None:
        faults.append(f"no summary row for {export}")
        continue
    if row["calls"] != threads * calls or row["threads"] != threads:
        faults.append(f"{export}: {row['calls']} calls on {row['threads']} threads, not {threads * calls} on {threads}")
    known = threads * calls * slow_micros / 1e6 if export.startswith(slow + "@") else 0.0
    # At least the routine's own time.  How much more is the machine's
    # business (a busy one preempts the routine), so the upper side is held
    # to what FILE's own stamps say below, not to a wall-clock figure.
    if row["seconds"] < known:
        faults.append(f"{export}: {row['seconds']} s in all, the routine's own being {known} s")
if set(rows) - set(expected) - {"total"}:
    faults.append(f"summary rows of exports never called: {sorted(set(rows) - set(expected) - {'total'})}")
total = rows.get("total", {})
if total.get("calls") != sum(expected.values()) * calls or total.get("threads") != sum(expected.values()):
    faults.append(f"the total row: {total}")

# FILE: the contract's lines behind their time and thread.
by_thread = collections.defaultdict(list)
lines = open(sink, encoding="ascii", newline="").read().split("\n")
if lines[-1] != "":
    faults.append("FILE does not end with a line end")
for line in lines[:-1]:
    m = re.fullmatch(r"(\d+)\.(\d{6}) (\d+) (Enter|Exit) (_[A-Z0-9_]+@\d+)", line)
    if not m:
        faults.append(f"not a stamped contract line: {line!r}")
        break
    by_thread[int(m.group(3))].append((int(m.group(1)) * 10**6 + int(m.group(2)), m.group(4), m.group(5)))
if sum(len(v) for v in by_thread.values()) != 2 * sum(expected.values()) * calls:
    faults.append(f"FILE holds {sum(len(v) for v in by_thread.values())} lines")
# Each export's total is the sum of its calls' durations that FILE's
# stamps give, paired per thread (no thread of this host nests calls), to
# FILE's microsecond per call.
stamped = collections.Counter()
for thread_lines in by_thread.values():
    for before, after in zip(thread_lines[0::2], thread_lines[1::2]):
        stamped[before[2]] += after[0] - before[0]
for export, micros in stamped.items():
    row = rows.get(export)
    if row is not None and abs(row["seconds"] * 1e6 - micros) > row["calls"] + 1:
        faults.append(f"{export}: {row['seconds']} s in all, FILE's stamps giving {micros / 1e6} s")
if len(by_thread) == 1:
    labels = [label for _, label, _ in next(iter(by_thread.values()))]
    if labels != ["Enter", "Exit"] * (len(labels) // 2):
        faults.append("one thread's labels do not alternate Enter, Exit")

# The timeline: a trace event document in the array form, one complete
# event per call, the process and each thread's track named.
document = json.load(open(timeline, encoding="utf-8"))
events = [e for e in document if e.get("ph") == "X"]
names = {(e["name"], e["tid"]): e["args"] for e in document if e.get("ph") == "M"}
if not any(name == "process_name" and "scenario_host" in args.get("name", "") for (name, _), args in names.items()):
    faults.append(f"the process's track is not named after its command line: {names}")
if {tid for (name, tid) in names if name == "thread_name"} != {e["tid"] for e in events}:
    faults.append(f"the threads' tracks named: {sorted(names)}")
for event in events:
    for field, kind in (("name", str), ("ts", (int, float)), ("dur", (int, float)), ("pid", int), ("tid", int)):
        if not isinstance(event.get(field), kind):
            faults.append(f"an event without its {field}: {event}")
if len(events) != sum(expected.values()) * calls:
    faults.append(f"{len(events)} events, not {sum(expected.values()) * calls}")
# Each thread's calls in order: the k-th event is FILE's k-th pair of
# that thread's lines, as long as their times say (to FILE's microsecond).
events_of = collections.defaultdict(list)
for event in sorted(events, key=lambda e: e["ts"]):
    events_of[event["tid"]].append(event)
if set(events_of) != set(by_thread):
    faults.append(f"the timeline's threads {sorted(events_of)} are not FILE's {sorted(by_thread)}")
for tid, thread_events in events_of.items():
    pairs = list(zip(by_thread[tid][0::2], by_thread[tid][1::2]))
    for event, (before, after) in zip(thread_events, pairs):
        if event["name"] != before[2] or before[2] != after[2]:
            faults.append(f"thread {tid}: event {event['name']} against lines of {before[2]}, {after[2]}")
            break
        if abs(event["ts"] - before[0]) > 1.001 or abs(event["dur"] - (after[0] - before[0])) > 1.001:
            faults.append(f"thread {tid}: event at {event['ts']} for {event['dur']} us, lines at {before[0]}, {after[0]}")
            break
print("; ".join(faults[:5]))
CHECK
) || said="the check failed to run"
  [ -z "$said" ] || fail "$what: $said"
}
check_run 1 _VEK_STRLEN@8
check_run 4 _VEK_UPPER@16

# --sort and --by-thread: the rows by their calls, and a table of the
# threads with each one's calls.
summary=$work/sorted.txt
tool --vek --get-set --summary="$(windows "$summary")" --sort calls --by-thread -- "$host" threads:4:$calls \
  call:VEK_STRLEN >"$work/out" 2>"$work/err" || fail "--sort and --by-thread: the tool failed: $(head -c 300 "$work/err")"
said=$(python3 - "$summary" "$calls" <<'CHECK'
import re, sys
text = open(sys.argv[1], encoding="ascii").read().replace("\r", "")
calls = int(sys.argv[2])
order = [(m.group(2), int(m.group(1))) for m in re.finditer(r"^\s*\d+\.\d+\s+\d+\.\d+\s+\d+\.\d+\s+(\d+)\s+\d+\s+\d+\s+\d+\s+(\S+)$", text, re.M)]
threads = sorted(int(m.group(1)) for m in re.finditer(r"^\s+\d+\s+(\d+)\s+\d+\.\d+\s+\d+\.\d$", text, re.M))
faults = []
if [name for name, _ in order[:1]] != ["_VEK_STRLEN@8"] or [n for _, n in order[:-1]] != sorted([n for _, n in order[:-1]], reverse=True):
    faults.append(f"the rows by calls: {order}")
if threads != [1] + [calls] * 4:
    faults.append(f"the threads' calls: {threads}")
print("; ".join(faults))
CHECK
)
[ -z "$said" ] || fail "--sort and --by-thread: $said: $(tr '\n' '|' <"$summary")"

# A traced call nested in another (the fake routine of VEK_STRLEN calls
# VEK_UPPER, which takes a known time): the outer call's total holds the
# inner one, its self time does not, and the total row counts it once.
summary=$work/nested.txt
tool --vek --summary="$(windows "$summary")" -- "$host" slow:VEK_UPPER=$slow_micros hook:VEK_STRLEN=call:VEK_UPPER \
  call:VEK_STRLEN call:VEK_UPPER >"$work/out" 2>"$work/err" || fail "a nested call: the tool failed: $(head -c 300 "$work/err")"
said=$(python3 - "$summary" "$slow_micros" <<'CHECK'
import re, sys
rows = {}
for line in open(sys.argv[1], encoding="ascii").read().splitlines():
    m = re.fullmatch(r"\s*(\d+\.\d+)\s+(\d+\.\d+)\s+(\d+\.\d+)\s+(\d+)\s+(\d+)\s+(?:\d+)\s+(\d+)\s+(\S+)", line)
    if m:
        rows[m.group(7)] = dict(share=float(m.group(1)), self=float(m.group(2)), total=float(m.group(3)), calls=int(m.group(4)))
slow = float(sys.argv[2])
outer, inner, total = rows.get("_VEK_STRLEN@8"), rows.get("_VEK_UPPER@16"), rows.get("total")
if not (outer and inner and total) or outer["calls"] != 1 or inner["calls"] != 2:
    print(f"the rows: {rows}")
elif not (outer["total"] >= slow and outer["total"] - outer["self"] >= slow and outer["total"] - outer["self"] <= inner["total"]):
    print(f"VEK_STRLEN: total {outer['total']} us, self {outer['self']} us, around a call of {slow} us")
elif not (inner["self"] == inner["total"] >= 2 * slow):
    print(f"VEK_UPPER: self {inner['self']} us, total {inner['total']} us, for two calls of {slow} us")
elif abs(total["self"] - outer["self"] - inner["self"]) > 0.002 or total["self"] >= outer["total"] + inner["total"]:
    print(f"the total row: {total}, the nested call counted twice")
elif abs(outer["share"] + inner["share"] - 100) > 0.02:
    print(f"the shares {outer['share']} and {inner['share']} do not add up to 100")
CHECK
)
[ -z "$said" ] || fail "a nested call: $said: $(tr '\n' '|' <"$summary")"

# A row whose library takes 300 ms to start up: the time its first call
# spent binding the row is shown apart, not in the call's own time.
summary=$work/binding.txt
tool --vek --summary="$(windows "$summary")" -- "$host" startup:sleep:300 call:VEK_STRLEN >"$work/out" 2>"$work/err" ||
  fail "a slow binding: the tool failed: $(head -c 300 "$work/err")"
said=$(python3 - "$summary" <<'CHECK'
import re, sys
text = open(sys.argv[1], encoding="ascii").read().replace("\r", "")
row = re.search(r"^\s*\d+\.\d+\s+\d+\.\d+\s+(\d+\.\d+)\s+1\s+0\s+0\s+1  _VEK_STRLEN@8$", text, re.M)
bound = re.search(r"^binding: 1 row took (\d+\.\d+) us, the longest _VEK_STRLEN@8 with \1 us$", text, re.M)
if not row or not bound or float(bound.group(1)) < 300000 or float(row.group(1)) >= 300000:
    print("|".join(text.splitlines()))
CHECK
)
[ -z "$said" ] || fail "a slow binding: $said"

# Calls that their thread leaves by an exception or a longjmp, at the top
# and inside another traced call: counted as unwound, per export, neither
# timed nor left open; the later calls of the same exports, made from the
# same place, pair with their own lines (each takes its routine's time).
summary=$work/unwound.txt
tool --vek --summary="$(windows "$summary")" -- "$host" leave:throw:VEK_PAUSE:90 leave:longjmp:VEK_UPPER:90 \
  hook:VEK_STRLEN=leave:throw:VEK_PAUSE:10 call:VEK_STRLEN hook:VEK_ATOD=leave:longjmp:VEK_UPPER:10 call:VEK_ATOD \
  slow:VEK_PAUSE=$slow_micros leave:return:VEK_PAUSE:3 slow:VEK_UPPER=$slow_micros leave:return:VEK_UPPER:3 \
  >"$work/out" 2>"$work/err" || fail "unwound calls: the tool failed: $(head -c 300 "$work/err")"
[ "$(grep -c '^left \(90 of 90\|10 of 10\|3 of 3\) calls' "$work/out")" = 6 ] ||
  fail "unwound calls: the host said: $(grep '^left' "$work/out" | tr '\n' '|')"
said=$(python3 - "$summary" "$slow_micros" <<'CHECK'
import re, sys
text = open(sys.argv[1], encoding="ascii").read()
rows, least = {}, {}
for line in text.splitlines():
    m = re.fullmatch(r"\s*\d+\.\d+\s+\d+\.\d+\s+\d+\.\d+\s+(\d+)\s+(\d+)\s+(\d+)\s+\d+\s+(\S+)", line)
    if m:
        rows[m.group(4)] = tuple(int(m.group(i)) for i in (1, 2, 3))  # calls, errors, unwound
    m = re.fullmatch(r"\s*(\d+\.\d+)\s+" + r"\d+\.\d+\s+" * 5 + r"(\S+)", line)
    if m:
        least[m.group(2)] = float(m.group(1))
want = {"_VEK_PAUSE@0": (3, 0, 100), "_VEK_UPPER@16": (3, 0, 100), "_VEK_STRLEN@8": (1, 0, 0),
        "_VEK_ATOD@8": (1, 0, 0), "total": (8, 0, 200)}
slow = float(sys.argv[2])
if rows != want:
    print(f"the rows (calls, errors, unwound) are {rows}")
elif min(least["_VEK_PAUSE@0"], least["_VEK_UPPER@16"]) < slow:
    print(f"a later call shorter than its routine: {least}")
elif "begun and not ended" in text or "ended and not begun" in text or "unwound: 200 calls" not in text:
    print("the notes: " + "|".join(line for line in text.splitlines() if ":" in line[:30]))
CHECK
)
[ -z "$said" ] || fail "unwound calls: $said"

# Calls nested in calls of their own export: a thousand times three deep,
# the innermost throwing to the outermost's caller, the first binding a
# row whose library takes 300 ms to start up; then forty deep, returning.
# Each unwound call counts once, the binding of the row whose calls all
# unwound is shown, the calls nested past the depth the tool follows are
# left out (and are not taken for calls traced from their middle), and
# every line fits in 100 columns.
summary=$work/recursion.txt
tool --vek --summary="$(windows "$summary")" -- "$host" startup:sleep:300 leave:throw:VEK_UPPER:1000:3 \
  leave:return:VEK_ATOD:1:40 >"$work/out" 2>"$work/err" || fail "recursion: the tool failed: $(head -c 300 "$work/err")"
said=$(python3 - "$summary" <<'CHECK'
import re, sys
text = open(sys.argv[1], encoding="ascii").read().replace("\r", "")
rows = {m.group(4): tuple(int(m.group(i)) for i in (1, 2, 3)) for m in
        re.finditer(r"^\s*\d+\.\d+\s+\d+\.\d+\s+\d+\.\d+\s+(\d+)\s+(\d+)\s+(\d+)\s+\d+\s+(\S+)$", text, re.M)}
bound = re.search(r"^binding: 2 rows took \d+\.\d+ us, the longest _VEK_UPPER@16 with (\d+\.\d+) us$", text, re.M)
notes = [line for line in text.splitlines() if re.match(r"[a-z(]", line)]
if rows != {"_VEK_UPPER@16": (0, 0, 3000), "_VEK_ATOD@8": (32, 0, 0), "total": (32, 0, 3000)}:
    print(f"the rows (calls, errors, unwound) are {rows}")
elif not bound or float(bound.group(1)) < 300000:
    print("the binding: " + "|".join(notes))
elif "left out: 8 calls past 16384 threads or nested deeper than 32" not in notes or any(
        note.startswith(("begun and not ended", "ended and not begun")) for note in notes):
    print("the notes: " + "|".join(notes))
CHECK
)
[ -z "$said" ] || fail "recursion: $said"
[ -z "$(wide_lines "$summary")" ] || fail "recursion: lines past 100 columns: $(wide_lines "$summary")"

# A tool killed mid-run leaves a timeline that viewers open as it stands:
# the array form without its closing bracket, which a JSON parser reads
# once it is closed as they close it, holding a call for each pair of
# lines the tool wrote to FILE before it was killed (it writes the
# timeline first).
sink=$work/killed-lines.txt timeline=$work/killed.json
tool --vek -o "$(windows "$sink")" --timestamps --timeline "$(windows "$timeline")" -- "$host" \
  slow:VEK_STRLEN=1000 threads:1:1500 >"$work/out" 2>"$work/err" &
for _ in $(seq 100); do [ "$(wc -l <"$sink" 2>/dev/null || echo 0)" -ge 200 ] && break; sleep 0.1; done
# The tool's own process (its Wine process on Windows), by its path in
# this job's prefix; then the host runs on to its end.
kill -KILL $(pgrep -f "$prefix/bin/kelbridge-trace") 2>/dev/null || true
wait
for _ in $(seq 50); do pgrep -f "slow:VEK_STRLEN=1000 threads:1:1500" >/dev/null || break; sleep 0.1; done
said=$(python3 - "$timeline" "$sink" <<'CHECK'
import collections, json, re, sys
text = open(sys.argv[1], encoding="utf-8").read()
if not text.startswith("[\n") or not text.endswith(",\n"):
    print(f"the cut timeline starts {text[:20]!r} and ends {text[-20:]!r}")
    sys.exit()
events = [e for e in json.loads(text[:-2] + "]") if e.get("ph") == "X"]
open_of, pairs = collections.defaultdict(int), 0
for line in open(sys.argv[2], encoding="ascii").read().splitlines():
    m = re.fullmatch(r"\d+\.\d{6} (\d+) (Enter|Exit) (_[A-Z0-9_]+@\d+)", line)
    if m and open_of[m.group(1)] % 2 == 1:
        pairs += 1
    if m:
        open_of[m.group(1)] += 1
if pairs < 50 or len(events) < pairs:
    print(f"the cut timeline holds {len(events)} calls, FILE {pairs} pairs of lines")
CHECK
)
[ -z "$said" ] || fail "a killed tool: $said"

# Lines lost: the tool stopped for a while as four threads make calls
# that never nest (one thread's of 20 us, the others' as fast as they
# come), with a buffer too small to hold what the host writes meanwhile.  No call is paired with another call's line: the timeline
# has no call inside another and no call open at the end, the calls that
# lost a line are counted as cut, per export, and paired and cut calls
# are no more than the calls made.  The timeline, written after the
# lines in the burst that follows, holds the calls the summary counts
# (but for those it says it left out).
summary=$work/lost.txt timeline=$work/lost.json
tool --vek --get-set --buffer-size 1 --summary="$(windows "$summary")" --timeline "$(windows "$timeline")" -- "$host" \
  slow:VEK_STRLEN=20 threads:4:25000 >"$work/out" 2>"$work/err" &
traced=$!
for _ in $(seq 100); do [ -s "$timeline" ] && break; sleep 0.05; done
sleep 0.1
stopped=$(pgrep -f "$prefix/bin/kelbridge-trace" | tr '\n' ' ' || true)
# shellcheck disable=SC2086
kill -STOP $stopped 2>/dev/null || true
sleep 0.5
# shellcheck disable=SC2086
kill -CONT $stopped 2>/dev/null || true
wait "$traced" && status=0 || status=$?
[ "$status" = 3 ] || fail "lines lost: the tool exited $status, not 3 for lines lost: $(head -c 300 "$work/err")"
said=$(python3 - "$summary" "$timeline" 25000 <<'CHECK'
import collections, json, re, sys
text = open(sys.argv[1], encoding="ascii").read()
made = int(sys.argv[3])
rows = {m.group(2): int(m.group(1)) for m in re.finditer(r"^\s*\d+\.\d+\s+\d+\.\d+\s+\d+\.\d+\s+(\d+)\s+\d+\s+\d+\s+\d+\s+(\S+)$", text, re.M)}
cut = {m.group(2): int(m.group(1)) for m in re.finditer(r"^cut by lost lines: (\d+) calls? of (\S+), left out$", text, re.M)}
faults = []
if not cut:
    faults.append("no call counted as cut")
for export in set(rows) | set(cut):
    if export != "total" and rows.get(export, 0) + cut.get(export, 0) > made:
        faults.append(f"{export}: {rows.get(export, 0)} calls and {cut.get(export, 0)} cut, of {made} made")
if "begun and not ended" in text or "ended and not begun" in text:
    faults.append("calls counted as open or as traced from their middle")
events = collections.defaultdict(list)
document = json.load(open(sys.argv[2], encoding="utf-8"))
for event in document:
    if event.get("ph") == "X":
        events[event["tid"]].append((event["ts"], event["ts"] + event["dur"]))
labels = " ".join(e["args"]["labels"] for e in document if e.get("name") == "process_labels")
behind = re.search(r"fell behind the lines, left out: (\d+) calls?", labels)
held = sum(len(calls) for calls in events.values()) + (int(behind.group(1)) if behind else 0)
if held != rows.get("total"):
    faults.append(f"the timeline holds {held} calls (and those it left out), the summary {rows.get('total')}")
for tid, calls in events.items():
    calls.sort()
    # A call that begins where the one before it ends (one tick of a coarse
    # clock) is not inside it: the events' microseconds have three decimals.
    inside = sum(1 for before, after in zip(calls, calls[1:]) if after[0] < before[1] - 0.0015)
    if inside:
        faults.append(f"thread {tid}: {inside} calls inside another")
print("; ".join(faults))
CHECK
)
[ -z "$said" ] || fail "lines lost: $said: $(grep -v '^ ' "$summary" | tr '\n' '|')"

# Calls that reach no routine (KELTOP names a directory without the
# libraries): counted per export as errors with their cause, not as calls.
mkdir -p "$work/no-libraries"
if [ "$kind" = windows ]; then register_top "$(windows "$work/no-libraries/")"; else printf '%s\0' "$work/no-libraries/" >"$registry/KELTOP"; fi
summary=$work/errors.txt
tool --vek --summary="$(windows "$summary")" -- "$host" threads:1:100 >"$work/out" 2>"$work/err" ||
  fail "calls with no library: the tool failed: $(tail -c 300 "$work/err")"
grep -qE '^ +0\.00 +0\.000 +0\.000 +0 +100 +0 +0  _VEK_STRLEN@8'$'\r''?$' "$summary" &&
  grep -qE '^errors: 100 calls of _VEK_STRLEN@8: its library could not be loaded, [0-9]+\.[0-9]{3} us binding'$'\r''?$' "$summary" &&
  [ -z "$(wide_lines "$summary")" ] || fail "calls with no library: the summary is: $(tr '\n' '|' <"$summary")"
use_scenario_host

# The report, opened in a real browser (Debian's chromium, headless): its
# script draws the summary's rows, a track for each thread and a bar for
# each call, as the run had them.  A call nested in another is drawn too.
report=$work/report.html summary=$work/report-summary.txt
tool --vek --get-set --summary="$(windows "$summary")" --report "$(windows "$report")" -- "$host" \
  slow:VEK_UPPER=200 hook:VEK_STRLEN=call:VEK_UPPER call:VEK_STRLEN threads:4:$calls >"$work/out" 2>"$work/err" ||
  fail "the report: the tool failed: $(head -c 300 "$work/err")"
chromium --headless=new --no-sandbox --disable-gpu --user-data-dir="$work/browser" --virtual-time-budget=10000 \
  --dump-dom "file://$report" >"$work/report-dom.html" 2>"$work/browser.log" ||
  fail "the report: chromium failed: $(tail -3 "$work/browser.log")"
said=$(python3 - "$work/report-dom.html" "$summary" "$calls" <<'CHECK'
import html.parser, re, sys
class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.rows, self.tracks, self.bars, self.nested, self.drawn = [], set(), 0, 0, False
        self.in_body = self.in_cell = False
    def handle_starttag(self, tag, attributes):
        attributes = dict(attributes)
        if tag == "body" and attributes.get("data-drawn") == "yes":
            self.drawn = True
        if tag == "tbody":
            self.in_body = True
        elif tag == "tr" and self.in_body:
            self.rows.append([])
        elif tag == "td" and self.in_body:
            self.in_cell = True
            self.rows[-1].append("")
        elif tag == "g" and attributes.get("class") == "track":
            self.tracks.add(attributes.get("data-thread"))
        elif tag == "rect" and "call" in attributes.get("class", "").split():
            self.bars += 1
            self.nested += "nested" in attributes.get("class", "").split()
    def handle_endtag(self, tag):
        if tag == "tbody":
            self.in_body = False
        elif tag == "td":
            self.in_cell = False
    def handle_data(self, data):
        if self.in_cell:
            self.rows[-1][-1] += data
page = Page()
page.feed(open(sys.argv[1], encoding="utf-8").read())
calls = int(sys.argv[3])
summary = {}
for line in open(sys.argv[2], encoding="ascii").read().splitlines():
    m = re.fullmatch(r"\s*\d+\.\d+\s+\d+\.\d+\s+\d+\.\d+\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\S+)", line)
    if m:
        summary[m.group(5)] = (int(m.group(1)), int(m.group(4)))
shown = {row[-1]: (int(row[3]), int(row[6])) for row in page.rows if len(row) == 15}
faults = []
if not page.drawn:
    faults.append("the page's script did not run to its end")
if shown != summary:
    faults.append(f"the page's rows {shown}, the summary's {summary}")
# Four threads of calls and the host's first thread (the nested call).
if len(page.tracks) != 5:
    faults.append(f"{len(page.tracks)} tracks")
if page.bars != summary.get("total", (0, 0))[0] or page.bars != 4 * calls + 2:
    faults.append(f"{page.bars} bars for {summary.get('total')} calls")
if page.nested != 1:
    faults.append(f"{page.nested} nested bars")
print("; ".join(faults))
CHECK
)
[ -z "$said" ] || fail "the report in chromium: $said"
# One file: nothing is loaded from beside it or from the network.
grep -nE 'src=|href=|url\(|fetch\(|XMLHttpRequest|import ' "$report" &&
  fail "the report loads something from outside it"

# A timeline past its warning's size is said once, and written whole.
timeline=$work/large.json
tool --vek --timeline "$(windows "$timeline")" --timeline-warn 1 -- "$host" threads:1:10000 >"$work/out" 2>"$work/err" ||
  fail "a large timeline: the tool failed: $(head -c 300 "$work/err")"
[ "$(grep -c 'is past 1 MiB (--timeline-warn), and grows on' "$work/err")" = 1 ] ||
  fail "a large timeline: the tool said: $(head -c 300 "$work/err")"
[ "$(python3 -c 'import json, sys; print(sum(e.get("ph") == "X" for e in json.load(open(sys.argv[1]))))' "$timeline")" = 10000 ] ||
  fail "a large timeline does not hold its 10000 calls"

# A crash inside a traced call: the summary names the call as open, with
# the fault that ended the host, and
# FILE holds the contract's lines, unstamped, as without a summary.
summary=$work/crash.txt sink=$work/crash-lines.txt
tool --vek --summary="$(windows "$summary")" -o "$(windows "$sink")" -- "$host" call:VEK_UPPER \
  hook:VEK_STRLEN=die:crash call:VEK_STRLEN >"$work/out" 2>"$work/err" && status=0 || status=$?
[ "$status" != 0 ] || fail "a crash inside a call: the tool exited 0"
[ "$(cat "$sink")" = $'Enter _VEK_UPPER@16\nExit _VEK_UPPER@16\nEnter _VEK_STRLEN@8' ] ||
  fail "a crash inside a call: FILE holds: $(tr '\n' '|' <"$sink")"
grep -qE '^ +[0-9.]+ +[0-9.]+ +[0-9.]+ +1 +0 +0 +1  _VEK_UPPER@16'$'\r''?$' "$summary" ||
  fail "a crash inside a call: the call before it is not summed up: $(tr '\n' '|' <"$summary")"
grep -qE '^begun and not ended: _VEK_STRLEN@8 in thread [0-9]+'$'\r''?$' "$summary" &&
  grep -qE '^why not ended: the host was ended by (signal 11 \(Segmentation fault\)|the fault 0xC0000005)'$'\r''?$' "$summary" &&
  [ -z "$(wide_lines "$summary")" ] || fail "a crash inside a call: the open call and why it never ended, within 100 columns: $(tr '\n' '|' <"$summary")"

finish "the installed tool summed up every call and laid each out on the timeline"
