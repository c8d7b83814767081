import random

import pytest

from torquill_sim.faults import LINE_FAULTS, RANDOM_FAULTS, FaultPlan, apply

ACK = b"\xff"
REPLY = bytes.fromhex("00 00 01 F4 00 D2 08")


@pytest.mark.parametrize("fault, reply, pieces, hangup", [
    (None, REPLY, [(0.0, REPLY)], False),
    ({"kind": "drop"}, ACK, [], False),
    ({"kind": "hangup"}, REPLY, [], True),
    ({"kind": "wrong_ack"}, ACK, [(0.0, b"\x00")], False),
    ({"kind": "wrong_ack", "byte": 0x7F}, ACK, [(0.0, b"\x7f")], False),
    ({"kind": "corrupt"}, ACK, [(0.0, b"\x00")], False),
    ({"kind": "corrupt", "mask": 0x01}, REPLY, [(0.0, REPLY[:-1] + b"\x09")], False),
    ({"kind": "corrupt", "mask": 0x80, "position": -2}, REPLY, [(0.0, REPLY[:-2] + b"\x52\x08")], False),
    ({"kind": "corrupt", "mask": 0x10, "position": 9}, REPLY, [(0.0, REPLY[:2] + b"\x11" + REPLY[3:])], False),
    ({"kind": "duplicate", "delay": 0.3}, ACK, [(0.0, ACK), (0.3, ACK)], False),
    ({"kind": "duplicate"}, ACK, [(0.0, ACK + ACK)], False),
    ({"kind": "short"}, REPLY, [(0.0, REPLY[:6])], False),
    ({"kind": "short", "count": 3}, REPLY, [(0.0, REPLY[:3])], False),
    ({"kind": "late", "delay": 0.5}, ACK, [(0.5, ACK)], False),
    ({"kind": "stray", "data": "12 34"}, ACK, [(0.0, ACK + b"\x12\x34")], False),
])
def test_fault_deliveries(fault, reply, pieces, hangup):
    delivery = apply(fault, reply, random.Random(0))
    assert (delivery.pieces, delivery.hangup) == (pieces, hangup)


def test_noise_comes_before_the_reply():
    delivery = apply({"kind": "noise", "count": 4}, ACK, random.Random(1))
    assert len(delivery.data) == 5 and delivery.data.endswith(ACK)


def test_queue_comes_first_then_seeded_random_faults_repeat():
    def run(seed):
        plan = FaultPlan()
        plan.queue(["drop", None, {"kind": "late", "delay": 1}])
        plan.randomly(0.5, seed=seed, kinds=["drop", "corrupt"])
        return [plan.next() for _ in range(40)]

    first = run(3)
    assert first[:3] == [{"kind": "drop"}, None, {"kind": "late", "delay": 1}]
    assert first == run(3)
    kinds = {f["kind"] for f in first[3:] if f}
    assert kinds == {"drop", "corrupt"} and None in first[3:]


def test_unknown_fault_kind_is_refused():
    with pytest.raises(ValueError):
        FaultPlan().queue(["melt"])


def test_random_faults_keep_the_line_unless_hangup_is_named_alone():
    plan = FaultPlan()
    plan.randomly(1.0, seed=5)
    assert {plan.next()["kind"] for _ in range(400)} == set(RANDOM_FAULTS)
    assert "hangup" not in LINE_FAULTS and set(RANDOM_FAULTS) < set(LINE_FAULTS)
    with pytest.raises(ValueError, match="hangup ends the line"):
        plan.randomly(0.5, kinds=["drop", "hangup"])
    plan.randomly(1.0, kinds=["hangup"])
    assert plan.next() == {"kind": "hangup"}
