"""Snippets of Python run over a bundle, each in a process of its own, for
the tests whose case may crash, hang or take memory without bound.

A fresh interpreter per case pays its start and the import of the data
modules (numpy, pandas, bcolz) every time. Here one long-lived child
interpreter, the zygote, imports them once; it is single-threaded and only
ever forks: one grandchild per case, which applies the case's limits and
user, runs the snippet, writes its result to a pipe and leaves with
os._exit. The zygote reports how the grandchild ended (its exit code or the
signal that killed it, or that it outlived its timeout and was killed) and
its result back to the test. A crash or a hang of a case never reaches the
zygote or another case; a zygote that died is started again for the next
case.

The test process only talks to the zygote over pipes: it never forks but to
start the zygote's interpreter (as subprocess always did).

Run as a script, this file is the zygote."""
import json
import os
import select
import subprocess
import sys
import tempfile
import textwrap
import time
from dataclasses import dataclass

GiB = 1 << 30

# What the zygote imports before its first fork, so that no case pays it.
PRELOAD = ["datetime", "ctypes", "resource", "bcolz", "korvat.data.feed_hub", "korvat.data.candle_vault",
           "korvat.data.converter", "korvat.data.rate_vault"]

# numpy's OpenBLAS starts a pool of threads when it loads; a process that
# holds threads must not fork, so the zygote keeps it to the calling thread.
# (Nothing the cases run does linear algebra.)
ZYGOTE_ENV = {"OPENBLAS_NUM_THREADS": "1"}

OUTPUT_TAIL = 4000


@dataclass
class Outcome:
    """How a case ended.

    kind, text, answer: the name of the exception the snippet raised and
    its text with its notes, or None, "" and the value of `answer` (its JSON
    value, or its repr where it has none) when it raised none.
    ended: None when the grandchild wrote its result and exited cleanly;
    else what happened instead ("killed by SIGSEGV", "exited with 1",
    "still ran after 30 s and was killed", "the zygote died ...").
    output: the tail of what the case printed to stdout and stderr."""
    kind: str | None = None
    text: str = ""
    answer: object = None
    ended: str | None = None
    output: str = ""

    @property
    def crashed(self):
        return self.ended is not None and self.ended.startswith("killed by")


class Zygote:
    """The test side: starts the zygote when first asked, sends it cases."""

    def __init__(self, preload=PRELOAD):
        self.preload = list(preload)
        self.process = None
        self.log = None
        self.base = None        # the zygote's address space, in bytes

    def start(self):
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [sys.executable, "-P", os.path.abspath(__file__), *self.preload], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=self.log, env=dict(os.environ, **ZYGOTE_ENV))
        hello = self._reply(120)
        if hello is None or "ready" not in hello:
            log = self._log_tail()
            self.process.kill()
            self.close()
            raise RuntimeError(f"the zygote did not start:\n{log}")
        self.base = hello["vm"]

    def close(self):
        if self.process is not None:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process.stdout.close()
            self.process = None
        if self.log is not None:
            self.log.close()
            self.log = None

    def run(self, root, code, memory=2 * GiB, user=-1, timeout=30):
        """The Outcome of `code` run over the bundle at `root` in a process
        of its own, with B the bundle's path and FeedHub and datetime at
        hand.

        memory: the address space the case may take beyond the zygote's own
        (0: no limit). A forked grandchild starts with the zygote's mappings
        (the interpreter and its imported modules, about 160 MB); the limit
        set is what it holds right after the fork plus `memory`, so that a
        case has the same room whatever the imports cost on this machine.
        user: a uid (and gid) to run the case as, or -1.
        timeout: seconds after which the case is killed and reported."""
        if self.process is None or self.process.poll() is not None:
            self.close()
            self.start()
        request = {"root": os.fspath(root), "code": textwrap.dedent(code), "memory": memory, "user": user,
                   "timeout": timeout}
        try:
            self.process.stdin.write(json.dumps(request).encode() + b"\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            reply = None
        else:
            # the zygote kills the case at its timeout: a longer wait means
            # the zygote itself is stuck
            reply = self._reply(timeout + 60)
        if reply is None:
            log = self._log_tail()
            self.process.kill()
            self.close()
            return Outcome(ended=f"was lost: the zygote died or hung (the next case starts another):\n{log}")
        result = reply["result"] or {}
        return Outcome(result.get("type"), result.get("text", ""), result.get("answer"), reply["ended"],
                       reply["output"])

    def in_a_child(self, root, code, memory=2 * GiB, user=-1, timeout=30):
        """(kind, text, answer) of `code` run as by run(); the test fails
        when the case crashed, hung or did not end cleanly."""
        import pytest

        out = self.run(root, code, memory=memory, user=user, timeout=timeout)
        if out.ended is not None:
            pytest.fail(f"the child {out.ended}:\n{out.output}")
        return out.kind, out.text, out.answer

    def _reply(self, timeout):
        """The zygote's next line, read as JSON; None when it ended or did
        not answer in `timeout` seconds."""
        pipe = self.process.stdout
        ready, _, _ = select.select([pipe], [], [], timeout)
        if not ready:
            return None
        line = pipe.readline()
        return json.loads(line) if line else None

    def _log_tail(self):
        if self.log is None:
            return ""
        self.log.seek(0)
        return self.log.read().decode(errors="replace")[-OUTPUT_TAIL:]


# ------------------------------------------------------------ the zygote


def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize in /proc/self/status")


def threads():
    return len(os.listdir("/proc/self/task"))


def serve(preload):
    import importlib

    for name in preload:
        importlib.import_module(name)
    # the requests and replies keep their own descriptors; what the zygote
    # itself would print goes to its log
    requests = os.fdopen(os.dup(0), "rb")
    replies = os.fdopen(os.dup(1), "wb")
    null = os.open(os.devnull, os.O_RDWR)
    os.dup2(null, 0)
    os.dup2(2, 1)
    os.close(null)

    def reply(value):
        replies.write(json.dumps(value).encode() + b"\n")
        replies.flush()

    reply({"ready": True, "pid": os.getpid(), "vm": address_space()})
    for line in requests:
        reply(one_case(json.loads(line), [requests.fileno(), replies.fileno()]))


def one_case(case, keep_away):
    count = threads()
    if count != 1:
        return {"ended": f"was not run: the zygote holds {count} threads and must not fork", "result": None,
                "output": ""}
    output = tempfile.TemporaryFile()
    read, write = os.pipe()
    zygote = os.getpid()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read)
            for fd in keep_away:
                os.close(fd)
            os.dup2(output.fileno(), 1)
            os.dup2(output.fileno(), 2)
            grandchild(case, write, zygote)
        finally:
            os._exit(70)        # grandchild() leaves by os._exit itself
    os.close(write)
    ended, data = watch(pid, read, case["timeout"])
    os.close(read)
    output.seek(0, os.SEEK_END)
    output.seek(max(0, output.tell() - OUTPUT_TAIL))
    text = output.read().decode(errors="replace")
    output.close()
    try:
        result = json.loads(data) if data else None
    except ValueError:
        result = None
    if ended is None and result is None:
        ended = "exited cleanly without a result"
    return {"ended": ended, "result": result, "output": text}


def watch(pid, read, timeout):
    """(how the grandchild `pid` ended, None when cleanly; what it wrote to
    `read`), killing it when it runs past `timeout` seconds."""
    import signal

    process = os.pidfd_open(pid)
    deadline = time.monotonic() + timeout
    chunks, pipe_open, exited, late = [], True, False, False
    try:
        while not exited:
            left = deadline - time.monotonic()
            if left <= 0:
                late = True
                break
            ready, _, _ = select.select([process] + ([read] if pipe_open else []), [], [], left)
            if read in ready:
                chunk = os.read(read, 1 << 16)
                chunks.append(chunk)
                pipe_open = bool(chunk)
            exited = process in ready
        if late:
            os.kill(pid, signal.SIGKILL)
        elif pipe_open:
            # it exited: what it wrote waits in the pipe
            os.set_blocking(read, False)
            while chunk := read_some(read):
                chunks.append(chunk)
        _, status = os.waitpid(pid, 0)
    finally:
        os.close(process)
    if late:
        return f"still ran after {timeout} s and was killed", None
    if os.WIFSIGNALED(status):
        number = os.WTERMSIG(status)
        return f"killed by {signal.Signals(number).name}", None
    code = os.WEXITSTATUS(status)
    return (None if code == 0 else f"exited with {code}"), b"".join(chunks)


def read_some(fd):
    try:
        return os.read(fd, 1 << 16)
    except BlockingIOError:
        return b""


def grandchild(case, write, zygote):
    import ctypes
    import datetime
    import resource
    import signal
    import traceback

    # killed with the zygote, never left running on its own
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)     # PR_SET_PDEATHSIG
    if os.getppid() != zygote:
        os._exit(71)
    code = 0
    try:
        memory, user = case["memory"], case["user"]
        if memory:
            limit = address_space() + memory
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        if user >= 0:
            os.setgroups([])
            os.setgid(user)
            os.setuid(user)
        from korvat.data.feed_hub import FeedHub

        namespace = {"__name__": "__main__", "B": case["root"], "FeedHub": FeedHub, "datetime": datetime}
        try:
            exec(compile(case["code"], "<case>", "exec"), namespace)
        except Exception as e:
            out = {"type": type(e).__name__, "text": "\n".join([str(e)] + getattr(e, "__notes__", []))}
        else:
            out = {"type": None, "text": "", "answer": namespace.get("answer")}
        data = json.dumps(out, default=repr).encode()
        with os.fdopen(write, "wb") as pipe:
            pipe.write(data)
    except BaseException:
        traceback.print_exc()
        code = 1
    finally:
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(code)


if __name__ == "__main__":
    serve(sys.argv[1:])
