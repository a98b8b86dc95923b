"""Job-status parsing: parse_rulestate_response against a plain-Python parser of the same rules.

100,000 status bodies from a fixed seed: JSON objects with counts, times and active rules, JSON
with a display text, plain-text lines and a few malformed ones. Both results are compared field
by field before anything is timed. The bodies are timed in chunks, each the best of several
rounds, so the figure holds on a busy machine.
"""

from __future__ import annotations

import json
import pathlib
import random
import sys
from dataclasses import dataclass
from typing import Any

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import harness  # noqa: E402

N_BODIES = 100_000
CHUNK = 5_000
ROUNDS = 7

# ---- the plain-Python parser ------------------------------------------------------------------

PY_FINISHED = frozenset({"SUCCEEDED", "FAILED", "TIMEOUT"})
PY_KNOWN = PY_FINISHED | {"UNKNOWN", "PENDING", "RUNNING"}


@dataclass(frozen=True)
class PyStatus:
    state: str
    display: str
    completed_rules: int | None = None
    total_rules: int | None = None
    percent: float | None = None
    elapsed_seconds: int | None = None
    eta_seconds: int | None = None
    active_rules: tuple[str, ...] = ()
    message: str | None = None


def py_duration(seconds: float | None) -> str:
    if seconds is None:
        return "0s"
    total = max(int(seconds), 0)
    hours, rest = divmod(total, 3600)
    minutes, secs = divmod(rest, 60)
    out = ""
    if hours > 0:
        out += f"{hours}h"
    if minutes > 0 or hours > 0:
        out += f"{minutes}m"
    return out + f"{secs}s"


def py_display(*, state, completed_rules, total_rules, percent, elapsed_seconds, eta_seconds, active_rules):
    if completed_rules is None or total_rules is None:
        return state
    if percent is not None:
        pct = percent
    elif total_rules <= 0:
        pct = 100.0
    else:
        pct = min(100.0, completed_rules / total_rules * 100.0)
    parts = [f"{state} {pct:.0f}%", f"{completed_rules}/{total_rules} rules"]
    if elapsed_seconds is not None:
        parts.append(f"elapsed {py_duration(elapsed_seconds)}")
    if (state == "RUNNING" and completed_rules > 0 and total_rules > 0 and completed_rules < total_rules
            and eta_seconds is not None):
        parts.append(f"eta {py_duration(eta_seconds)}")
    if active_rules:
        parts.append("active " + ", ".join(active_rules))
    return " | ".join(parts)


def py_int(value: Any) -> int | None:
    if value is None or value == "":
        return None
    try:
        return int(value)
    except (TypeError, ValueError):
        return None


def py_float(value: Any) -> float | None:
    if value is None or value == "":
        return None
    try:
        return float(value)
    except (TypeError, ValueError):
        return None


def py_token(line: str) -> str:
    text = line.strip()
    if not text:
        return "UNKNOWN"
    first = text.split(maxsplit=1)[0]
    return first if first in PY_KNOWN else "UNKNOWN"


def py_plain(line: str) -> PyStatus:
    text = line.strip()
    return PyStatus(state=py_token(text), display=text)


def py_json_status(payload: dict, *, fallback_line: str) -> PyStatus:
    state = str(payload.get("state", "UNKNOWN")).strip().upper() or "UNKNOWN"
    completed = py_int(payload.get("completed_rules"))
    total = py_int(payload.get("total_rules"))
    percent = py_float(payload.get("percent"))
    elapsed = py_int(payload.get("elapsed_seconds"))
    eta = py_int(payload.get("eta_seconds"))
    raw = payload.get("active_rules")
    if isinstance(raw, str):
        active = tuple(p.strip() for p in raw.split(",") if p.strip())
    elif isinstance(raw, list):
        active = tuple(str(p).strip() for p in raw if str(p).strip())
    else:
        active = ()
    message = payload.get("message")
    message = None if message is None else str(message).strip()
    shown = payload.get("display") or payload.get("line")
    if shown is not None and str(shown).strip():
        display = str(shown).strip()
    else:
        display = py_display(state=state, completed_rules=completed, total_rules=total, percent=percent,
                             elapsed_seconds=elapsed, eta_seconds=eta, active_rules=active)
    if not display:
        display = fallback_line
    return PyStatus(state=state, display=display, completed_rules=completed, total_rules=total, percent=percent,
                    elapsed_seconds=elapsed, eta_seconds=eta, active_rules=active, message=message)


def py_parse(body: str, content_type: str | None = None) -> PyStatus:
    text = body.strip()
    if not text:
        return PyStatus(state="UNKNOWN", display="UNKNOWN")
    if (content_type and "json" in content_type.lower()) or text.startswith("{"):
        try:
            payload = json.loads(text)
        except json.JSONDecodeError:
            return py_plain(text)
        if isinstance(payload, dict):
            return py_json_status(payload, fallback_line=text)
    return py_plain(text)


# ---- the bodies ---------------------------------------------------------------------------------

STATES = ["running", "RUNNING", "pending", "succeeded", "failed", "queued", "Timeout"]
RULES = [f"M{i}.{k}" for i in range(1, 6) for k in ("W", "S", "EN", "A")]


def make_bodies(seed: int = 20261217) -> list[tuple[str, str | None]]:
    rng = random.Random(seed)
    bodies: list[tuple[str, str | None]] = []
    for _ in range(N_BODIES):
        kind = rng.random()
        if kind < 0.55:
            total = rng.randint(1, 400)
            doc = {"state": rng.choice(STATES), "completed_rules": rng.randint(0, total), "total_rules": total,
                   "elapsed_seconds": rng.randint(0, 9000)}
            if rng.random() < 0.6:
                doc["eta_seconds"] = rng.randint(0, 9000)
            if rng.random() < 0.3:
                doc["percent"] = round(rng.uniform(0, 100), 2)
            if rng.random() < 0.5:
                doc["active_rules"] = rng.sample(RULES, rng.randint(1, 3))
            elif rng.random() < 0.3:
                doc["active_rules"] = ", ".join(rng.sample(RULES, 2))
            ctype = rng.choice(["application/json", "application/json; charset=utf-8", None])
            bodies.append((json.dumps(doc), ctype))
        elif kind < 0.75:
            doc = {"state": rng.choice(STATES), "display": f"step {rng.randint(1, 50)} of 50",
                   "message": " checking \u00e9tage ", "job_id": f"job-{rng.randint(1, 10**6)}"}
            bodies.append((json.dumps(doc, ensure_ascii=rng.random() < 0.5), "application/json"))
        elif kind < 0.97:
            word = rng.choice(["RUNNING", "PENDING", "SUCCEEDED", "FAILED", "running", "Job"])
            bodies.append((f"{word} {rng.randint(0, 40)}/40 rules\n", rng.choice(["text/plain", None])))
        else:
            bodies.append(rng.choice([
                ('{"state": "running", "completed_rules": 3,', None),
                ("", "application/json"),
                ('["RUNNING"]', "application/json"),
                ('{"state": null, "completed_rules": "12.5", "total_rules": true}', None),
                ('{"completed_rules": NaN, "total_rules": 10, "active_rules": {"a": 1}}', None),
            ]))
    return bodies


def run() -> list[harness.Row]:
    from vantrel.core.rulestate import parse_rulestate_response

    bodies = make_bodies()
    fields = list(PyStatus.__dataclass_fields__)
    for body, ctype in bodies:
        ours, ref = parse_rulestate_response(body, ctype), py_parse(body, ctype)
        for name in fields:
            a, b = getattr(ours, name), getattr(ref, name)
            if not (a == b or (a != a and b != b)) or type(a) is not type(b):
                raise AssertionError(f"{name} differs for {body!r}: {a!r} != {b!r}")

    # Many short timings, ours and the baseline alternating, the best of each kept per chunk:
    # a busy machine then slows only some timings, not the whole figure.
    chunks = [bodies[k:k + CHUNK] for k in range(0, len(bodies), CHUNK)]
    best_ours = [float("inf")] * len(chunks)
    best_plain = [float("inf")] * len(chunks)

    def ours(chunk: list[tuple[str, str | None]]) -> None:
        for body, ctype in chunk:
            parse_rulestate_response(body, ctype)

    def plain(chunk: list[tuple[str, str | None]]) -> None:
        for body, ctype in chunk:
            py_parse(body, ctype)

    for _ in range(ROUNDS):
        for k, chunk in enumerate(chunks):
            o, b = harness.interleaved(lambda: ours(chunk), lambda: plain(chunk), repeat=1)
            best_ours[k] = min(best_ours[k], o)
            best_plain[k] = min(best_plain[k], b)
    t_ours, t_plain = sum(best_ours), sum(best_plain)
    return [harness.Row(f"parse {N_BODIES:,} status bodies", t_ours, t_plain, "plain Python parser", 1.0)]


if __name__ == "__main__":
    harness.main(run)
