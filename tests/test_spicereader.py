"""SPICE reader: module frame, line cleaning, comments and words, values, controlled sources, IR builder."""

import dataclasses
import inspect
import math
import random
import types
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


class FailingUpstream:
    """Lines "a", "+b", then a failing third pull (an error, or `next()` on the stage reading it), then "c"."""

    def __init__(self, failure):
        self.failure, self.pulls, self.stage = failure, 0, None

    def __iter__(self):
        return self

    def __next__(self):
        self.pulls += 1
        if self.pulls == 3:
            if self.failure == "re-entry":
                return next(self.stage)
            raise OSError("disk gone")
        if self.pulls > 5:
            raise StopIteration
        return "+b" if self.pulls == 2 else "a" if self.pulls == 1 else "c"


@pytest.mark.parametrize("stage", [s._strip_lines, s._join_continuations, s._standardize_spaces, s._filter_empty])
@pytest.mark.parametrize("failure, error, message", [
    ("re-entry", ValueError, "generator already executing"),
    ("error", OSError, "disk gone"),
])
def test_line_stage_fails_and_finishes_like_a_generator(stage, failure, error, message):
    upstream = FailingUpstream(failure)
    upstream.stage = stage(upstream)
    with pytest.raises(error, match=f"^{message}$"):
        list(upstream.stage)
    assert list(upstream.stage) == []
    assert upstream.pulls == 3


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


# Netlist stage: stand-ins for the PDK and the circuit package

class StubSax:
    """What the reader uses of sax: `netlist` returns the mapping it is given, `get_ports` a model's ports."""

    def __init__(self):
        self.netlist_calls = []

    def netlist(self, nets):
        self.netlist_calls.append(nets)
        return nets

    @staticmethod
    def get_ports(sdict):
        return tuple(sdict["ports"])


class StubPort:
    def __init__(self, name):
        self.name = name


class StubPdk:
    def __init__(self, models=None, cells=None):
        self.models = {name: (lambda p=ports: {"ports": p}) for name, ports in (models or {}).items()}
        self.cells = dict(cells or {})
        self.lookups = 0


def cell_with(*names):
    return lambda: type("Component", (), {"ports": [StubPort(n) for n in names]})()


@pytest.fixture
def stub_pdk(monkeypatch):
    """Installs a stub PDK (and the stub sax) and returns a setter for its content."""
    holder = {"pdk": StubPdk()}

    def get_pdk():
        holder["pdk"].lookups += 1
        return holder["pdk"]

    def use(models=None, cells=None):
        holder["pdk"] = StubPdk(models, cells)
        return holder["pdk"]

    sax = StubSax()
    monkeypatch.setattr(s, "vtl_pdk", type("PdkModule", (), {"get_pdk": staticmethod(get_pdk)}))
    monkeypatch.setattr(s, "sax", sax)
    s._get_ports.cache_clear()
    use.sax = sax
    yield use
    s._get_ports.cache_clear()


GENERIC = {"straight": ["o1", "o2"], "bend": ["o1", "o2"], "splitter": ["o2", "o3", "o1"]}

RING = """.subckt ring in out
X1 in n1 straight length=10u
X2 n1 n2 n3 splitter
X3 n2 out bend
.ends
"""


def parse(text, **kwargs):
    import io

    return s.parse_zq_spice(io.StringIO(text), **kwargs)


# Entry frame


def test_entry_frame():
    import vantrel

    assert vantrel.parse_zq_spice is s.parse_zq_spice
    assert s.parse_zq_spice.__doc__ == "Parse ZQ spice."
    assert str(inspect.signature(s.parse_zq_spice)) == "(path_or_buf, settings_keymap=None, component_map=None, **kwargs)"
    with pytest.raises(TypeError, match=r"^parse_zq_spice\(\) takes at most 3 positional arguments \(4 given\)$"):
        s.parse_zq_spice(1, 2, 3, 4)
    assert s._get_ports.cache_info().maxsize == 128
    assert s._get_ports.__wrapped__.__module__ == "vantrel.core.spicereader"


def test_entry_without_sax_fails_at_first_parse():
    code = """
import io
from host_testing.fixtures import block_imports
with block_imports("sax"):
    import vantrel.core.spicereader as s
    try:
        s.parse_zq_spice(io.StringIO(""))
    except ModuleNotFoundError as error:
        print("missing", error.name)
"""
    done = run_snippet(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "missing sax"


# Placement comments


@pytest.mark.parametrize("comment, expected", [
    ("* plain comment", {}),
    ("$ location=(1,2,3)", {"x": 1.0, "y": 2.0, "rotation": 3.0}),
    ("$ location=(o1)(1,2, 90)", {"x": 1.0, "y": 2.0, "rotation": None, "port": "o1"}),
    ("* text location=1,2,3 more text", {"x": 1.0, "y": 2.0, "rotation": 3.0}),
    ("$location=((1,2,3))", {"x": 1.0, "y": 2.0, "rotation": 3.0}),
    ("$ location=()(4,5m,6)", {"x": 4.0, "y": 0.005, "rotation": 6.0}),
    ("$ location=(a\u3000b)(1,2,3)", {"x": 1.0, "y": 2.0, "rotation": 3.0, "port": "ab"}),
])
def test_parse_location_comment(comment, expected):
    result = s._parse_location_comment(comment)
    assert result == expected
    assert list(result) == list(expected)


@pytest.mark.parametrize("comment, message", [
    ("location=(1,2,3) location=(1,2,3)", "too many values to unpack (expected 2)"),
    ("location=(a)(b)(1,2,3)", "too many values to unpack (expected 2)"),
    ("location=(1, 2,3)", "not enough values to unpack (expected 3, got 2)"),
    ("location=", "not enough values to unpack (expected 3, got 1)"),
    ("location=1,2,3,4", "too many values to unpack (expected 3)"),
])
def test_parse_location_comment_errors(comment, message):
    with pytest.raises(ValueError) as raised:
        s._parse_location_comment(comment)
    assert str(raised.value) == message


# Settings key mapping and unit conversion


@pytest.mark.parametrize("settings, keymap, expected", [
    ({}, {}, {}),
    ({"w": 1, "l": 2}, {}, {"l": 2, "w": 1}),
    ({"w": 0.5e-6, "l": 10.0}, {"w": "width"}, {"l": 10.0, "width": 0.5}),
    ({"b": 1.0, "a": 2.0}, {"a": "x", "b": "x"}, {"x": 1.0}),
    ({"a": 1.0, "b": 2.0}, {"a": "b"}, {"b": 2.0}),
    ({"a": 0.01, "b": 1e-10, "c": 0.0099, "d": 2e-10, "e": 2.4999999999999998e-06, "f": 0.005, "g": -1e-06,
      "h": 1, "i": True, "j": None, "k": "1e-6"}, {},
     {"a": 0.01, "b": 1e-10, "c": 9900.0, "d": 0.0002, "e": 2.5, "f": 5000.0, "g": -1e-06, "h": 1, "i": True,
      "j": None, "k": "1e-6"}),
])
def test_patch_settings(settings, keymap, expected):
    before = dict(settings)
    result = s._patch_settings(settings, keymap)
    assert result == expected and list(result) == list(expected)
    assert settings == before


def test_convert_um_and_range_test():
    settings = {"w": 1e-06, "n": math.nan}
    assert s._convert_um(settings) is settings
    assert settings["w"] == 1.0 and math.isnan(settings["n"])
    assert [s._is_probably_um(v) for v in (1e-06, 0.02, math.nan, 0.01)] == [True, False, False, False]
    assert s._is_probably_um(5, 1, 10) is True and s._is_probably_um(1, low=1) is False
    with pytest.raises(TypeError, match=r"^Argument 'val' has incorrect type \(expected float, got str\)$"):
        s._is_probably_um("1")
    with pytest.raises(TypeError, match=r"^Argument 'settings' has incorrect type \(expected dict, got NoneType\)$"):
        s._patch_settings(None, {})


def test_patch_settings_reads_its_range_test_at_call_time(monkeypatch):
    Length = type("Length", (float,), {})
    assert s._patch_settings({"a": Length(2e-6), "b": 3.0}, {}) == {"a": 2.0, "b": 3.0}
    monkeypatch.setattr(s, "_is_probably_um", lambda val: val > 2)
    assert s._patch_settings({"a": 1e-6, "b": 3.0, "c": Length(5.0)}, {}) == {"a": 1e-6, "b": 3e6, "c": 5e6}


# Instance port resolution


def test_fixed_port_tables_need_no_pdk(stub_pdk):
    pdk = stub_pdk(models={"VCVS": ["x"]})
    assert s._get_ports("vcvs") == ("minus", "plus", "out", "gnd_")
    assert s._get_ports("capacitor") == ("minus", "plus")
    assert pdk.lookups == 0
    assert s._get_ports("VCVS") == ("x",)


def test_ports_from_models_then_cells(stub_pdk):
    stub_pdk(models={"both": ["o2", "o1"], "empty": [], "w1": ["b", "a"]},
             cells={"both": cell_with("c"), "empty": cell_with("o1", None, "in"), "only_cell": cell_with("e1", "o1")})
    assert s._get_ports("both") == ("o1", "o2")
    assert s._get_ports("empty") == ("in", "", "o1")
    assert s._get_ports("wg_w1") == ("a", "b")
    assert s._get_ports("only_cell") == ("o1", "e1")
    assert s._get_ports("unknown") == ()


def test_port_cache_keeps_results_and_failures_of_cells(stub_pdk):
    built = []

    def broken():
        built.append(1)
        raise RuntimeError("no cell")

    stub_pdk(cells={"broken": broken}, models={"m": ["o1"]})
    assert s._get_ports("broken") == s._get_ports("broken") == ()
    assert built == [1]
    assert s._get_ports("m") == ("o1",)
    stub_pdk(models={"m": ["changed"]})
    assert s._get_ports("m") == ("o1",)


def test_failing_model_propagates_and_is_not_cached(stub_pdk):
    pdk = stub_pdk()
    pdk.models["bad"] = lambda: 1 / 0
    for _ in range(2):
        with pytest.raises(ZeroDivisionError):
            s._get_ports("bad")
    assert s._get_ports.cache_info().currsize == 0


@pytest.mark.parametrize("ports, expected", [
    (["o2", "e1", "in1", "o1", "out", "a"], ("in1", "a", "out", "o1", "o2", "e1")),
    (("o10", "o2", "o1"), ("o1", "o2", "o10")),
    (["out1", "b", "in", "", "o"], ("in", "", "b", "out1", "o")),
])
def test_sort_ports(ports, expected):
    assert s._sort_ports(ports) == expected


@pytest.mark.parametrize("ports, i, expected", [(("a", "b"), 1, "b"), (("a", "b"), 2, "o3"), ((), 0, "o1")])
def test_get_port(ports, i, expected):
    assert s._get_port(ports, i) == expected


# Sub-circuit netlist and assembly (stub PDK and sax)


def test_ring_netlist(stub_pdk):
    stub_pdk(models=GENERIC)
    result = parse(RING, w=0.5)
    assert list(result) == ["ring"]
    ring = result["ring"]
    assert list(ring) == ["instances", "connections", "ports", "settings", "placements"]
    assert ring["ports"] == {"in": "X1,o1", "out": "X3,o2", "n3": "X2,o3"}
    assert list(ring["ports"]) == ["in", "out", "n3"]
    assert ring["connections"] == {"X1,o2": "X2,o1", "X2,o2": "X3,o1"}
    assert ring["instances"]["X1"] == {"component": "straight", "settings": {"length": 10.0}}
    assert ring["placements"] == {}


@pytest.mark.parametrize("body, message", [
    ("X1 p a straight\nX1 a b straight\nX2 b q straight",
     "Instance 'X1' is defined more than once in sub-circuit 'top'."),
    ("X1 a b straight\nX2 b c straight\nX3 b d straight",
     "Net 'b' is connected to more than two ports: ['X1,o2', 'X2,o1', 'X3,o1']. This is currently not supported."),
    ("X1 p n straight\nX2 p m straight",
     "Net 'p' is connected to more than two ports: ['X1,o1', 'X2,o1']. This is currently not supported."),
    ("X1 0 a straight\nX2 0 b straight\nX3 0 c straight",
     "Net '0' is connected to more than two ports: ['X1,o1', 'X2,o1', 'X3,o1']. This is currently not supported."),
])
def test_subcircuit_netlist_errors(stub_pdk, body, message):
    stub_pdk(models=GENERIC)
    with pytest.raises(s.ParseError) as raised:
        parse(f".subckt top p q\n{body}\n.ends")
    assert str(raised.value) == message


def test_netlist_details(stub_pdk):
    stub_pdk(models=GENERIC)
    text = """.subckt top p unused w=2u
X1 p a straight $ location=(5,6,7)
X3 a b c d bend * no placement
X2 b q mystery
.ends"""
    top = parse(text)["top"]
    assert top["instances"] == {"X1": {"component": "straight", "settings": {}},
                                "X3": {"component": "bend", "settings": {}},
                                "X2": {"component": "mystery", "settings": {}}}
    assert list(top["instances"]) == ["X1", "X3", "X2"]
    assert top["ports"] == {"p": "X1,o1", "c": "X3,o3", "d": "X3,o4", "q": "X2,o2"}
    assert top["connections"] == {"X1,o2": "X3,o1", "X3,o2": "X2,o1"}
    assert top["settings"] == {"w": 2.0}
    assert top["placements"] == {"X1": {"x": 5.0, "y": 6.0, "rotation": 7.0}}


def test_netlist_from_subckt_without_comments(stub_pdk):
    stub_pdk(models=GENERIC)
    ir, _ = ir_of(".subckt top p\nX1 p a straight\n.ends")
    assert s._netlist_from_subckt(ir, ir[1], {}) == s._netlist_from_subckt(ir, ir[1], {}, None) == {
        "instances": {"X1": {"component": "straight", "settings": {}}}, "connections": {},
        "ports": {"p": "X1,o1", "a": "X1,o2"}, "settings": {}, "placements": {}}


def test_netlist_reads_its_siblings_at_call_time(stub_pdk, monkeypatch):
    stub_pdk(models=GENERIC)
    patched = []
    monkeypatch.setattr(s, "_patch_settings", lambda settings, keymap: patched.append((settings, keymap)) or {"k": 1})
    monkeypatch.setattr(s, "_get_port", lambda ports, i: f"{ports[0]}_{i}")
    top = parse(".subckt top a w=1\nX1 a b straight l=2u\n.ends", settings_keymap={"l": "length"})["top"]
    assert patched == [({"l": 2e-06}, {"l": "length"}), ({"w": 1.0}, {"l": "length"})]
    assert top["instances"]["X1"]["settings"] == top["settings"] == {"k": 1}
    assert top["ports"] == {"a": "X1,o1_0", "b": "X1,o1_1"}


def test_assembly_renames_ports_of_own_subcircuits(stub_pdk):
    stub_pdk(models={**GENERIC, "shared": ["x1", "x2"]})
    text = """.subckt empty a
.ends
.subckt two a b
X1 a b straight
.ends
.subckt shared a b
X1 a b bend
.ends
.subckt shared a b
X1 b a bend
.ends
.subckt top p q r s t u v
Y1 p q r two
Y2 s t empty
Y3 u v shared
.ends"""
    result = parse(text)
    assert list(result) == ["top", "shared", "two"]
    assert s.sax.netlist_calls[-1].keys() == {"two", "shared", "top"}
    assert result["shared"]["ports"] == {"b": "X1,o1", "a": "X1,o2"}
    assert result["top"]["ports"] == {"p": "Y1,a", "q": "Y1,b", "r": "Y1,o3", "s": "Y2,o1", "t": "Y2,o2",
                                      "u": "Y3,x1", "v": "Y3,x2"}
    assert all(entry["placements"] == {} for entry in result.values())


def test_patch_ports_refuses_references_without_one_comma(stub_pdk):
    stub_pdk(models=GENERIC)
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        parse(".subckt top p\nX,1 p a straight\n.ends")
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 2, got 1\)$"):
        s._patch_ports({"a": {"instances": {}, "connections": {}, "ports": {"p": "X1"}}})


def test_patch_ports_reads_any_mapping_and_survives_a_netlist_changed_under_it():
    netlist = {"sub": {"instances": {}, "connections": {}, "ports": {"a": "X1,o1", "b": "X1,o2"}},
               "top": {"instances": {"Y1": {"component": "sub"}},
                       "connections": types.MappingProxyType({"Y1,o1": "Y1,o2"}),
                       "ports": types.MappingProxyType({"p": "Y1,o2"})}}
    s._patch_ports(netlist)
    assert (netlist["top"]["connections"], netlist["top"]["ports"]) == ({"Y1,a": "Y1,b"}, {"p": "Y1,b"})

    class Emptying(dict):
        def get(self, key, default=None):
            netlist.clear()  # drops the entry being patched
            return default
    netlist = {"top": {"instances": Emptying(Y1={}), "connections": {"Y1,o1": "Y1,o2"}, "ports": {}},
               "next": {"instances": {}, "connections": {}, "ports": {}}}
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        s._patch_ports(netlist)


def test_assembly_takes_model_dumps_and_refuses_unknown_keys(stub_pdk):
    stub_pdk(models=GENERIC)

    class Dumped:
        def __init__(self, nets):
            self.nets = nets

        def model_dump(self):
            return self.nets

    s.sax.netlist = Dumped
    assert list(parse(RING)["ring"]["ports"]) == ["in", "out", "n3"]
    s.sax.netlist = lambda nets: {**nets, "top_level": {"instances": {}, "connections": {}, "ports": {}}}
    with pytest.raises(KeyError, match="top_level"):
        parse(RING)


# Entry


@pytest.fixture
def open_files(monkeypatch):
    """Every file the reader opens, to check it was closed."""
    import builtins

    opened = []
    real_open = builtins.open

    def recording_open(*args, **kwargs):
        opened.append(real_open(*args, **kwargs))
        return opened[-1]

    monkeypatch.setattr(builtins, "open", recording_open)
    return opened


def test_paths_and_buffers(stub_pdk, tmp_path, open_files):
    import io

    stub_pdk(models=GENERIC)
    path = tmp_path / "ring.sp"
    path.write_text(RING, encoding="utf-8")
    by_text, by_path = s.parse_zq_spice(str(path)), s.parse_zq_spice(path)
    assert by_text == by_path == parse(RING)
    assert len(open_files) == 2 and all(f.closed for f in open_files)
    buffer = io.StringIO("junk that is skipped\n" + RING)
    buffer.seek(len("junk that is skipped\n"))
    assert s.parse_zq_spice(buffer) == by_text
    assert not buffer.closed


@pytest.mark.parametrize("content, error", [
    (b".subckt a\n.end\n", s.ParseError),
    (b".subckt a\nX1 a b \xff straight\n.ends\n", UnicodeDecodeError),
])
def test_files_close_on_failure(stub_pdk, tmp_path, open_files, content, error):
    path = tmp_path / "bad.sp"
    path.write_bytes(content)
    with pytest.raises(error):
        s.parse_zq_spice(path)
    assert len(open_files) == 1 and open_files[0].closed


@pytest.mark.parametrize("call, error, message", [
    (lambda tmp: s.parse_zq_spice(tmp / "missing.sp"), FileNotFoundError, None),
    (lambda tmp: s.parse_zq_spice(__import__("io").BytesIO(b"x")), TypeError,
     "Argument 'content' has incorrect type (expected str, got bytes)"),
    (lambda tmp: s.parse_zq_spice(b"ring.sp"), AttributeError, "'bytes' object has no attribute 'read'"),
    (lambda tmp: s.parse_zq_spice(3), AttributeError, "'int' object has no attribute 'read'"),
    (lambda tmp: s.parse_zq_spice("x", settings_keymap=[]), TypeError,
     "Argument 'settings_keymap' has incorrect type (expected dict, got list)"),
    (lambda tmp: s.parse_zq_spice("x", component_map=()), TypeError,
     "Argument 'component_map' has incorrect type (expected dict, got tuple)"),
    (lambda tmp: s._parse_zq_spice_into_ir("x", None), TypeError,
     "Argument 'component_map' has incorrect type (expected dict, got NoneType)"),
])
def test_entry_errors(stub_pdk, tmp_path, call, error, message):
    with pytest.raises(error) as raised:
        call(tmp_path)
    if message is not None:
        assert str(raised.value) == message


def test_entry_maps_and_keywords(stub_pdk):
    stub_pdk(models=GENERIC)
    params = {"w": 0.5, "component_map_not": 1}
    text = ".subckt top p\nX1 p a mzi width='w' len=3u\n.ends"
    result = s.parse_zq_spice(__import__("io").StringIO(text), {"width": "wg_width"}, {"mzi": "straight"}, **params)
    assert result["top"]["instances"]["X1"] == {"component": "straight", "settings": {"len": 3.0, "wg_width": 0.5}}
    assert params == {"w": 0.5, "component_map_not": 1}
    assert parse(text, settings_keymap={}, component_map={}, w=1) == parse(text, w=1)
    assert parse("") == {} and parse("\n \n") == {}


# Against the installed sax and the generic PDK


@pytest.fixture
def generic_project(host_project):
    import vantrel.core.pdk as pdk

    pdk.clear_caches()
    s._get_ports.cache_clear()
    yield host_project
    s._get_ports.cache_clear()
    pdk.clear_caches()


def test_sax_netlist_contract():
    import sax

    nets = {
        "inner": {"instances": {"X1": {"component": "straight", "settings": {"length": 1.0}}}, "connections": {},
                  "ports": {"in": "X1,o1", "out": "X1,o2"}, "settings": {},
                  "placements": {"X1": {"x": 1.0, "y": 2.0, "rotation": None}}},
        "outer": {"instances": {"Y1": {"component": "inner", "settings": {}}, "Y2": {"component": "inner",
                                                                                  "settings": {}}},
                  "connections": {"Y1,o2": "Y2,o1"}, "ports": {"a": "Y1,o1", "b": "Y2,o2"}, "settings": {},
                  "placements": {}},
    }
    result = sax.netlist(nets)
    assert isinstance(result, dict)
    assert list(result) == ["inner", "outer"]
    for name, entry in result.items():
        assert {"instances", "connections", "ports"} <= set(entry)
        entry["placements"] = nets[name]["placements"]
    assert result["inner"]["placements"]["X1"]["rotation"] is None
    assert sax.netlist({}) == {}


def test_end_to_end_on_the_generic_pdk(generic_project):
    import io

    text = RING + ".subckt two a b\nX1 a b straight $ location=(o1)(1,2, 90)\n.ends\n" \
                  ".subckt top p q r\nY1 p q r two\n.ends\n"
    path = generic_project.write("ring.sp", text)
    results = [s.parse_zq_spice(str(path)), s.parse_zq_spice(path), s.parse_zq_spice(io.StringIO(text))]
    assert results[0] == results[1] == results[2]
    result = results[0]
    assert list(result) == ["top", "two", "ring"]
    assert result["ring"]["ports"] == {"in": "X1,o1", "out": "X3,o2", "n3": "X2,o3"}
    assert result["ring"]["connections"] == {"X1,o2": "X2,o1", "X2,o2": "X3,o1"}
    assert result["ring"]["instances"]["X1"]["settings"] == {"length": 10.0}
    assert result["top"]["ports"] == {"p": "Y1,a", "q": "Y1,b", "r": "Y1,o3"}
    assert result["two"]["placements"] == {"X1": {"x": 1.0, "y": 2.0, "rotation": None, "port": "o1"}}
    assert s.parse_zq_spice(io.StringIO("")) == {}


# Fuzz of whole files

FILE_LINES = [
    ".subckt sub a b", ".ends", "X1 p n1 straight", "X2 n1 q bend", "X3 n1 n2 n3 splitter", "X4 n2 q straight",
    "Xa,b p n straight", "Y1 p q sub", "R1 p 0", "C1 q 0 1p", "E1 out 0 vcvs in 0 10", ".global 0",
    "X5 n1 n2 straight $ location=(1,2,3)", "X6 n3 p bend * location=(o1)(1,2,3)", "X7 q a bend $ location=(1,2)",
    "X8 a b straight w=1u l='w'", "+ l=2", "+ $ location=(0,0,0)", "* comment", "X9 = '", "X1 p q straight",
]


def fuzz_file(rng):
    lines = [".subckt top p q"] if rng.random() < 0.9 else []
    lines += [rng.choice(FILE_LINES) for _ in range(rng.randint(0, 12))]
    if rng.random() < 0.8:
        lines.append(".ends")
    data = "\n".join(lines).encode()
    if rng.random() < 0.05:
        at = rng.randint(0, len(data))
        data = data[:at] + b"\xff" + data[at:]
    if rng.random() < 0.2:
        data = data[: rng.randint(0, len(data))]
    return data
FILE_ALLOWED = ALLOWED + (KeyError, UnicodeDecodeError)


def test_fuzz_whole_files(stub_pdk, tmp_path, open_files):
    stub_pdk(models=GENERIC)
    rng = random.Random(17)
    path = tmp_path / "fuzz.sp"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _ in range(1000):
            path.write_bytes(fuzz_file(rng))
            try:
                result = s.parse_zq_spice(path, w=0.5)
            except FILE_ALLOWED:
                continue
            for entry in result.values():
                assert list(entry) == ["instances", "connections", "ports", "settings", "placements"]
                ends = [*entry["ports"].values(), *entry["connections"], *entry["connections"].values()]
                assert all(end.count(",") == 1 and end.split(",")[0] in entry["instances"] for end in ends)
    assert open_files and all(f.closed for f in open_files)


def _three_then_fail():
    yield from ({}, {}, {})
    raise AssertionError("read past the third item")


@pytest.mark.parametrize("parsed, error, message", [
    (5, TypeError, "cannot unpack non-iterable int object"),
    (_three_then_fail, ValueError, "too many values to unpack (expected 2)"),
    (lambda: iter([{}]), ValueError, "not enough values to unpack (expected 2, got 1)"),
])
def test_parse_result_is_unpacked_as_the_interpreter_does(monkeypatch, parsed, error, message):
    made = parsed() if callable(parsed) else parsed
    monkeypatch.setattr(s, "_parse_zq_spice_into_ir", lambda *args, **kwargs: made)
    with pytest.raises(error) as info:
        s.parse_zq_spice("x.sp")
    assert str(info.value) == message
