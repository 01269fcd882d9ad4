#!/usr/bin/python3
"""The JSON events of real runs against docs/events.schema.json: one file, a
series, a plan's part and a refused command, each line checked, and the
facts the schema cannot say (host, part and disk on every event of a part;
one summary, last). Also the `version` of `check --json` and `status --json`.
    events_schema.py KEST_HASHER SCHEMA
A few dozen nonces in all: seconds on a slow machine."""
import json
import os
import socket
import subprocess
import sys
import tempfile

import jsonschema

program, schema_path = sys.argv[1], sys.argv[2]
with open(schema_path) as f:
    schema = json.load(f)
validator = jsonschema.Draft202012Validator(schema)
failures = []


def events(args, expected_status):
    run = subprocess.run([program, *args, "--progress", "json"], capture_output=True, text=True, timeout=300)
    if run.returncode != expected_status:
        failures.append(f"{args}: exit status {run.returncode}, not {expected_status}\n{run.stderr}")
    lines = [json.loads(line) for line in run.stdout.splitlines()]
    for line in lines:
        for error in validator.iter_errors(line):
            failures.append(f"{args}: {error.message} in {line}")
    summaries = [line for line in lines if line["event"] == "summary"]
    if len(summaries) != 1 or lines[-1]["event"] != "summary":
        failures.append(f"{args}: not one summary at the end: {[line['event'] for line in lines]}")
    return lines


def expect(condition, text):
    if not condition:
        failures.append(text)


with tempfile.TemporaryDirectory() as directory:
    # The runs' ledger in a directory of its own, never the machine's.
    os.environ["KEST_HASHER_STATE_DIR"] = os.path.join(directory, "state")
    single = events(["--id", "7", "--sn", "0", "--n", "16", "--ddio", "--path", directory], 0)
    expect(single[-1]["totals"] == {"files": 1, "files_complete": 1, "nonces_total": 16, "nonces_recorded": 16},
           f"single file's summary: {single[-1]}")
    series = events(["--id", "7", "--sna", "2", "--n", "16", "--ddio", "--path", directory], 0)
    kinds = [line["event"] for line in series if line["event"] not in ("line", "progress")]
    expect(kinds[:3] == ["series_started", "file_queued", "file_queued"] and kinds[-2:] == ["series_ended", "summary"],
           f"series events: {kinds}")
    refused = events(["--id", "7", "--sn", "0", "--n", "64", "--ddio", "--path", directory], 1)
    expect(refused[-1].get("kind") == "input" and "overlaps" in refused[-1].get("message", ""),
           f"a refused command's summary: {refused[-1]}")

    disk = os.path.join(directory, "plan-disk")
    os.mkdir(disk)
    plan = os.path.join(directory, "plan.json")
    host = socket.gethostname()
    subprocess.run([program, "plan", "--id", "8", "--sn", "0", "--out", plan, f"{host}:{disk}:16MiB"], check=True,
                   capture_output=True, timeout=60)
    part = events(["--plan", plan, "--ddio"], 0)
    for line in part:
        want = {"host", "part"} | ({"disk"} if line["event"] not in ("part_started", "part_ended", "summary") else set())
        expect(want <= line.keys(), f"part event without {want - line.keys()}: {line}")
    expect(part[-1]["totals"]["files_complete"] == 1, f"part's summary: {part[-1]}")
    # A part with a disk it cannot write: the other disk's file is done already, the part fails.
    hand_plan = os.path.join(directory, "dead-disk-plan.json")
    with open(hand_plan, "w") as f:
        json.dump({"version": 1, "account": 8, "parts": [{"name": "a", "files": [
            {"dir": disk, "start": 0, "count": 64}, {"dir": os.path.join(disk, "gone"), "start": 64, "count": 64}]}]},
            f)
    dead = events(["--plan", hand_plan, "--part", "a", "--ddio"], 1)
    ended = [line for line in dead if line["event"] == "part_ended"]
    expect(len(ended) == 1 and ended[0]["outcome"] == "failed" and len(ended[0]["disks_left_out"]) == 1,
           f"a part with a dead disk: {ended}")

    for args in (["check", "--json", directory], ["status", "--json", directory]):
        document = json.loads(subprocess.run([program, *args], capture_output=True, text=True, timeout=120).stdout)
        expect(document.get("version") == 1, f"{args}: no version 1")

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
