"""SPICE reader: module frame, line cleaning, comments and words, values, controlled sources, IR builder."""

import dataclasses
import inspect
import math
import random
import warnings

import pytest

import vantrel.core.spicereader as s
from host_testing.fixtures import run_snippet

WARNING_TEXT = (
    "Could not parse '{0}'. Setting it to None (to be specified during the circuit call). "
    "You can also set the value of '{0}' as a keyword argument of vtl.parse_zq_spice"
)


def lines_of(text):
    return list(s._iter_relevant_lines(text))


def ir_of(text, component_map=None, **kwargs):
    return s._parse_into_ir(s._iter_relevant_lines(text), component_map or {}, **kwargs)


# Module frame


def test_loading_imports_none_of_the_handles_even_when_missing():
    code = """
import sys
from host_testing.fixtures import block_imports
with block_imports("sax", "natsort"):
    import vantrel.core.spicereader as s
    loaded = [n for n in ("sax", "natsort", "vantrel.core.pdk") if n in sys.modules]
    print(loaded, s.__all__, s.ParseError.__bases__ == (RuntimeError,))
"""
    done = run_snippet(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[] ['parse_zq_spice'] True"


def test_frame_names_classes_and_docs():
    names = [n for n in vars(s) if not n.startswith("__")]
    assert names[:15] == ["re", "warnings", "literal_eval", "suppress", "dataclass", "lru_cache", "Path",
                          "lazy_import", "sax", "vtl_pdk", "natsorted", "ParseError", "ParseWarning", "Subckt",
                          "Conn"]
    assert s.__doc__.startswith("Parse ZQ Spice.")
    assert "This spice parser is experimental and incomplete." in s.__doc__
    assert (s.ParseError.__bases__, s.ParseError.__doc__) == ((RuntimeError,), "Error while parsing spice.")
    assert (s.ParseWarning.__bases__, s.ParseWarning.__doc__) == ((Warning,), "Warning while parsing spice.")
    assert s.ParseError.__module__ == s.ParseWarning.__module__ == "vantrel.core.spicereader"


@pytest.mark.parametrize("cls, doc, fields", [
    (s.Subckt, "Subcircuit.", ["id", "component", "ports", "settings", "parent_id", "children_ids"]),
    (s.Conn, "Connection.", ["id", "name", "component", "ports", "settings", "parent_id"]),
])
def test_records_are_plain_data_classes(cls, doc, fields):
    assert dataclasses.is_dataclass(cls)
    assert [f.name for f in dataclasses.fields(cls)] == fields
    assert (cls.__doc__, cls.__module__, cls.__qualname__) == (doc, "vantrel.core.spicereader", cls.__name__)
    values = list(range(len(fields)))
    by_position, by_name = cls(*values), cls(**dict(zip(fields, values)))
    assert by_position == by_name
    by_name.ports = ("x",)
    assert by_position != by_name
    assert repr(by_position).startswith(f"{cls.__name__}(id=0, ")
    with pytest.raises(TypeError):
        cls(*values[:-1])


# Line cleaning


@pytest.mark.parametrize("text, expected", [
    ("", []),
    ("\n\r\n \t\u3000\n\x0b", []),
    ("a\n+b\n+ c\n\n+d\u2028e\x1ff", ["a b c", "d", "e f"]),
    ("+a\n+b", ["+a b"]),
    ("* note\n+ more", ["* note more"]),
    ("a\n+\n", ["a"]),
    ("a\n++b", ["a +b"]),
    ("a\n+  b   c  ", ["a b c"]),
    ("x  'a \t b'\t\"c  d\"", ["x 'a b' \"c d\""]),
    ("a\r\nb\r\n", ["a", "b"]),
    ("a\rb\x0cc\x1cd\x1de\x1ef\x85g\u2029h", ["a", "b", "c", "d", "e", "f", "g", "h"]),
    ("a\u200bb \x1f c", ["a\u200bb c"]),
    ("\x00 a\ud800\n\udfff", ["\x00 a\ud800", "\udfff"]),
])
def test_relevant_lines(text, expected):
    assert lines_of(text) == expected


def test_line_stages_are_lazy_and_hold_one_pending_line():
    pulled = []

    def source():
        for line in ["a", "+b", "c", "+d", "e"]:
            pulled.append(line)
            yield line

    joined = s._join_continuations(source())
    assert pulled == []
    assert next(joined) == "a b"
    assert pulled == ["a", "+b", "c"]
    assert list(joined) == ["c d", "e"]
    relevant = s._iter_relevant_lines("a\nb")
    assert iter(relevant) is relevant


@pytest.mark.parametrize("stage, given, expected", [
    (s._strip_lines, [" a\t", "\u3000"], ["a", ""]),
    (s._join_continuations, [], []),
    (s._standardize_spaces, ["a \t b", " c "], ["a b", " c "]),
    (s._filter_empty, ["", "a", "", "b"], ["a", "b"]),
])
def test_each_line_stage(stage, given, expected):
    assert list(stage(iter(given))) == expected


def test_chain():
    f = s._chain(lambda x: x + 1, lambda x: x * 2)
    assert f(3) == 8
    assert f.__name__ == "f"
    assert str(inspect.signature(f)) == "(x)"
    assert s._chain()("same") == "same"
    with pytest.raises(TypeError, match=r"^_chain\(\) got an unexpected keyword argument 'funcs'$"):
        s._chain(funcs=[])


@pytest.mark.parametrize("content, message", [
    (b"x", "Argument 'content' has incorrect type (expected str, got bytes)"),
    (type("Text", (str,), {})("x"), "Argument 'content' has incorrect type (expected str, got Text)"),
])
def test_relevant_lines_refuse_other_types(content, message):
    with pytest.raises(TypeError) as error:
        s._iter_relevant_lines(content)
    assert str(error.value) == message


# Comments and words


@pytest.mark.parametrize("line, expected", [
    ("X1 a b comp", ("X1 a b comp", "")),
    ("  a  ", ("  a  ", "")),
    ("* only a comment ", ("", "* only a comment")),
    ("a * b $ c ", ("a * b", "$ c")),
    ("X1 w='a*b' c", ("X1 w='a", "*b' c")),
    ("X1 n 'x $ y'", ("X1 n 'x", "$ y'")),
])
def test_split_comments(line, expected):
    assert s._split_comments(line) == expected


@pytest.mark.parametrize("line, expected", [
    ("a b", ["a", "b"]),
    ('x "a b" c', ["x", '"a b"', "c"]),
    ("x 'a b' c", ["x", "'a b'", "c"]),
    ("\"a 'b\" c", ["\"a 'b\"", "c"]),
    ("'a \"b' c", ["'a \"b'", "c"]),
    ("a 'b c", ["a", "'b c"]),
    ("w=\"x y\"z 'p q'r", ["w=\"x y\"z", "'p q'r"]),
    ("", [""]),
    ("a ", ["a", ""]),
    (" a  b", ["", "a", "", "b"]),
])
def test_split_words(line, expected):
    words = s._split_words(line)
    assert iter(words) is words
    assert list(words) == expected


# Values


@pytest.mark.parametrize("value, expected", [
    ("", None),
    ("5", 5.0),
    ("5m", 0.005),
    ("5M", 0.005),
    ("2n", 2e-09),
    ("3p", 3e-12),
    ("-1e3U", -0.001),
    ("1k", 1.0),
    ("3.3V", 3.3),
    ("2.5u", 2.4999999999999998e-06),
    ('"5u"', 4.9999999999999996e-06),
    ("\u0663m", 0.003),
    ("1_000", 1000.0),
    ("1__0", "1__0"),
    ("5um", "5um"),
    ("1MEG", "1MEG"),
    ("abc", "abc"),
    ("k", "k"),
    ('"word"', "word"),
    ('"', ""),
    ("{1,2}", "[1,2]"),
    ("'{1,2}'", [1, 2]),
    ("'{7}'", [7]),
    ("'5m'", 0.005),
    ("'\"t\"'", "t"),
    ("'[1, (2, 3)]'", [1, (2, 3)]),
    ("\"'None'\"", None),
])
def test_parse_value(value, expected):
    assert s._parse_value(value) == expected


def test_parse_value_special_numbers():
    assert math.isinf(s._parse_value("-inf"))
    assert math.isnan(s._parse_value("nanm"))
    assert s._parse_value("1e400") == math.inf


@pytest.mark.parametrize("value, params, expected", [
    ("'value'", {"value": 3}, 3),
    ("''x''", {"x": [1]}, [1]),
    ("'w'", {"w": "text"}, "text"),
    ("'key_or_value'", {"key_or_value": 0.5}, 0.5),
])
def test_quoted_names_take_parameters_as_they_are(value, params, expected):
    assert s._parse_value(value, **params) == expected


@pytest.mark.parametrize("value, name", [("'foo'", "foo"), ("'w*2'", "w*2")])
def test_non_literal_warns_once_and_gives_none(value, name):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert s._parse_value(value, w=1) is None
    assert [(w.category, str(w.message)) for w in caught] == [(s.ParseWarning, WARNING_TEXT.format(name))]
    assert caught[0].filename == __file__


def test_eval():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert s._eval("foo") is None
        assert s._eval("x", x=None) is None
    assert [str(w.message) for w in caught] == [WARNING_TEXT.format("foo")]
    assert s._eval("(1, 'a')") == (1, "a")
    assert s._eval("{2}") == [2]
    with pytest.raises(TypeError, match=r"^Argument 'key_or_value' has incorrect type \(expected str, got bytes\)$"):
        s._eval(b"x")
    with warnings.catch_warnings():
        warnings.simplefilter("error", s.ParseWarning)
        with pytest.raises(s.ParseWarning):
            s._parse_value("'foo'")


@pytest.mark.parametrize("value, error", [("''", SyntaxError), ("'", SyntaxError), ("'[1'", SyntaxError),
                                          ("'({[1]: 2},)'", TypeError)])
def test_literal_evaluator_errors_pass(value, error):
    with pytest.raises(error):
        s._parse_value(value)


# Controlled sources


@pytest.mark.parametrize("words, expected", [
    (["out", "0", "vcvs", "in", "0", "10"], ["in", "out", "0", "vcvs", "in=", "gain=0", "unknown1=10"]),
    (["a", "b"], ["a", "b"]),
    (["a", "vcvs"], ["a", "vcvs"]),
    (["VCVS", "a", "b"], ["b", "a", "VCVS", "a=", "b="]),
    ([" Vcvs ", "x"], ["x", " Vcvs ", "x="]),
    (["vccs", "p", "vcvs", "q"], ["q", "vccs", "p", "vcvs", "q="]),
    (["a", "vcvs", "vccs"], ["vccs", "a", "vcvs", "vccs="]),
    (["1", "vcvs", "x=1", "2", "3", "4"], ["1", "vcvs", "x=1", "gain=2", "unknown1=3", "unknown2=4"]),
    (["cccs", "é1", "-1", "a-b"], ["é1", "cccs", "é1=", "gain=-1", "unknown1=a-b"]),
])
def test_handle_sources(words, expected):
    given = list(words)
    result = s._handle_sources(given)
    assert result == expected
    assert given == words and result is not given


# IR builder

NESTED = """.subckt A p q
x1 a b comp
.subckt B r
x2 c d comp
.ends
x3 e f comp
.ends"""


def test_nesting_orders_records_by_closing():
    ir, comments = ir_of(NESTED)
    assert list(ir) == [2, 4, 3, 6, 1]
    assert comments == {}
    assert ir[1] == s.Subckt(id=1, component="A", ports=("p", "q"), settings={}, parent_id=0, children_ids=(2, 6))
    assert ir[3] == s.Subckt(id=3, component="B", ports=("r",), settings={}, parent_id=1, children_ids=(4,))
    assert [ir[i].parent_id for i in (2, 4, 6)] == [1, 3, 1]
    assert ir[4] == s.Conn(id=4, name="x2", component="comp", ports=("c", "d"), settings={}, parent_id=3)


@pytest.mark.parametrize("line, component, ports, settings", [
    ("R1 a b 1k", "resistor", ("a", "b", "1k"), {}),
    ("r1 a b 1k", "1k", ("a", "b"), {}),
    ("C1 a b", "capacitor", ("a", "b"), {}),
    ("X1 a b mzi w=2", "mzi", ("a", "b"), {"w": 2.0}),
    ("X1 a b mzi w=2 w=3 l= =", "mzi", ("a", "b"), {"w": 3.0, "l": None, "": None}),
    ("E1 out 0 vcvs in 0 10", "vcvs", ("in", "out", "0"), {"in": None, "gain": 0.0, "unknown1": 10.0}),
    ("Z9 n", "n", (), {}),
])
def test_instance_lines(line, component, ports, settings):
    ir, _ = ir_of(f".subckt top\n{line}\n.ends")
    conn = ir[2]
    assert (conn.component, conn.ports, conn.settings) == (component, ports, settings)
    assert list(conn.settings) == list(settings)


def test_component_map_renames_components_and_subcircuits():
    ir, _ = ir_of(".subckt top a\nX1 a b mzi\nR1 a b\n.ends", {"mzi": "MZI", "resistor": "res", "top": 7})
    assert [ir[2].component, ir[3].component, ir[1].component] == ["MZI", "res", 7]


def test_comments_and_lines_outside_subcircuits():
    text = "X0 a b c $ c0\n* head\n.subckt s p\n.global gnd $ g\n.ends x y\nX2 a b c * c2\n.subckt t\nX3 n c $ location=(1,2,3)"
    ir, comments = ir_of(text)
    assert comments == {1: "$ c0", 2: "* head", 4: "$ g", 6: "* c2", 8: "$ location=(1,2,3)"}
    assert list(ir) == [3, 8]
    assert ir[3].children_ids == ()
    assert ir[8].parent_id == 7  # its sub-circuit is never closed, so has no record


def test_settings_see_call_keywords_then_enclosing_settings():
    text = ".subckt s w=2 q='w'\nX1 a c width='w' len='l'\n.subckt t\nX2 a c v='w'\n.ends\n.ends"
    kwargs = {"w": 1, "l": 5}
    ir, _ = ir_of(text, **kwargs)
    assert ir[1].settings == {"w": 2.0, "q": 1}
    assert ir[2].settings == {"width": 2.0, "len": 5}
    assert ir[4].settings == {"v": 1}  # t's own settings, not s's
    assert kwargs == {"w": 1, "l": 5}


def test_own_parameter_names_are_ordinary_keywords():
    ir, _ = s._parse_into_ir(iter([".subckt s", "X1 a c v='lines' u='component_map'", ".ends"]), {},
                             lines=1, component_map=2)
    assert ir[2].settings == {"v": 1, "u": 2}
    assert s._get_ir_settings(["x='words'"], words=3) == {"x": 3}


@pytest.mark.parametrize("text, error, message", [
    (".SUBCKT a", s.ParseError, "Unsupported command: .SUBCKT."),
    (".subckt a\n.end", s.ParseError, "Unsupported command: .end."),
    (".ends", s.ParseError, ".ends before begin."),
    (".subckt", IndexError, "list index out of range"),
    (".subckt a\nX1 w=1", IndexError, "tuple index out of range"),
    (".subckt a\nX1 a=b=c d", ValueError, "too many values to unpack (expected 2)"),
    (".subckt a\nX1 d w=''", SyntaxError, None),
])
def test_builder_errors(text, error, message):
    with pytest.raises(error) as raised:
        ir_of(text)
    if message is not None:
        assert str(raised.value) == message


@pytest.mark.parametrize("call, message", [
    (lambda: s._parse_into_ir([], None), "Argument 'component_map' has incorrect type (expected dict, got NoneType)"),
    (lambda: s._parse_into_ir([1], {}), "Argument 'line' has incorrect type (expected str, got int)"),
    (lambda: s._get_ir_ports(("a",)), "Argument 'words' has incorrect type (expected list, got tuple)"),
])
def test_builder_argument_types(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def test_small_helpers():
    assert s._get_parent_id([]) == 0
    assert s._get_parent_id([s.Subckt(4, "a", (), {}, 0, ()), s.Subckt(9, "b", (), {}, 4, ())]) == 9
    assert s._get_ir_ports(["a", "w=1", "b"]) == ("a", "b")
    assert s._get_ir_settings(["a", "w=1u", "x=", "w=2"]) == {"w": 2.0, "x": None}


def test_builder_reads_its_siblings_at_call_time(monkeypatch):
    seen = []
    monkeypatch.setattr(s, "_parse_value", lambda value, **kwargs: seen.append((value, kwargs)) or value)
    monkeypatch.setattr(s, "_split_comments", lambda line: (line.replace("1", "9"), ""))
    monkeypatch.setattr(s, "Conn", lambda **fields: fields)
    ir, _ = ir_of(".subckt s\nx1 a c w=1\n.ends", k=0)
    assert ir[2] == {"id": 2, "name": "x9", "component": "c", "ports": ("a",), "settings": {"w": "9"},
                     "parent_id": 1}
    assert seen == [("9", {"k": 0})]


def test_large_inputs_stay_linear():
    nodes = " ".join(f"n{i}" for i in range(150_000))
    ir, _ = ir_of(f".subckt big\nX1 {nodes} comp\n.ends")
    assert len(ir[2].ports) == 150_000
    ir, _ = ir_of(".subckt s\nX1 a c\n" + "+ w=1\n" * 100_000 + ".ends")
    assert ir[2].settings == {"w": 1.0} and list(ir) == [2, 1]
    assert lines_of("* " + "x" * 1_000_000) == ["* " + "x" * 1_000_000]


# Fuzz

FRAGMENTS = [
    "X1", "R2", "C3", "E1", "x", ".subckt", ".ends", ".global", ".SUBCKT", ".end", "a", "b", "0", "vcvs", "VCCS",
    "w=1u", "w='x'", 'w="5m"', "w={1,2}", "l=", "='", "'", '"', "(", ")", "[", "]", "{", "}", "+", "$", "*", "=",
    "location=(1,2,3)", "'w'", "''", "1e5", "1_0", "nan", "\u0663", "\t", " ", "  ", "\u3000", "\x1f", "\u200b",
    "\x00", "\ud800", "\n", "\r\n", "\n+", "\n+ ", "\u2028", "\x85", "\x0b",
]
ALLOWED = (s.ParseError, IndexError, ValueError, SyntaxError, TypeError, RecursionError, MemoryError)


def test_fuzz_reading_stage():
    rng = random.Random(20261217)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _ in range(3000):
            text = "".join(rng.choice(FRAGMENTS) + rng.choice(["", " ", "\n"]) for _ in range(rng.randint(1, 40)))
            if rng.random() < 0.3:
                text = text[: rng.randint(0, len(text))]
            lines = lines_of(text)
            for line in lines:
                assert line and line == line.strip() and "  " not in line
                assert " ".join(s._split_words(line)) == line
            try:
                ir, comments = s._parse_into_ir(s._iter_relevant_lines(text), {}, w=0.5)
            except ALLOWED:
                continue
            assert set(comments) <= set(range(1, len(lines) + 1))
            assert all(record.id == key for key, record in ir.items())
