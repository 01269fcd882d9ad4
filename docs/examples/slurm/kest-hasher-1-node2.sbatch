#!/bin/bash
# Part "node2" (index 1 of 3 parts) of the plan /shared/farm.json,
# identity d09bf32c63ad14be: it runs on node2 only.
# Written by `kest-hasher plan --emit slurm`. Submit it with (kest-hasher's
# options after it, e.g. --mem 6GiB)
#
#   sbatch kest-hasher-1-node2.sbatch [OPTION...]
#
# Slurm signals the script 300 s before the job's time ends; kest-hasher then
# stops cleanly (exit status 130 or 143), which is no failure: the job is
# requeued, on node2 again, and resumes the part's files. Stop it for good
# with scancel. The log is appended to across requeues and submissions.
#SBATCH --job-name=kest-hasher-1
#SBATCH --nodelist=node2
#SBATCH --ntasks=1
#SBATCH --requeue
#SBATCH --signal=B:INT@300
#SBATCH --open-mode=append
#SBATCH --output=kest-hasher-1-node2.log

PLAN='/shared/farm.json'
PART='node2'

set -uo pipefail

# In the background, so that this shell hears Slurm's signal. A background
# command ignores SIGINT, so the stop is passed on as SIGTERM, which
# kest-hasher takes the same way: it stops cleanly and keeps what it wrote.
kest-hasher --plan "$PLAN" --part "$PART" "$@" &
child=$!
signals=0
trap 'signals=$((signals + 1)); kill -TERM "$child" 2>/dev/null || true' INT TERM
while :; do
    seen=$signals
    status=0
    wait "$child" || status=$?
    # A signal ends `wait` early; the run's own status comes with the next one.
    [ "$seen" = "$signals" ] && break
done

case $status in
    130 | 143)
        echo "kest-hasher stopped (exit status $status): the job is requeued to resume on $PART"
        scontrol requeue "${SLURM_JOB_ID:-}" || true
        exit 0
        ;;
esac
exit "$status"
