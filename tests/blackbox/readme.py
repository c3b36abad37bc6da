"""The shell blocks of README.md, read out of the file and run as a user who pastes them would."""
import os
import re
import signal
import subprocess
import textwrap
import time

REPO = os.path.realpath(os.path.join(os.path.dirname(__file__), "../.."))
README = os.path.join(REPO, "README.md")


def block(name):
    """The code block between `<!-- NAME: begin -->` and `<!-- NAME: end -->` in README.md, as a
    reader copies it (an indented block, its indentation removed)."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    found = re.search(rf"^<!-- {re.escape(name)}: begin\b.*?-->\n(.*?)^<!-- {re.escape(name)}: "
                      r"end -->$", text, re.S | re.M)
    if not found:
        raise AssertionError(f"README.md has no block marked {name!r}")
    lines = found.group(1).strip("\n").split("\n")
    bad = [line for line in lines if line and not line.startswith("    ")]
    if bad:
        raise AssertionError(f"block {name!r} is not one indented code block: {bad[0]!r}")
    return textwrap.dedent("\n".join(lines)) + "\n"


def session_processes(sid):
    """The processes still alive in session `sid`."""
    alive = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the command: state, ppid, pgrp, session.
        if int(fields[3]) == sid and fields[0] != "Z":
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                alive.append((int(entry), f.read().replace(b"\0", b" ").decode(errors="replace")))
    return alive


def run_pasted(script, env, timeout):
    """Runs `script` in one bash from the repository's root, in a session of its own; returns
    (status, stdout, stderr, what was still running once bash had ended and a few seconds
    passed). Whatever is left is killed."""
    # The blocks wait on the gateway's info lines.
    full_env = {key: value for key, value in os.environ.items() if key != "LOG_LEVEL"}
    proc = subprocess.Popen(["bash", "-c", script], cwd=REPO, env={**full_env, **env},
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        raise AssertionError(f"the block did not end within {timeout} s; "
                             f"stdout={out.decode(errors='replace')!r} "
                             f"stderr={err.decode(errors='replace')!r}")
    # A process of the block that is ending may take a moment to go.
    deadline = time.monotonic() + 5
    left = session_processes(proc.pid)
    while left and time.monotonic() < deadline:
        time.sleep(0.05)
        left = session_processes(proc.pid)
    for pid, _ in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return proc.returncode, out.decode(errors="replace"), err.decode(errors="replace"), left
