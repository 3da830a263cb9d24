"""A child process in a session of its own: at its time limit, or once it has ended, every process
it forked (pool workers, grandchildren) is ended with it, so a case that hangs leaves nothing
behind."""
import os
import signal
import subprocess


def run_in_session(args, timeout, **kwargs):
    """Runs `args` with text output captured; returns (returncode, stdout, stderr). Raises
    subprocess.TimeoutExpired after `timeout` seconds, once the whole session is killed."""
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True, **kwargs)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)  # what the child left running
        except ProcessLookupError:
            pass
    return proc.returncode, out, err
