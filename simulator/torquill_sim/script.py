"""Scripted mode: the line answers from a list of prepared steps.

Each step is a dict:

* ``stray``: hex bytes sent as soon as the step becomes current, before its
  request arrives (default none);
* ``expect``: the request, as a byte count or as hex bytes; with hex bytes a
  different request is recorded as a mismatch (the reply goes out anyway);
* ``reply``: pieces sent in order once the request is in: hex strings are
  bytes, numbers are pauses in seconds, "hangup" hangs up the line.  An empty
  list is a silent controller, a leading number a late answer.

Steps run in order; a step becomes current when the previous one has sent
its last piece.  Bytes that arrive early count towards the next step's
request; bytes that arrive when no step is left are only recorded.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Protocol, Union

HANGUP = "hangup"


class Output(Protocol):
    """Where a script's bytes and timed calls go."""

    def send_at(self, when: float, data: bytes) -> None: ...
    def hangup_at(self, when: float) -> None: ...
    def call_at(self, when: float, function: Callable[[float], None]) -> None: ...


def _hex(data: Union[bytes, bytearray]) -> str:
    return bytes(data).hex(" ")


class Step:
    def __init__(self, fields: Mapping[str, Any]) -> None:
        self.stray = bytes.fromhex(fields.get("stray", ""))
        expect = fields.get("expect", 0)
        if isinstance(expect, str):
            self.expected: Optional[bytes] = bytes.fromhex(expect)
            self.count = len(self.expected)
        else:
            self.expected = None
            self.count = int(expect)
        self.reply: List[Union[bytes, float, str]] = []  # data, pause or HANGUP
        for piece in fields.get("reply", []):
            if piece == HANGUP:
                self.reply.append(HANGUP)
            elif isinstance(piece, (int, float)):
                self.reply.append(float(piece))
            else:
                self.reply.append(bytes.fromhex(piece))


class Script:
    """Runs the steps against the line through ``output``, an object with
    ``send_at(when, data)``, ``hangup_at(when)`` and ``call_at(when, fn)``."""

    def __init__(self, steps: Iterable[Mapping[str, Any]], output: Output) -> None:
        self.steps = [Step(s) for s in steps]
        self.output = output
        self.results: List[Dict[str, Any]] = []
        self._index = 0
        self._awaiting = False
        self._buffer = bytearray()

    def start(self, now: float) -> None:
        self._enter(now)

    def receive(self, data: bytes, now: float) -> None:
        if self._index >= len(self.steps):
            return
        self._buffer += data
        self._try_take(now)

    def status(self) -> Dict[str, Any]:
        return {
            "current": self._index,
            "total": len(self.steps),
            "done": self._index >= len(self.steps),
            "steps": list(self.results),
            "mismatches": [r for r in self.results if not r["match"]],
        }

    def _enter(self, now: float) -> None:
        if self._index >= len(self.steps):
            self._buffer.clear()
            return
        step = self.steps[self._index]
        if step.stray:
            self.output.send_at(now, step.stray)
        self._awaiting = True
        self._try_take(now)

    def _try_take(self, now: float) -> None:
        step = self.steps[self._index] if self._index < len(self.steps) else None
        if step is None or not self._awaiting or len(self._buffer) < step.count:
            return
        request = bytes(self._buffer[:step.count])
        del self._buffer[:step.count]
        self._awaiting = False
        self.results.append({
            "index": self._index,
            "time": now,
            "request": _hex(request),
            "expected": None if step.expected is None else _hex(step.expected),
            "match": step.expected is None or step.expected == request,
        })
        when = now
        for piece in step.reply:
            if isinstance(piece, float):
                when += piece
            elif isinstance(piece, str):  # HANGUP
                self.output.hangup_at(when)
            else:
                self.output.send_at(when, piece)
        self.output.call_at(when, self._next)

    def _next(self, now: float) -> None:
        self._index += 1
        self._enter(now)
