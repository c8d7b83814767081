"""The oracle of the random schedules: each call's outcome judged against
what the controllers at the far end recorded (every request they received,
every piece of reply they handed to the line, with CLOCK_MONOTONIC times).

The rules, per call:

- a success means that call's own controller acknowledged that call's
  request: a write's True needs an acknowledgement byte among the reply
  pieces of an exchange of its own packet, handed to the line before the
  call ended;
- a read returns the value its controller sent for that request: the reply
  of its own exchange, delivered whole before the call ended;
- a failure's kind matches the line: "timeout after N" only with N copies
  of the packet on the line and no acknowledgement handed over within one
  time-out of the call's start; "Operation timed out" only when the reply
  did not come whole (dropped, cut short, late, a wrong byte, nobody
  there); "crc mismatch during reading" only when the reply came damaged;
  KeyboardInterrupt only after a Ctrl-C;
- no call outlives attempts x (time-out + wire time) + the late-reply wait
  (2 x time-out + wire time) + 0.1 s;
- every request on the line is some call's, byte for byte, and nothing else
  is on it (a forked child's call sends nothing);
- no request of a call reaches the line well after a Ctrl-C or a cancel
  ended it, and a cancel right at the end of attempt K leaves K copies;
- a call refused as busy (C++, two threads) sends nothing;
- every Ctrl-C raises KeyboardInterrupt, within a second;
- a forked child's call fails at once with the parent-process text.

A call whose odd outcome coincides with a reply beyond the guarantee (a late
reply beginning past twice the time-out, a copy of a reply long after the
first), or follows one within three time-outs, is counted as outside the
bound, not as a broken rule.
"""
import collections

from methods import BY_NAME, SPEED_METHODS, EncoderTracker
from torquill_python import Motor
from torquill_sim.protocol import crc16

# Scheduling on a loaded machine: two runners on two busy cores overshoot by
# under 20 ms. More would hide a wait of many time-outs too many (25 at 0.5 s).
MARGIN_S = 0.1
LINGER_S = 0.05  # how long after its end a failed attempt's request may still be parsed
AFTER_CTRL_C_S = 0.05  # a request reaching the simulator later than this after a Ctrl-C was sent after it
CTRL_C_S = 1.0
AFTER_CANCEL_S = 0.02  # the simulator reads a request within this of its going out
PARENT_TEXT = "this port was opened by the parent process: a forked child cannot use it"
TIMED_OUT = "Operation timed out"
CRC_MISMATCH = "crc mismatch during reading"


class Verdict:
    def __init__(self):
        self.violations = []
        self.outside = 0
        self.calls = 0
        self.outcomes = collections.Counter()
        self.latencies = []
        self.children = 0
        self.details = []


class Totals:
    def __init__(self):
        self.schedules = self.calls = self.outside = self.children = 0
        self.violations = []  # (seed, text)
        self.outcomes = collections.Counter()
        self.shapes = collections.Counter()
        self.latencies = []
        self.growth = None

    def add(self, seed, shape, verdict):
        self.schedules += 1
        self.shapes[shape] += 1
        self.calls += verdict.calls
        self.outside += verdict.outside
        self.children += verdict.children
        self.outcomes.update(verdict.outcomes)
        self.latencies += verdict.latencies
        self.violations += [(seed, v) for v in verdict.violations]

    def summary(self):
        return {"schedules": self.schedules, "calls": self.calls, "violations": len(self.violations),
                "failing seeds": sorted({seed for seed, _ in self.violations}),
                "first violations": ["seed %d: %s" % v for v in self.violations[:20]],
                "outside the bound": self.outside, "children": self.children,
                "outcomes": dict(self.outcomes), "shapes": dict(self.shapes),
                "ctrl-c latencies": self.latencies, "growth": self.growth}


def wire_s(size, baud):
    return size * 10 / baud


def motor_args(args):
    return {k: (Motor.M1 if v == 1 else Motor.M2) if k == "motor" else v for k, v in args.items()}


class Line:
    """The far end's record, as requests with their reply pieces."""

    def __init__(self, record):
        self.requests = []  # dicts: time, address, raw, exchange (None: nobody answered)
        for exchange in record["exchanges"]:
            self.requests.append({"time": exchange["time"], "raw": bytes.fromhex(exchange["request"]),
                                  "exchange": exchange, "owner": None})
        for ignored in record["ignored"]["requests"]:
            self.requests.append({"time": ignored["time"], "raw": bytes.fromhex(ignored["request"]),
                                  "exchange": None, "owner": None})
        self.requests.sort(key=lambda r: r["time"])
        self.dropped = record["ignored"]["dropped"]
        self.pending = record["ignored"]["pending"]
        # Replies beyond the guarantee, as (from, to) spans of the line.
        self.beyond = []
        for exchange in record["exchanges"]:
            fault = exchange["fault"] or {}
            if fault.get("kind") in ("late", "duplicate") and exchange["delivered"]:
                if fault["kind"] == "late" and fault["delay"] <= 2.0 * record["timeout_s"]:
                    continue
                if fault["kind"] == "duplicate" and fault.get("delay", 0) == 0:
                    continue
                self.beyond.append(exchange["delivered"][-1][0])


def pieces(exchange, until):
    return [(t, bytes.fromhex(data)) for t, data in exchange["delivered"] if t <= until]


def judge(schedule, records, interrupts, children, record):
    verdict = Verdict()
    timeout = schedule["timeout_ms"] / 1000
    baud = schedule["baud"]
    record = dict(record, timeout_s=timeout)
    line = Line(record)
    encoders = EncoderTracker()
    by_thread = collections.defaultdict(list)
    for r in records:
        by_thread[r["call"]["thread"]].append(r)
    longest = max((bound(r["call"], schedule, timeout, baud) for r in records), default=0)
    threads = len(by_thread)
    misframed = 0
    # Each call claims the requests of its packet seen on the line from its
    # start until a little after its end (never past its thread's next call).
    for calls in by_thread.values():
        for r, following in zip(calls, calls[1:] + [None]):
            call = r["call"]
            method = BY_NAME[call["method"]]
            packet = method.request(call["address"], motor_args(call["args"]))
            until = r["end"] + LINGER_S
            if following is not None:
                until = min(until, following["start"])
            r["mine"] = []
            for request in line.requests:
                if request["owner"] is None and r["start"] <= request["time"] <= until:
                    raw = request["raw"]
                    if raw == packet or (packet.startswith(raw) and crc16(raw) == 0 and not method.is_read):
                        misframed += raw != packet
                        request["owner"] = r
                        r["mine"].append(request)
    # A request the simulator read late (its process was held up) goes to the
    # latest call of that packet begun before it.
    packets = [(r, BY_NAME[r["call"]["method"]].request(r["call"]["address"], motor_args(r["call"]["args"])))
               for r in records]
    for request in line.requests:
        if request["owner"] is None:
            earlier = [r for r, packet in packets if packet == request["raw"] and r["start"] <= request["time"]]
            if earlier:
                owner = max(earlier, key=lambda r: r["start"])
                request["owner"] = owner
                owner["mine"].append(request)
    for request in line.requests:
        if request["owner"] is None:
            verdict.violations.append("a request no call made at %.6f: %s" % (request["time"], request["raw"].hex(" ")))
    if line.dropped and not misframed:
        verdict.violations.append("%d bytes on the line that are no request" % line.dropped)
    # Calls in the order they ran, so the encoder reads see their wraps in turn.
    for r in sorted(records, key=lambda r: r["start"]):
        verdict.calls += 1
        problem = judge_call(r, schedule, timeout, baud, encoders, verdict)
        span = bound(r["call"], schedule, timeout, baud) + (longest if threads > 1 else 0)
        if r["outcome"] != "interrupted" and r["end"] - r["start"] > span:
            problem = problem or "took %.3f s, over its bound of %.3f s" % (r["end"] - r["start"], span)
        if problem:
            call = r["call"]
            text = "%s(%s, address=%d) -> %s: %s [faults %s; line %s]" % (
                call["method"], call["args"], call["address"], describe(r), problem,
                [q["exchange"]["fault"] if q["exchange"] else "nobody answered" for q in r["mine"]],
                [(round(q["time"] - r["start"], 4), [(round(t - r["start"], 4), d.hex(" ")) for t, d in
                                                     pieces(q["exchange"], r["end"] + 1)] if q["exchange"] else None)
                 for q in r["mine"]])
            # A reply beyond the bound fools the call it lands in, and that
            # call's own late reply (inside the bound, but now unguarded) the
            # next one: both are outside.
            if any(r["start"] - 3 * timeout <= t <= r["end"] + LINGER_S for t in line.beyond):
                verdict.outside += 1
                verdict.details.append("outside the bound: " + text)
            else:
                verdict.violations.append(text)
        verdict.details.append("%.4f +%.4f %s(%s, address=%d) -> %s" % (
            r["start"], r["end"] - r["start"], r["call"]["method"], r["call"]["args"], r["call"]["address"],
            describe(r)))
    for interrupt in interrupts:
        if interrupt["raised"] is None or interrupt["raised"] - interrupt["sent"] > CTRL_C_S:
            verdict.violations.append("a Ctrl-C sent at %.6f was lost" % interrupt["sent"])
        else:
            verdict.latencies.append(max(0.0, interrupt["raised"] - interrupt["sent"]))
    for child in children:
        verdict.children += 1
        allowed = {PARENT_TEXT, "Already borrowed"} if child["during"] else {PARENT_TEXT}
        if not child["exited"] or child.get("outcome") not in allowed or child.get("took", 1) > 0.5:
            verdict.violations.append("a forked child%s: %r" % (" (forked mid-call)" if child["during"] else "", child))
    return verdict


def describe(r):
    if r["outcome"] == "value":
        return repr(r["value"])
    if r["outcome"] == "error":
        return repr(r["error"])
    if r["outcome"] == "busy":
        return "busy"
    return "cancelled" if "cancel" in r else "KeyboardInterrupt"


def bound(call, schedule, timeout, baud):
    method = BY_NAME[call["method"]]
    attempts = 1 if method.is_read else schedule["retries"]
    request = len(method.request(call["address"], motor_args(call["args"])))
    reply = sum(method.reply_sizes) + 2 if method.is_read else 1
    exchange = timeout + wire_s(request + reply, baud)
    return attempts * exchange + 2 * timeout + wire_s(request + reply, baud) + MARGIN_S


def judge_call(r, schedule, timeout, baud, encoders, verdict):
    """What is wrong with the call's outcome, or None."""
    call = r["call"]
    method = BY_NAME[call["method"]]
    args = motor_args(call["args"])
    mine = r["mine"]
    answered = [q["exchange"] for q in mine if q["exchange"] is not None]
    end = r["end"]
    outcome = describe(r)
    after = call.get("cancel_after")
    if isinstance(after, (list, tuple)) and "cancel" in r and len(mine) > after[1]:
        return "%d copies of the request on the line after a cancel at the end of attempt %d" % (len(mine), after[1])
    if r["outcome"] == "busy":
        verdict.outcomes["busy"] += 1
        return "a refused call put %d requests on the line" % len(mine) if mine else None
    if r["outcome"] == "interrupted":
        verdict.outcomes[outcome] += 1
        if "cancel" in r:  # when cancel() had returned
            late = [q for q in mine if q["time"] > r["cancel"] + AFTER_CANCEL_S]
            return "a request reached the line %.4f s after cancel() returned" % (
                late[0]["time"] - r["cancel"]) if late else None
        if "sigint" not in r:
            return "interrupted, with no Ctrl-C or cancel"
        late = [q for q in mine if q["time"] > r["sigint"] + AFTER_CTRL_C_S]
        if late:
            return "a request reached the line %.3f s after the Ctrl-C" % (late[0]["time"] - r["sigint"])
        return None
    verdict.outcomes[outcome if r["outcome"] == "error" else ("True" if r["value"] is True else
                                                              "False" if r["value"] is False else "a value")] += 1
    if call["method"] in SPEED_METHODS and call["args"]["speed"] == -128:
        if schedule["client"]:  # the C++ library refuses it as an invalid argument
            return "speed -128 must send nothing and fail" if r["outcome"] != "error" or mine else None
        if r["outcome"] != "value" or r["value"] is not False or mine:
            return "speed -128 must send nothing and give False"
        return None
    if len(mine) > (1 if method.is_read else schedule["retries"]):
        return "%d copies of the request on the line" % len(mine)
    if method.is_read:
        return judge_read(r, method, args, answered, end, timeout, encoders)
    return judge_write(r, schedule, mine, answered, end, timeout)


def judge_write(r, schedule, mine, answered, end, timeout):
    acknowledged = [(t, data) for e in answered for t, data in pieces(e, end) if 0xFF in data]
    prompt = [t for e in answered if e["fault"] is None or e["fault"]["kind"] in ("duplicate", "stray")
              for t, data in pieces(e, end)[:1] if data[:1] == b"\xff" and t < r["start"] + timeout]
    if r["outcome"] == "value":
        if r["value"] is not True:
            return "a write gave %r" % r["value"]
        if not acknowledged:
            return "True without an acknowledgement of its own request"
        return None
    exhausted = "timeout after %d" % schedule["retries"]
    if r["error"] != exhausted:
        return "an error no fault on the line calls for"
    if len(mine) != schedule["retries"]:
        return "%s with %d copies of the request on the line" % (exhausted, len(mine))
    if prompt:
        return "%s though its acknowledgement came within one time-out" % exhausted
    return None


def judge_read(r, method, args, answered, end, timeout, encoders):
    need = sum(method.reply_sizes) + 2
    exchange = answered[0] if answered else None
    delivered = b"".join(data for _, data in pieces(exchange, end)) if exchange else b""
    reply = bytes.fromhex(exchange["reply"]) if exchange else b""
    intact = bool(exchange) and delivered[:need] == reply
    if r["outcome"] == "value":
        if not intact:
            return "a value without its own reply delivered whole"
        words, offset = [], 0
        for size in method.reply_sizes:
            words.append(int.from_bytes(reply[offset:offset + size], "big"))
            offset += size
        if method.name == "read_encoder":
            expected = encoders.read(r["call"]["address"], args["motor"], words)
        else:
            expected = method.result(args, words)
        if r["value"] != expected:
            return "the value is not its controller's: %r expected" % (expected,)
        return None
    whole_at = None
    if exchange and intact:
        got = b""
        for t, data in pieces(exchange, end):
            got += data
            if len(got) >= need:
                whole_at = t
                break
    if whole_at is not None and (exchange["fault"] is None or exchange["fault"]["kind"] in ("duplicate", "stray")) \
            and whole_at < r["start"] + timeout:
        return "failed though its reply came whole within one time-out"
    if r["error"] == TIMED_OUT:
        if exchange and len(delivered) >= need and not intact and (exchange["fault"] or {}).get("kind") != "late":
            return "a time-out though a whole (damaged) reply came"
        return None
    if r["error"] == CRC_MISMATCH:
        if not exchange or intact or len(delivered) < need:
            return "a CRC mismatch though no damaged reply came whole"
        return None
    return "an error no fault on the line calls for"
