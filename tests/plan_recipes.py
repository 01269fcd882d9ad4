#!/usr/bin/python3
"""`plan --emit`: the job recipes of a plan of three machines (nothing is
hashed). The Slurm scripts pass `bash -n` and shellcheck; the Kubernetes Jobs
are read as YAML and checked against a schema of the fields a farm relies on:
one Job per part, pinned to its machine, given time to stop, and not failed
by a stop (exit 130 or 143). A part whose name cannot be a machine's is
refused, and nothing is written.
    plan_recipes.py KEST_HASHER"""
import fcntl
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading

import jsonschema
import yaml

program = sys.argv[1]
failures = []

EXIT_RULE = {
    "type": "object",
    "required": ["action", "onExitCodes"],
    "properties": {
        "action": {"const": "Ignore"},
        "onExitCodes": {
            "type": "object",
            "required": ["containerName", "operator", "values"],
            "properties": {"containerName": {"const": "hasher"}, "operator": {"const": "In"},
                           "values": {"type": "array", "allOf": [{"contains": {"const": 130}},
                                                                 {"contains": {"const": 143}}]}},
        },
    },
}
JOB_SCHEMA = {
    "type": "object",
    "required": ["apiVersion", "kind", "metadata", "spec"],
    "properties": {
        "apiVersion": {"const": "batch/v1"},
        "kind": {"const": "Job"},
        "metadata": {"type": "object", "required": ["name"],
                     "properties": {"name": {"type": "string", "pattern": "^[a-z0-9]([-a-z0-9.]*[a-z0-9])?$"}}},
        "spec": {
            "type": "object",
            "required": ["podFailurePolicy", "template"],
            "properties": {
                "completions": {"const": 1},
                "podFailurePolicy": {"type": "object", "required": ["rules"],
                                     "properties": {"rules": {"type": "array", "contains": EXIT_RULE}}},
                "template": {
                    "type": "object",
                    "required": ["spec"],
                    "properties": {"spec": {
                        "type": "object",
                        "required": ["restartPolicy", "nodeSelector", "terminationGracePeriodSeconds",
                                     "containers", "volumes"],
                        "properties": {
                            # A pod failure policy needs pods that are not restarted in place.
                            "restartPolicy": {"const": "Never"},
                            "nodeSelector": {"type": "object", "required": ["kubernetes.io/hostname"],
                                             "properties": {"kubernetes.io/hostname": {"type": "string"}}},
                            "terminationGracePeriodSeconds": {"type": "integer", "minimum": 120},
                            "containers": {"type": "array", "minItems": 1, "maxItems": 1, "items": {
                                "type": "object", "required": ["name", "image", "command"],
                                "properties": {"name": {"const": "hasher"},
                                               "image": {"type": "string", "pattern": "^kest-hasher:[0-9]"},
                                               "command": {"type": "array", "items": {"type": "string"}}}}},
                            "volumes": {"type": "array"},
                        },
                    }},
                },
            },
        },
    },
}


def run(args, expected_status):
    done = subprocess.run(args, capture_output=True, text=True, timeout=120)
    if done.returncode != expected_status:
        failures.append(f"{args}: exit status {done.returncode}, not {expected_status}\n{done.stdout}{done.stderr}")
    return done


def expect(condition, text):
    if not condition:
        failures.append(text)


with tempfile.TemporaryDirectory() as directory:
    os.environ["KEST_HASHER_STATE_DIR"] = os.path.join(directory, "state")
    plan = os.path.join(directory, "farm.json")
    run([program, "plan", "--id", "7", "--out", plan, "node1:/mnt/d1:16MiB", "node2:/mnt/d1:16MiB",
         "node1:/mnt/d2:16MiB", "node-3.example:/srv/it's here:16MiB"], 0)
    with open(plan) as f:
        parts = [part["name"] for part in json.load(f)["parts"]]
    for kind in ("slurm", "k8s"):
        out = os.path.join(directory, kind)
        run([program, "plan", "--emit", kind, "--out", out, plan], 0)
        names = sorted(os.listdir(out))
        expect(len(names) == len(parts), f"{kind}: {names} for the parts {parts}")
        for index, part in enumerate(parts):
            suffix = ".sbatch" if kind == "slurm" else ".yaml"
            path = os.path.join(out, f"kest-hasher-{index}-{part}{suffix}")
            if not os.path.exists(path):
                failures.append(f"{path} not written")
                continue
            with open(path) as f:
                text = f.read()
            if kind == "slurm":
                run(["bash", "-n", path], 0)
                run(["shellcheck", "--shell=bash", path], 0)
                for directive in (f"--nodelist={part}\n", "--signal=B:INT@", "--open-mode=append", "--requeue"):
                    expect(f"#SBATCH {directive}" in text, f"{path}: no #SBATCH {directive!r}")
                expect("130 | 143)" in text and "scontrol requeue" in text, f"{path}: a stop is not requeued")
            else:
                job = yaml.safe_load(text)
                for error in jsonschema.Draft202012Validator(JOB_SCHEMA).iter_errors(job):
                    failures.append(f"{path}: {error.message} at {list(error.absolute_path)}")
                pod = job["spec"]["template"]["spec"]
                expect(pod["nodeSelector"]["kubernetes.io/hostname"] == part, f"{path}: not pinned to {part}")
                command = pod["containers"][0]["command"]
                expect(command[-2:] == ["--part", part], f"{path}: runs {command}")
                mounted = [volume.get("hostPath", {}).get("path") for volume in pod["volumes"]]
                expect("/srv/it's here" in mounted or part != "node-3.example", f"{path}: its disk {mounted}")

    hand = os.path.join(directory, "hand.json")
    with open(hand, "w") as f:
        json.dump({"version": 1, "account": 7, "parts": [
            {"name": "node1", "files": [{"dir": "/d", "start": 0, "count": 64}]},
            {"name": "x\n#SBATCH --uid=0", "files": [{"dir": "/d", "start": 64, "count": 64}]}]}, f)
    refused = run([program, "plan", "--emit", "slurm", "--out", os.path.join(directory, "refused"), hand], 1)
    expect("is not a machine's name" in refused.stderr, f"refused: {refused.stderr}")
    expect(not os.path.exists(os.path.join(directory, "refused")) or not os.listdir(os.path.join(directory, "refused")),
           "a refused plan wrote recipes")


def stop_reaches_the_run(directory):
    """The Slurm script run as Slurm runs it, with the real program: the part
    waits for its disk's lock (held here), the script gets Slurm's SIGINT, and
    the run stops, which the script takes as "resume later", exit 0."""
    disk = os.path.join(directory, "disk")
    os.mkdir(disk)
    host = socket.gethostname()
    plan = os.path.join(directory, "own.json")
    run([program, "plan", "--id", "7", "--out", plan, f"{host}:{disk}:16MiB"], 0)
    run([program, "plan", "--emit", "slurm", "--out", os.path.join(directory, "own"), plan], 0)
    script = os.path.join(directory, "own", f"kest-hasher-0-{host}.sbatch")
    environment = dict(os.environ, PATH=os.path.dirname(os.path.abspath(program)) + ":" + os.environ["PATH"])
    with open(os.path.join(disk, ".kest-hasher.lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        job = subprocess.Popen(["bash", script, "--ddio", "--cpu", "1"], cwd=directory, env=environment, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
        watchdog = threading.Timer(120, job.kill)
        watchdog.start()
        lines = []
        for line in job.stdout:
            lines.append(line)
            if "Waiting for another run" in line:
                job.send_signal(signal.SIGINT)
        job.wait()
        watchdog.cancel()
    output = "".join(lines)
    expect(job.returncode == 0, f"the stopped job's script: exit status {job.returncode}\n{output}")
    expect("stopped (exit status 143): the job is requeued" in output, f"not requeued:\n{output}")
    expect(not [name for name in os.listdir(disk) if name.startswith("7_")], "a file was made")


with tempfile.TemporaryDirectory() as directory:
    os.environ["KEST_HASHER_STATE_DIR"] = os.path.join(directory, "state")
    stop_reaches_the_run(directory)

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
