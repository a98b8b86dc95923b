"""Job-status records: JSON and plain-text status bodies, display lines and durations."""

import dataclasses
import inspect
import json
import math
import os
import random

import pytest

import vantrel.core.rulestate as rs
from host_testing.fixtures import run_snippet
from vantrel.core.rulestate import (
    DrcJobStatus,
    format_duration_short,
    is_job_finished,
    parse_rulestate_response,
)

FIELDS = ["state", "display", "completed_rules", "total_rules", "percent", "elapsed_seconds", "eta_seconds",
          "active_rules", "message"]


def test_module_frame():
    assert rs.__doc__ == "Parse and format DRC job status from quorvex (JSON or plain text)."
    assert not hasattr(rs, "__all__")
    assert rs.FINISHED_STATES == frozenset({"SUCCEEDED", "FAILED", "TIMEOUT"})
    assert type(rs.FINISHED_STATES) is frozenset and type(rs.KNOWN_STATES) is frozenset
    assert rs.KNOWN_STATES == rs.FINISHED_STATES | {"UNKNOWN", "PENDING", "RUNNING"}
    assert parse_rulestate_response.__doc__ == "Parse JSON or plain-text status from ``GET /status``."
    assert is_job_finished.__doc__ == "Return whether the job has reached a terminal state."
    assert format_duration_short.__doc__ == "Render a compact duration with explicit units (e.g. ``1h2m3s``)."
    assert str(inspect.signature(parse_rulestate_response)) == "(body, content_type=None)"
    assert str(inspect.signature(rs._parse_json_status)) == "(payload, *, fallback_line)"


def test_record_is_a_frozen_dataclass():
    assert dataclasses.is_dataclass(DrcJobStatus)
    assert DrcJobStatus.__doc__ == "Normalized job status for polling and display."
    assert DrcJobStatus.__module__ == "vantrel.core.rulestate"
    assert [f.name for f in dataclasses.fields(DrcJobStatus)] == FIELDS
    assert DrcJobStatus.__annotations__["completed_rules"] == "int | None"
    record = DrcJobStatus("RUNNING", "shown")
    assert record == DrcJobStatus(state="RUNNING", display="shown", active_rules=())
    assert len({record, DrcJobStatus("RUNNING", "shown")}) == 1
    assert repr(record) == ("DrcJobStatus(state='RUNNING', display='shown', completed_rules=None, total_rules=None, "
                            "percent=None, elapsed_seconds=None, eta_seconds=None, active_rules=(), message=None)")
    with pytest.raises(dataclasses.FrozenInstanceError):
        record.state = "FAILED"
    with pytest.raises(dataclasses.FrozenInstanceError):
        del record.display
    # No conversion of what is given.
    assert DrcJobStatus(3, None).state == 3


@pytest.mark.parametrize("state, finished", [
    ("SUCCEEDED", True), ("FAILED", True), ("TIMEOUT", True),
    ("failed", False), ("NONE", False), ("UNKNOWN", False), ("RUNNING", False), ("", False),
])
def test_is_job_finished(state, finished):
    assert is_job_finished(DrcJobStatus(state, "x")) is finished


def test_is_job_finished_reads_state_only():
    class Job:
        state = "FAILED"
    assert is_job_finished(Job()) is True
    with pytest.raises(AttributeError):
        is_job_finished(object())


def j(**doc):
    return json.dumps(doc)


# body, content type, expected fields (the others at their defaults)
PARSE_CASES = [
    ("", None, {"state": "UNKNOWN", "display": "UNKNOWN"}),
    (" \n\t ", "application/json", {"state": "UNKNOWN", "display": "UNKNOWN"}),
    (j(state="running", completed_rules=3, total_rules=10), None,
     {"state": "RUNNING", "display": "RUNNING 30% | 3/10 rules", "completed_rules": 3, "total_rules": 10}),
    (j(state=None), None, {"state": "NONE", "display": "NONE"}),
    (j(), None, {"state": "UNKNOWN", "display": "UNKNOWN"}),
    (j(state="  "), None, {"state": "UNKNOWN", "display": "UNKNOWN"}),
    (j(state=3, display=7), None, {"state": "3", "display": "7"}),
    (j(state="queued"), None, {"state": "QUEUED", "display": "QUEUED"}),
    (j(state="SUCCEEDED", display="  ", line="done"), None, {"state": "SUCCEEDED", "display": "SUCCEEDED"}),
    (j(state="RUNNING", display="", line="step 2"), None, {"state": "RUNNING", "display": "step 2"}),
    (j(state="RUNNING", display=0, line=None), None, {"state": "RUNNING", "display": "RUNNING"}),
    (j(state="RUNNING", display=" my line ", completed_rules=1, total_rules=2), None,
     {"state": "RUNNING", "display": "my line", "completed_rules": 1, "total_rules": 2}),
    (j(completed_rules="12", total_rules="12.5", elapsed_seconds=12.9, eta_seconds=True), None,
     {"state": "UNKNOWN", "display": "UNKNOWN", "completed_rules": 12, "elapsed_seconds": 12, "eta_seconds": 1}),
    (j(completed_rules="", total_rules=" -1_000 ", percent="1e2", elapsed_seconds=[1]), None,
     {"state": "UNKNOWN", "display": "UNKNOWN", "total_rules": -1000, "percent": 100.0}),
    (j(active_rules="a, ,b,,c, a"), None, {"state": "UNKNOWN", "display": "UNKNOWN",
                                           "active_rules": ("a", "b", "c", "a")}),
    (j(active_rules=["x", "", 7, None, " y "]), None, {"state": "UNKNOWN", "display": "UNKNOWN",
                                                       "active_rules": ("x", "7", "None", "y")}),
    (j(active_rules={"a": 1}), None, {"state": "UNKNOWN", "display": "UNKNOWN"}),
    (j(message=" hi "), None, {"state": "UNKNOWN", "display": "UNKNOWN", "message": "hi"}),
    (j(message=""), None, {"state": "UNKNOWN", "display": "UNKNOWN", "message": ""}),
    (j(message=None, state="pending"), None, {"state": "PENDING", "display": "PENDING"}),
    ('{"state": "a", "state": "b", "extra": {"deep": [1, 2.5e3, null]}}', None, {"state": "B", "display": "B"}),
    ('{"st\\u0061te": "\\u00e9t\\u00e9", "message": "\\ud83d\\ude00 \\ud800"}', None,
     {"state": "\u00c9T\u00c9", "display": "\u00c9T\u00c9", "message": "\U0001F600 \ud800"}),
    ('["RUNNING"]', "application/json", {"state": "UNKNOWN", "display": '["RUNNING"]'}),
    ('["RUNNING"]', None, {"state": "UNKNOWN", "display": '["RUNNING"]'}),
    ('"RUNNING"', "application/json", {"state": "UNKNOWN", "display": '"RUNNING"'}),
    ('{"state": "running", "completed_rules": 3,', None,
     {"state": "UNKNOWN", "display": '{"state": "running", "completed_rules": 3,'}),
    ("RUNNING 12/40 rules", "application/problem+JSON; charset=utf-8",
     {"state": "RUNNING", "display": "RUNNING 12/40 rules"}),
    # Any content type that names no JSON leaves the choice to the text's first character.
    (j(state="queued"), "text/plain", {"state": "QUEUED", "display": "QUEUED"}),
    (j(state="queued"), "", {"state": "QUEUED", "display": "QUEUED"}),
    ("  SUCCEEDED  ", None, {"state": "SUCCEEDED", "display": "SUCCEEDED"}),
    ("FAILED\nsee log", "text/plain", {"state": "FAILED", "display": "FAILED\nsee log"}),
    ("running 12/40", None, {"state": "UNKNOWN", "display": "running 12/40"}),
    ("RUNNING: 12/40", None, {"state": "UNKNOWN", "display": "RUNNING: 12/40"}),
    ("Job RUNNING", None, {"state": "UNKNOWN", "display": "Job RUNNING"}),
    ("PENDING\u00a0queued", None, {"state": "PENDING", "display": "PENDING\u00a0queued"}),
]


@pytest.mark.parametrize("body, content_type, expected", PARSE_CASES)
def test_parse(body, content_type, expected):
    record = parse_rulestate_response(body, content_type)
    assert type(record) is DrcJobStatus
    assert record == DrcJobStatus(**expected)


def test_parse_counts_and_overflow():
    record = parse_rulestate_response('{"completed_rules": NaN, "percent": Infinity, "total_rules": 4}')
    assert record.completed_rules is None and record.percent == math.inf
    assert parse_rulestate_response('{"percent": NaN}').percent != parse_rulestate_response('{"percent": NaN}').percent
    with pytest.raises(OverflowError):
        parse_rulestate_response('{"completed_rules": Infinity}')
    with pytest.raises(OverflowError):
        parse_rulestate_response('{"percent": 1' + "0" * 400 + "}")
    # Beyond the interpreter's integer-text limit: json's own ValueError, not a record.
    with pytest.raises(ValueError, match="Exceeds the limit"):
        parse_rulestate_response('{"eta_seconds": 1' + "0" * 5000 + "}")


def test_parse_argument_types():
    with pytest.raises(TypeError, match=r"^Argument 'body' has incorrect type \(expected str, got NoneType\)$"):
        parse_rulestate_response(None)
    with pytest.raises(TypeError, match=r"Argument 'content_type' has incorrect type \(expected str, got bytes\)"):
        parse_rulestate_response("x", b"json")
    with pytest.raises(TypeError, match=r"Argument 'payload' has incorrect type \(expected dict, got list\)"):
        rs._parse_json_status([], fallback_line="x")
    with pytest.raises(TypeError, match="fallback_line"):
        rs._parse_json_status({})


@pytest.mark.parametrize("value, as_int, as_float", [
    (None, None, None), ("", None, None), (3.9, 3, 3.9), (-3.9, -3, -3.9), (True, 1, 1.0), (False, 0, 0.0),
    (" 1_2 ", 12, 12.0), ("12.5", None, 12.5), ("abc", None, None), ([1], None, None), ({}, None, None),
    (" inf ", None, math.inf), (10 ** 30, 10 ** 30, 1e30),
])
def test_optional_numbers(value, as_int, as_float):
    assert rs._optional_int(value) == as_int and type(rs._optional_int(value)) is type(as_int)
    assert rs._optional_float(value) == as_float and type(rs._optional_float(value)) is type(as_float)


def test_optional_numbers_let_other_errors_through():
    assert rs._optional_int(math.nan) is None
    with pytest.raises(OverflowError):
        rs._optional_int(math.inf)
    with pytest.raises(OverflowError):
        rs._optional_float(10 ** 400)


def line(state="RUNNING", completed_rules=None, total_rules=None, percent=None, elapsed_seconds=None,
         eta_seconds=None, active_rules=()):
    return rs._build_display_line(state=state, completed_rules=completed_rules, total_rules=total_rules,
                                  percent=percent, elapsed_seconds=elapsed_seconds, eta_seconds=eta_seconds,
                                  active_rules=active_rules)


@pytest.mark.parametrize("kwargs, expected", [
    (dict(completed_rules=3, total_rules=10, elapsed_seconds=65, eta_seconds=125, active_rules=("r1", "r2")),
     "RUNNING 30% | 3/10 rules | elapsed 1m5s | eta 2m5s | active r1, r2"),
    (dict(state="SUCCEEDED", completed_rules=10, total_rules=10, percent=100.0, elapsed_seconds=3725,
          eta_seconds=0), "SUCCEEDED 100% | 10/10 rules | elapsed 1h2m5s"),
    (dict(state="PENDING", completed_rules=0, total_rules=12), "PENDING 0% | 0/12 rules"),
    (dict(elapsed_seconds=40), "RUNNING"),
    (dict(completed_rules=3, eta_seconds=5), "RUNNING"),
    (dict(completed_rules=199, total_rules=200), "RUNNING 100% | 199/200 rules"),
    (dict(completed_rules=1, total_rules=200), "RUNNING 0% | 1/200 rules"),
    (dict(completed_rules=12, total_rules=10), "RUNNING 100% | 12/10 rules"),
    (dict(completed_rules=1, total_rules=2, percent=150.0), "RUNNING 150% | 1/2 rules"),
    (dict(completed_rules=1, total_rules=2, percent=-0.4), "RUNNING -0% | 1/2 rules"),
    (dict(completed_rules=1, total_rules=2, percent=math.nan), "RUNNING nan% | 1/2 rules"),
    (dict(completed_rules=0, total_rules=0), "RUNNING 100% | 0/0 rules"),
    (dict(completed_rules=-1, total_rules=4), "RUNNING -25% | -1/4 rules"),
    (dict(state="PENDING", completed_rules=3, total_rules=10, eta_seconds=5), "PENDING 30% | 3/10 rules"),
    (dict(completed_rules=10, total_rules=10, eta_seconds=5), "RUNNING 100% | 10/10 rules"),
    (dict(completed_rules=0, total_rules=10, eta_seconds=5), "RUNNING 0% | 0/10 rules"),
    (dict(completed_rules=3.7, total_rules=10, eta_seconds=5.9), "RUNNING 30% | 3/10 rules | eta 5s"),
    (dict(completed_rules=1, total_rules=3, active_rules=("only",)), "RUNNING 33% | 1/3 rules | active only"),
    (dict(state="\u00e9tat", completed_rules=10 ** 20, total_rules=10 ** 21), "\u00e9tat 10% | "
     "100000000000000000000/1000000000000000000000 rules"),
])
def test_display_line(kwargs, expected):
    assert line(**kwargs) == expected


def test_display_line_argument_errors():
    with pytest.raises(TypeError, match="active_rules"):
        line(active_rules=["a"])
    with pytest.raises(TypeError, match=r"Argument 'state' has incorrect type \(expected str, got NoneType\)"):
        line(state=None)
    with pytest.raises(TypeError, match="eta_seconds"):
        rs._build_display_line(state="RUNNING", completed_rules=1, total_rules=2, percent=None,
                               elapsed_seconds=None, active_rules=())
    with pytest.raises(TypeError):
        line(completed_rules=1, total_rules=2, active_rules=(3,))
    with pytest.raises(OverflowError):
        line(completed_rules=10 ** 400, total_rules=1)


@pytest.mark.parametrize("seconds, expected", [
    (None, "0s"), (-12.5, "0s"), (0, "0s"), (0.99, "0s"), (59.9, "59s"), (60, "1m0s"), (61, "1m1s"),
    (3600, "1h0m0s"), (3661, "1h1m1s"), (7322.5, "2h2m2s"), (360000, "100h0m0s"), (1e20, "27777777777777777h46m40s"),
    (-1e20, "0s"),
])
def test_format_duration_short(seconds, expected):
    assert format_duration_short(seconds) == expected
    assert format_duration_short(seconds=seconds) == expected


def test_format_duration_short_errors():
    with pytest.raises(ValueError, match="NaN"):
        format_duration_short(math.nan)
    with pytest.raises(OverflowError):
        format_duration_short(-math.inf)
    with pytest.raises(TypeError, match=r"Argument 'seconds' has incorrect type \(expected float, got str\)"):
        format_duration_short("5")


def test_functions_are_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(rs, "format_duration_short", lambda seconds: f"<{seconds}>")
    monkeypatch.setattr(rs, "_optional_int", lambda value: None if value is None else value * 2)
    record = parse_rulestate_response(j(state="RUNNING", completed_rules=1, total_rules=4, elapsed_seconds=3,
                                        eta_seconds=4))
    assert record.display == "RUNNING 25% | 2/8 rules | elapsed <6> | eta <8>"

    monkeypatch.setattr(rs, "KNOWN_STATES", frozenset({"QUEUED"}))
    assert parse_rulestate_response("QUEUED 3").state == "QUEUED"
    assert parse_rulestate_response("RUNNING 3").state == "UNKNOWN"
    monkeypatch.setattr(rs, "FINISHED_STATES", frozenset({"DONE"}))
    assert is_job_finished(DrcJobStatus("DONE", "")) and not is_job_finished(DrcJobStatus("FAILED", ""))

    made = []
    monkeypatch.setattr(rs, "DrcJobStatus", lambda **fields: made.append(fields) or "record")
    monkeypatch.setattr(rs, "_build_display_line", lambda **fields: "")
    assert parse_rulestate_response('{"state": "x"}') == "record"
    assert made[-1]["display"] == '{"state": "x"}' and list(made[-1]) == FIELDS
    assert parse_rulestate_response("  ") == "record" and made[-1] == {"state": "UNKNOWN", "display": "UNKNOWN"}

    monkeypatch.setattr(rs, "_looks_like_json", lambda text, content_type: False)
    monkeypatch.setattr(rs, "_parse_plain_status_line", lambda text: ("plain", text))
    assert parse_rulestate_response(' {"state": "x"} ') == ("plain", '{"state": "x"}')


def test_records_are_made_by_calling_the_class(monkeypatch):
    made = []
    original = DrcJobStatus.__init__

    def init(self, *args, **fields):
        made.append(list(fields))
        original(self, *args, **fields)

    monkeypatch.setattr(DrcJobStatus, "__init__", init)
    assert parse_rulestate_response('{"state": "running"}').state == "RUNNING"
    assert parse_rulestate_response("FAILED x").display == "FAILED x"
    assert parse_rulestate_response("").state == "UNKNOWN"
    assert made == [FIELDS, FIELDS[:2], FIELDS[:2]]


def test_the_json_decoder_is_looked_up_at_call_time(monkeypatch):
    read = []
    monkeypatch.setattr(json, "loads", lambda text: read.append(text) or {"state": "mine"})
    assert parse_rulestate_response(' {"state": "x"} ').state == "MINE" and read == ['{"state": "x"}']
    monkeypatch.undo()

    class Decoder:
        JSONDecodeError = KeyError

        @staticmethod
        def loads(text):
            raise KeyError(text)

    monkeypatch.setattr(rs, "json", Decoder)
    assert parse_rulestate_response('{"state": "x"}') == DrcJobStatus("UNKNOWN", '{"state": "x"}')


# ---- the standard library only -------------------------------------------------------------------

STDLIB_ONLY = """
import sys
before = set(sys.modules)
import vantrel.core.rulestate as rs
rs.parse_rulestate_response('{"state": "running", "completed_rules": 1, "total_rules": 2}', "application/json")
new = {name.split(".")[0] for name in set(sys.modules) - before}
print(sorted(new - set(sys.stdlib_module_names) - {"vantrel"}))
"""


def test_imports_only_the_standard_library():
    done = run_snippet(STDLIB_ONLY)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"


# 200,000 active rules, parsed with the address space limited to what the process holds plus
# `headroom` MiB: the decoder's MemoryError comes through, never a crash.
EXHAUSTED = """
import json, resource, sys
import vantrel.core.rulestate as rs
body = json.dumps({{"state": "RUNNING", "active_rules": [f"rule.{{k:06d}}.width.minimum.spacing.check" for k in range(200_000)]}})
with open("/proc/self/statm") as statm:
    held = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (held + {headroom} * 2**20, resource.RLIM_INFINITY))
try:
    rs.parse_rulestate_response(body)
except MemoryError:
    print("MemoryError")
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizers reserve address space")
@pytest.mark.parametrize("headroom", [1, 4, 12])
def test_memory_exhaustion_raises_memory_error(headroom):
    done = run_snippet(EXHAUSTED.format(headroom=headroom))
    assert (done.returncode, done.stdout.strip()) == (0, "MemoryError"), done.stderr[-2000:]


# ---- fuzz: every body as a plain-Python reading of the parser would answer ---------------------

PIECES = ['{', '}', '[', ']', ',', ':', '"', '\\', '\\u', 'd83d', 'de00', '00e9', ' ', '\n', '\t', '-', '0', '1',
          '9', '.', 'e', 'E', '+', 'true', 'false', 'null', 'NaN', 'Infinity', '"state"', '"completed_rules"',
          '"total_rules"', '"percent"', '"display"', '"line"', '"active_rules"', '"message"', '"RUNNING"',
          '\u00e9', '\u2028', '\x00', '\x1f', '\x0b', '\ufeff', '\ud800', '1e400', '-0', '18446744073709551616',
          '123456789012345678901234567890']

# Bodies at the edges of what JSON decoders agree on: big integers, signed zeros, lone
# surrogates, a byte-order mark, deep nesting, repeated keys.
AWKWARD = [
    ('{"completed_rules": 18446744073709551616, "total_rules": 18446744073709551617}', None),
    ('{"completed_rules": -9223372036854775809, "total_rules": 1, "percent": 1e400}', None),
    ('{"total_rules": -0, "completed_rules": 0, "percent": -0.0}', None),
    ('{"state": "\\ud800", "message": "\ud800"}', None),
    ('\ufeff{"state": "x"}', "application/json"),
    ('{"state":\x0b"x"}', None),
    ('{"a": ' * 1100 + "1" + "}" * 1100, None),
    ("[" * 1100 + "]" * 1100, "application/json"),
    ("[" * 1600 + "]" * 1600, "application/json"),
    ('{"state": "a", "state": null}', None),
]


def ref_duration(seconds):
    if seconds is None:
        return "0s"
    total = max(int(float(seconds)), 0)  # the parameter is declared float
    hours, rest = divmod(total, 3600)
    minutes, secs = divmod(rest, 60)
    return (f"{hours}h" if hours > 0 else "") + (f"{minutes}m" if minutes > 0 or hours > 0 else "") + f"{secs}s"


def ref_display_line(state, completed, total, percent, elapsed, eta, active):
    if completed is None or total is None:
        return state
    if percent is None:
        percent = 100.0 if total <= 0 else min(completed / total * 100.0, 100.0)
    pieces = [f"{state} {percent:.0f}%", f"{completed}/{total} rules"]
    if elapsed is not None:
        pieces.append(f"elapsed {ref_duration(elapsed)}")
    if state == "RUNNING" and completed > 0 and total > 0 and completed < total and eta is not None:
        pieces.append(f"eta {ref_duration(eta)}")
    if active:
        pieces.append("active " + ", ".join(active))
    return " | ".join(pieces)


def ref_optional(convert, value):
    if value is None or value == "":
        return None
    try:
        return convert(value)
    except (TypeError, ValueError):
        return None


def ref_json_status(payload, text):
    state = str(payload.get("state", "UNKNOWN")).strip().upper() or "UNKNOWN"
    completed = ref_optional(int, payload.get("completed_rules"))
    total = ref_optional(int, payload.get("total_rules"))
    percent = ref_optional(float, payload.get("percent"))
    elapsed = ref_optional(int, payload.get("elapsed_seconds"))
    eta = ref_optional(int, payload.get("eta_seconds"))
    raw = payload.get("active_rules")
    pieces = raw.split(",") if isinstance(raw, str) else raw if isinstance(raw, list) else []
    active = tuple(piece for piece in (str(p).strip() for p in pieces) if piece)
    message = payload.get("message")
    shown = payload.get("display") or payload.get("line")
    display = str(shown).strip() if shown is not None else ""
    if not display:
        display = ref_display_line(state, completed, total, percent, elapsed, eta, active) or text
    return DrcJobStatus(state, display, completed, total, percent, elapsed, eta, active,
                        None if message is None else str(message).strip())


def reference(body, content_type=None):
    text = body.strip()
    if not text:
        return DrcJobStatus("UNKNOWN", "UNKNOWN")
    if (content_type and "json" in content_type.lower()) or text.startswith("{"):
        try:
            payload = json.loads(text)
        except json.JSONDecodeError:
            payload = None
        if isinstance(payload, dict):
            return ref_json_status(payload, text)
    first = text.split(maxsplit=1)[0]
    return DrcJobStatus(first if first in {"SUCCEEDED", "FAILED", "TIMEOUT", "UNKNOWN", "PENDING", "RUNNING"}
                        else "UNKNOWN", text)


def outcome(parse, body, content_type):
    try:
        return parse(body, content_type)
    except (OverflowError, ValueError, RecursionError) as error:
        return type(error)


def same(a, b):
    if isinstance(a, type) or isinstance(b, type):
        return a is b
    return all(type(x) is type(y) and (x == y or (x != x and y != y))
               for x, y in zip(dataclasses.astuple(a), dataclasses.astuple(b)))


def test_fuzz_against_plain_python_reading():
    for body, content_type in AWKWARD:
        assert same(outcome(parse_rulestate_response, body, content_type),
                    outcome(reference, body, content_type)), (body, content_type)
    rng = random.Random(1217)
    seeds = [j(state="running", completed_rules=3, total_rules=10, percent=12.5, active_rules=["a", "b"],
               message="m", extra={"k": [1, None, True]}),
             '{"state": "R\\u00e9", "display": "", "line": " L ", "eta_seconds": -2.5e1}',
             '{"completed_rules": 1e2, "total_rules": 10, "active_rules": "x,,y"}']
    for _ in range(3000):
        if rng.random() < 0.5:
            body = "".join(rng.choice(PIECES) for _ in range(rng.randint(0, 30)))
        else:
            chars = list(rng.choice(seeds))
            for _ in range(rng.randint(1, 4)):
                at = rng.randrange(len(chars) + 1)
                action = rng.random()
                if action < 0.4 and chars:
                    del chars[min(at, len(chars) - 1)]
                else:
                    chars.insert(at, rng.choice(PIECES))
            body = "".join(chars)
        content_type = rng.choice([None, "application/json", "text/plain"])
        assert same(outcome(parse_rulestate_response, body, content_type),
                    outcome(reference, body, content_type)), (body, content_type)
