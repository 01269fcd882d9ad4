#!/bin/bash
# Runs the parts of a plan as a Slurm job array: array task N runs part N of
# the plan (kest-hasher reads SLURM_ARRAY_TASK_ID when --part-index has no
# value). Make the plan first, on a machine that sees the plan file's folder:
#
#   kest-hasher plan --id 123456789 --out /shared/farm.json \
#       node1:/mnt/d1:7450GiB node1:/mnt/d2:7450GiB node2:/mnt/d1:14900GiB node3:/mnt/d1:7450GiB
#
# This plan has three parts (node1, node2, node3), so --array=0-2. A task
# takes its part by index, wherever Slurm places it, so the part's
# directories must be there on that node: disks every node mounts, or nodes
# with the same empty disks at the same paths (name the parts by slot then,
# slot0:/mnt/d1:SIZE ...). When a part must run on one named machine, run
# `kest-hasher --plan FILE` there instead: its default part is its host name.
# Submit with:
#
#   sbatch slurm-plan-array.sh
#
# A task that is stopped (time limit, pre-emption, scancel) stops cleanly on
# SIGTERM and keeps what it has written; requeued or submitted again, each
# part resumes its files, and a part that is complete exits 0 at once.
#SBATCH --job-name=kest-farm
#SBATCH --array=0-2
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=16
#SBATCH --mem=8G
#SBATCH --time=7-00:00:00
#SBATCH --requeue
#SBATCH --output=kest-farm-%A-%a.log

set -euo pipefail

PLAN=/shared/farm.json

# Check the part first: a plan whose files overlap each other, or the
# account's files already on the disks, is refused here with exit status 1.
exec kest-hasher --plan "$PLAN" --part-index --cpu "${SLURM_CPUS_PER_TASK:-0}" --mem 6GiB
