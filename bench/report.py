#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Turns one run of vellomar_bench (Google Benchmark JSON) into the ratios of
docs/benchmarks.md.

    report.py RESULTS.json CORES COUNTS           the Markdown page, on stdout
    report.py --check RESULTS.json CORES COUNTS   exit status 1 when a target is missed

Each case ran several times, interleaved with the others; a case's figure is
the median of its repetitions, wall-clock time per iteration. COUNTS is the
folder of callgrind's profile parts from `vellomar_bench --instructions`:
one part a section, named "LABEL COUNT", with the instructions it ran.
"""
import glob
import json
import os
import platform
import statistics
import subprocess
import sys
from collections import defaultdict

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = defaultdict(list)
    for b in data["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        if b.get("error_occurred"):
            raise SystemExit("%s failed: %s" % (b["run_name"], b.get("error_message", "")))
        runs[b["run_name"]].append(b)
    return data["context"], runs


def median(runs, name, key=None):
    cases = runs[name]
    if not cases:
        raise SystemExit("no results for " + name)
    if key is None:  # nanoseconds of wall-clock time per iteration
        return statistics.median(c["real_time"] * TO_NS[c["time_unit"]] for c in cases)
    return statistics.median(c[key] for c in cases)


def load_instructions(folder):
    """Instructions per item of each counted section: {label: (per item, count)}."""
    sections = {}
    for path in glob.glob(os.path.join(folder, "callgrind.out*")):
        label, total = None, None
        with open(path, errors="replace") as f:
            for line in f:
                prefix = "desc: Trigger: Client Request: "
                if line.startswith(prefix):
                    label = line[len(prefix) :].strip()
                elif line.startswith("summary: "):
                    total = int(line.split()[1])
        if label and total is not None:
            name, count = label.rsplit(" ", 1)
            sections[(name, int(count))] = total / int(count)
    if not sections:
        raise SystemExit("no counted sections in " + folder)
    return sections


def instruction_figures(counts):
    def per(name, count=2000):
        if (name, count) not in counts:
            raise SystemExit("no count for %s %d" % (name, count))
        return counts[(name, count)]

    return dict(
        without=per("path-without"),
        with_module=per("path-with"),
        ratio=per("path-without") / per("path-with"),
        quoted_without=per("quoted-without"),
        quoted_with=per("quoted-with"),
        quoted_ratio=per("quoted-without") / per("quoted-with"),
        replay_1k=per("replay", 1000),
        replay_100k=per("replay", 100000),
        replay_ratio=per("replay", 100000) / per("replay", 1000),
    )


def figures(runs, counts):
    f = {"instructions": instruction_figures(counts)}
    plain = median(runs, "BM_MessagePath/module:0/logged:1")
    module = median(runs, "BM_MessagePath/module:1/logged:1")
    unlogged = median(runs, "BM_MessagePath/module:0/logged:0")
    paired = "BM_MessagePathPaired/block:1000/iterations:30"
    f["path"] = dict(
        plain=plain,
        module=module,
        unlogged=unlogged,
        separate_ratio=plain / module,
        ratio_unlogged=unlogged / module,
        ratio=median(runs, paired, "ratio"),
        paired_plain=median(runs, paired, "plain_ns"),
        paired_module=median(runs, paired, "module_ns"),
        rounds=sum(c["rounds"] for c in runs[paired]),
    )
    replay = {}
    for n in (1000, 10000, 100000):
        name = "BM_Replay/lines:%d" % n
        replay[n] = dict(
            per_line=median(runs, name) / n,
            bytes=median(runs, name, "bytes_per_stored_line"),
            text=median(runs, name, "text_bytes_per_stored_line"),
            history=median(runs, name, "history_bytes_per_stored_line"),
        )
    f["replay"] = dict(
        cases=replay,
        ratio=replay[100000]["per_line"] / replay[1000]["per_line"],
        ratio_10k=replay[10000]["per_line"] / replay[1000]["per_line"],
    )
    ring = {}
    for first in (0, 1):
        name = "BM_RingTick/calls:1000/first_unanswered:%d" % first
        ring[first] = dict(
            tick=median(runs, name),
            sounds=min(c["sounds_per_tick"] for c in runs[name]),
            sounds_max=max(c["sounds_per_tick"] for c in runs[name]),
        )
    f["ring"] = ring
    name = "BM_AlertTick/calls:1000/windows:50"
    f["alerts"] = dict(
        interval=median(runs, name),
        at_tick=max(c["hint_changes_per_window_at_tick"] for c in runs[name]),
        at_renewal=max(c["hint_changes_per_window_at_renewal"] for c in runs[name]),
        titles=max(c["title_changes_per_tick"] for c in runs[name]),
    )
    name = "BM_NotifyTraffic/calls:200/iterations:10"
    f["notify"] = dict(
        minute=median(runs, name),
        per_call_minute=max(c["messages_per_call_minute"] for c in runs[name]),
        messages=max(c["messages"] for c in runs[name]),
        minutes=min(c["minutes"] for c in runs[name]),
        calls=min(c["calls"] for c in runs[name]),
    )
    idle = runs["BM_Idle"]
    f["idle"] = dict(
        ringing=min(c["module_timers_ringing"] for c in idle),
        idle=max(c["module_timers_idle"] for c in idle),
        sounds=max(c["sounds_while_idle"] for c in idle),
        repetitions=len(idle),
    )
    return f


# Goals of the message path and the transcript (the other figures' goals are
# in verdicts itself).
INSTRUCTION_RATIO_GOAL = 1.0  # without ÷ with, at least
REPLAY_FLATNESS_GOAL = 1.1  # cost per line at 100,000 ÷ at 1,000, at most
STORED_LINE_HEAP_GOAL = 64  # bytes per stored line of about 42 bytes, at most


def verdicts(f):
    ring_ok = all(r["sounds"] == 1 and r["sounds_max"] == 1 for r in f["ring"].values())
    i = f["instructions"]
    return {
        "path": f["path"]["ratio"] >= 0.9,
        "instructions": i["ratio"] >= INSTRUCTION_RATIO_GOAL,
        "replay": f["replay"]["ratio"] <= REPLAY_FLATNESS_GOAL
        and i["replay_ratio"] <= REPLAY_FLATNESS_GOAL,
        "heap": max(c["bytes"] for c in f["replay"]["cases"].values()) <= STORED_LINE_HEAP_GOAL,
        "ring": ring_ok,
        "idle": f["idle"]["idle"] == 0 and f["idle"]["sounds"] == 0,
        "notify": f["notify"]["per_call_minute"] <= 1,
        "alerts": f["alerts"]["at_tick"] <= 1
        and f["alerts"]["at_renewal"] <= 1
        and f["alerts"]["titles"] == 0,
    }


def machine(context, cores):
    model = ""
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        purple = subprocess.run(
            ["pkg-config", "--modversion", "purple"], capture_output=True, text=True
        ).stdout.strip()
    except OSError:
        purple = "?"
    load = context.get("load_avg", [])
    return [
        ("Cores (nproc)", str(cores)),
        (
            "CPU",
            "%s, %d × %.0f MHz"
            % (model or "?", context.get("num_cpus", 0), context.get("mhz_per_cpu", 0)),
        ),
        ("Load average at start", ", ".join("%.2f" % x for x in load) or "?"),
        ("System", "%s %s" % (platform.system(), platform.release())),
        ("libpurple", purple),
        ("Run", context.get("date", "?")),
    ]


def us(ns):
    return "%.2f µs" % (ns / 1000)


def count(instructions):
    return format(round(instructions), ",")


def rate(ns):
    return "%s msg/s" % format(round(1e9 / ns), ",")


def page(context, runs, counts, cores):
    f = figures(runs, counts)
    ok = verdicts(f)
    mark = {True: "yes", False: "**no**"}
    p, r, ring, idle = f["path"], f["replay"], f["ring"], f["idle"]
    reps = max(len(v) for v in runs.values())
    out = []
    w = out.append
    w("# Benchmarks: the module's cost on the client's main loop")
    w("")
    w(
        "Written by `scripts/bench` from one run of `build-bench/bench/vellomar_bench` "
        "(%d repetitions of every case, interleaved at random; each figure is the median "
        "of its repetitions, wall-clock time). Every message travels the test rig's real "
        'libpurple path: `serv_got_im` → "receiving-im-msg" → `purple_conv_im_write` → '
        "\"writing-im-msg\" → the conversation UI's `write_conv` (the rig's recorder, counting "
        "only); timers run from the rig's virtual clock. With and without the module means "
        "the same process, the module loaded or unloaded between cases." % reps
    )
    w("")
    w("| Figure | Measured | Ratio | Target | Met |")
    w("|---|---|---|---|---|")
    w(
        "| 1. Message path, service conversation with a known identity | with the module %s, "
        "without %s | %.2f | ≥ 0.90 of the throughput without | %s |"
        % (rate(p["paired_module"]), rate(p["paired_plain"]), p["ratio"], mark[ok["path"]])
    )
    i = f["instructions"]
    w(
        "| 1. Message path in instructions (callgrind), the same conversation | %s "
        "instructions a message without the module, %s with it | %.3f | without ÷ with "
        "≥ %.1f: the module costs the host nothing | %s |"
        % (
            count(i["without"]),
            count(i["with_module"]),
            i["ratio"],
            INSTRUCTION_RATIO_GOAL,
            mark[ok["instructions"]],
        )
    )
    w(
        '| 2. Replay of n lines beginning "/from ", half repeats | %s per line at 100,000, '
        "%s at 1,000; in instructions %s and %s a line | %.2f (instructions %.3f) | cost per "
        "line at 100,000 ≤ %.1f × at 1,000, in time and in instructions | %s |"
        % (
            us(r["cases"][100000]["per_line"]),
            us(r["cases"][1000]["per_line"]),
            count(i["replay_100k"]),
            count(i["replay_1k"]),
            r["ratio"],
            i["replay_ratio"],
            REPLAY_FLATNESS_GOAL,
            mark[ok["replay"]],
        )
    )
    heap = [r["cases"][n]["bytes"] for n in sorted(r["cases"])]
    w(
        "| 2. Transcript heap per stored line (texts of %.0f to %.0f bytes) | %s bytes at "
        "1,000, 10,000 and 100,000 lines | %.0f at most | ≤ %d bytes a stored line | %s |"
        % (
            min(c["text"] for c in r["cases"].values()),
            max(c["text"] for c in r["cases"].values()),
            ", ".join("%.0f" % b for b in heap),
            max(heap),
            STORED_LINE_HEAP_GOAL,
            mark[ok["heap"]],
        )
    )
    w(
        "| 3. Ring tick, 1,000 calls, one unanswered | %s per tick (last unanswered), %s (first); "
        "sounds per tick %g and %g | %.2f × one unlogged message through the host | exactly one sound "
        "per tick | %s |"
        % (
            us(ring[0]["tick"]),
            us(ring[1]["tick"]),
            ring[0]["sounds"],
            ring[1]["sounds"],
            ring[0]["tick"] / p["unlogged"],
            mark[ok["ring"]],
        )
    )
    w(
        "| 4. Idle, no unanswered call | module timers pending: %g while a call rings, %g idle; "
        "%g sounds in an idle hour | %g idle : %g ringing | no timer pending: zero wake-ups | %s |"
        % (
            idle["ringing"],
            idle["idle"],
            idle["sounds"],
            idle["idle"],
            idle["ringing"],
            mark[ok["idle"]],
        )
    )
    a = f["alerts"]
    w(
        "| 5. Alerts, 1,000 waiting calls in 50 windows | %s per ring interval (the tick and "
        "the renewal half a second later); per window %g hint change at the tick, %g at the "
        "renewal; %g title changes | %.2f × one unlogged message through the host | at most "
        "one X property change per window at each step | %s |"
        % (
            us(a["interval"]),
            a["at_tick"],
            a["at_renewal"],
            a["titles"],
            a["interval"] / p["unlogged"],
            mark[ok["alerts"]],
        )
    )
    note = f["notify"]
    w(
        "| 6. Desktop notifications, 200 waiting calls | %g D-Bus %s in %g minutes of "
        "waiting; %s per minute of the module's work | "
        "%.4f messages per waiting call per minute | at most one message per waiting call per "
        "minute | %s |"
        % (
            note["messages"],
            "message" if note["messages"] == 1 else "messages",
            note["minutes"],
            us(note["minute"]),
            note["per_call_minute"],
            mark[ok["notify"]],
        )
    )
    w("")
    w("## 1. Message path")
    w("")
    w(
        "Messages per second from `serv_got_im` to `write_conv`, short plain lines (4,096 "
        "different ones, in turn) from a caller whose identity the service has sent, so with "
        "the module every message is written by the module under the caller's name and kept "
        "in the call's transcript. The conversation is logged in both cases: libpurple logs "
        "every IM by default (HTML format), and the module switches logging on for every "
        "call whatever the agent's preference; so the ratio is what the module's handlers "
        "cost. The last row is the host with the conversation not logged, as for an agent "
        "who turned logging off: the difference is libpurple's HTML logger formatting each "
        "line and writing it to the log file, which the module asks for on purpose."
    )
    w("")
    w(
        "The figure above comes from rounds of 1,000 messages without the module, then the "
        "same 1,000 with it, back to back (%d rounds in all): the ratio of each round, median "
        "over the rounds, so both halves of a ratio see the same machine. The rows below "
        "measure each case on its own, interleaved with the other benchmarks; they move "
        "more on a busy machine." % p["rounds"]
    )
    w("")
    w("| Case | Time per message | Throughput | Module ÷ this |")
    w("|---|---|---|---|")
    w(
        "| Paired rounds: host alone, logged | %s | %s | %.2f |"
        % (us(p["paired_plain"]), rate(p["paired_plain"]), p["ratio"])
    )
    w(
        "| Paired rounds: with the module | %s | %s | 1.00 |"
        % (us(p["paired_module"]), rate(p["paired_module"]))
    )
    w(
        "| Host alone, conversation logged | %s | %s | %.2f |"
        % (us(p["plain"]), rate(p["plain"]), p["separate_ratio"])
    )
    w(
        "| With the module (logged, as every call is) | %s | %s | 1.00 |"
        % (us(p["module"]), rate(p["module"]))
    )
    w(
        "| Host alone, conversation not logged | %s | %s | %.2f |"
        % (us(p["unlogged"]), rate(p["unlogged"]), p["ratio_unlogged"])
    )
    w("")
    w("### In instructions")
    w("")
    w(
        "The same path counted in instructions, which a busy machine does not move: "
        "`vellomar_bench --instructions` under callgrind (user-space instructions of the "
        "whole process, the host's and the module's), 2,000 messages a case after 200 of "
        "warm-up, from a caller whose identity is known, the conversation logged in both "
        "cases. Plain lines need no escaping for display; quoted lines carry an apostrophe "
        "and an ampersand, escaped as the XMPP protocol hands a plain body over."
    )
    w("")
    w("| Lines | Without the module | With the module | Without ÷ with |")
    w("|---|---|---|---|")
    w(
        "| plain (the figure above) | %s | %s | %.3f |"
        % (count(i["without"]), count(i["with_module"]), i["ratio"])
    )
    w(
        "| quoted | %s | %s | %.3f |"
        % (count(i["quoted_without"]), count(i["quoted_with"]), i["quoted_ratio"])
    )
    w("")
    w("## 2. Replay scaling")
    w("")
    w(
        'A transferred chat (call placed, "/more" sent, identity known, transfer notice, '
        '"/more" again) receives n lines beginning "/from ", spoken in turn by the caller '
        "and by another agent; every second line repeats an earlier one picked from all over "
        "the transcript and is hidden, the others are laid into the window. The chat is "
        "opened and closed outside the timed part. Bytes per stored line: how much the heap "
        "grew during the replay, divided by the lines the transcript gained; of these, the "
        "text itself (with its terminating zero) is the next column, the rest is the "
        "text's slots in the transcript's table (eight bytes each, the table at most four "
        "fifths full) and the unused ends of its blocks of text. The host's "
        "message history, which keeps every line written to a conversation (the module's "
        "as any other), is not counted there: it has the last column."
    )
    w("")
    w(
        "| Lines n | Time per line | ÷ per line at 1,000 | Heap bytes per stored line | "
        "Text bytes per stored line | Host's message history per line shown |"
    )
    w("|---|---|---|---|---|---|")
    for n, case in sorted(r["cases"].items()):
        w(
            "| %s | %s | %.2f | %.0f | %.0f | %.0f |"
            % (
                format(n, ","),
                us(case["per_line"]),
                case["per_line"] / r["cases"][1000]["per_line"],
                case["bytes"],
                case["text"],
                case["history"],
            )
        )
    w("")
    w(
        "In instructions (callgrind, the same replay with the module): %s a line at 1,000 "
        "lines, %s at 100,000, a ratio of %.3f."
        % (count(i["replay_1k"]), count(i["replay_100k"]), i["replay_ratio"])
    )
    w("")
    w("## 3. Ring tick with many calls")
    w("")
    w(
        '1,000 calls placed through the receive path, "/more" sent in each, then the agent '
        "answers all but one through `purple_conv_im_send`. One iteration advances the "
        "virtual clock by one ring interval, which runs the module's ring timer once; the "
        "rig records every sound the module asks for (no two-second repeat filter)."
    )
    w("")
    w("| Unanswered call | Time per tick | Sounds per tick (every repetition) |")
    w("|---|---|---|")
    w("| the last placed | %s | %g |" % (us(ring[0]["tick"]), ring[0]["sounds"]))
    w("| the first placed | %s | %g |" % (us(ring[1]["tick"]), ring[1]["sounds"]))
    w("")
    w("## 4. Idle")
    w("")
    w(
        "One call rings, then the agent answers it; after the next tick the module has no "
        "timer left on the virtual clock (`Clock::pending_in` of the module's file), and an "
        "hour of waiting plays no sound. A timer that is not pending cannot wake the main "
        "loop."
    )
    w("")
    w(
        "| Module timers pending while a call rings | Module timers pending while idle | "
        "Sounds in an idle hour |"
    )
    w("|---|---|---|")
    w("| %g | %g | %g |" % (idle["ringing"], idle["idle"], idle["sounds"]))
    w(
        "The alerts' renewal timer counts here too: it exists only for the half second "
        "after a tick that found calls waiting."
    )
    w("")
    w("## 5. Alerts")
    w("")
    w(
        "1,000 calls placed through the receive path into 50 real GTK windows on the "
        "display (20 a window), all waiting. One iteration is one ring interval: the tick, "
        "where the module clears the urgency hint of every window that holds a waiting "
        "call, and half a second later the one renewal timer, which sets them again. Every "
        "change GTK passes on to the X server is counted (`notify::urgency-hint`, "
        "`notify::title` on each window)."
    )
    w("")
    w(
        "| Time per ring interval | Hint changes per window at the tick | "
        "At the renewal | Title changes per tick |"
    )
    w("|---|---|---|---|")
    w("| %s | %g | %g | %g |" % (us(a["interval"]), a["at_tick"], a["at_renewal"], a["titles"]))
    w("")
    w("## 6. Desktop notifications")
    w("")
    w(
        "200 calls placed through the receive path, each named by the service, all waiting, "
        "on a private session bus with the tests' own notification server (it records every "
        "call), the stock settings (ring interval 30 s, urgent after 120 s). One iteration "
        "advances the virtual clock by one minute and runs the main context until the bus is "
        "quiet; ten minutes from the calls' first, so they turn urgent during the run. The "
        "module's messages to the bus (Notify and CloseNotification) are counted at the "
        "server. One notification shows every waiting call and says since when each waits, "
        "so only a change of what it says is sent: the calls turning urgent, not the time "
        "going on. The time per minute is the module's ring ticks and its second timer (which "
        "looks where the agent looks), without the bus's delivery."
    )
    w("")
    w("| Waiting calls | Minutes | Messages | Per waiting call per minute | Time per minute |")
    w("|---|---|---|---|---|")
    note = f["notify"]
    w(
        "| %g | %g | %g | %.4f | %s |"
        % (
            note["calls"],
            note["minutes"],
            note["messages"],
            note["per_call_minute"],
            us(note["minute"]),
        )
    )
    w("")
    w("## Machine")
    w("")
    w("| | |")
    w("|---|---|")
    for key, value in machine(context, cores):
        w("| %s | %s |" % (key, value))
    w("")
    return "\n".join(out), ok


def main(argv):
    check = len(argv) > 1 and argv[1] == "--check"
    args = argv[2:] if check else argv[1:]
    if len(args) != 3:
        raise SystemExit(__doc__)
    context, runs = load(args[0])
    text, ok = page(context, runs, load_instructions(args[2]), int(args[1]))
    if check:
        missed = [name for name, met in ok.items() if not met]
        if missed:
            print("targets missed: " + ", ".join(missed), file=sys.stderr)
            return 1
        print("every target met")
        return 0
    sys.stdout.write(text + kept_sections())
    return 0


# Sections of docs/benchmarks.md that other runs write (scripts/soak): kept
# as they are when the page is written again.
KEPT_SECTIONS = ("## Soak",)


def kept_sections():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "benchmarks.md")
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return ""
    out, keep = [], False
    for line in lines:
        if line.startswith("## "):
            keep = line.startswith(KEPT_SECTIONS)
        if keep:
            out.append(line)
    return "\n" + "\n".join(out) + "\n" if out else ""


if __name__ == "__main__":
    sys.exit(main(sys.argv))
