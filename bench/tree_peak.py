"""Runs a command and prints the peak resident memory of it and of every
process it starts, added: the kernel's own high-water mark of each process
(VmHWM), read every few milliseconds while the process lives, so a process
that grows only in its last milliseconds may be counted a little low. The
peaks of processes that never lived at once are added too, and pages shared
by two processes counted in each, so the sum is never below the most the
whole tree held at one moment.

Prints: the sum in KiB, the largest single peak in KiB, the processes seen.
Usage: tree_peak.py COMMAND [ARG ...]   (its output thrown away)
"""
import os
import subprocess
import sys
import time


def children(pid):
    found = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                found += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return found


def hwm(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


with open(os.devnull, "wb") as null:
    top = subprocess.Popen(sys.argv[1:], stdout=null, stderr=null)
peaks = {}
while top.poll() is None:
    stack = [top.pid]
    while stack:
        pid = stack.pop()
        kib = hwm(pid)
        if kib is not None:
            peaks[pid] = max(peaks.get(pid, 0), kib)
        stack += children(pid)
    time.sleep(0.002)
print(sum(peaks.values()), max(peaks.values(), default=0), len(peaks))
