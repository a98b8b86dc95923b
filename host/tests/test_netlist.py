"""The kernel's netlist models: entry texts, net equality and hash, the merge rule, the schematic."""

import pallumet
import pydantic
import pytest
from pallumet.netlist import CellPortRef, DSchema, Net, Netlist, NetlistInstance, PortArrayRef, PortRef


def p(instance, port):
    return PortRef(instance=instance, port=port)


def test_entries_texts_and_kinds():
    arr = PortArrayRef(instance="arr", port="o1", ia=1, ib=2)
    assert (str(p("s1", "o2")), str(arr), str(CellPortRef(name="in"))) == ("s1,o2", "arr<1.2>,o1", "in")
    assert isinstance(arr, PortRef) and not isinstance(CellPortRef(name="in"), PortRef)
    assert len({p("s1", "o1"), p("s1", "o1")}) == 1
    with pytest.raises(pydantic.ValidationError):
        p("s1", "o1").port = "o2"


def test_net_equality_and_hash_ignore_entry_order_only():
    a, b, cell = p("s1", "o1"), p("s2", "o1"), CellPortRef(name="in")
    net = Net([b, cell, a])
    assert net.root == [cell, a, b]
    assert list(net) == net.root
    same = Net([a, b, cell])
    assert net == same and hash(net) == hash(same)
    assert {net, same} == {net}
    different = [
        Net([a, b]),  # fewer entries
        Net([PortArrayRef(instance="s1", port="o1", ia=0, ib=0), b, cell]),  # an array entry is not a plain one
        Net([p("s1", "o2"), b, cell]),
    ]
    assert all(other != net for other in different)
    assert {net} - {same, *different} == set()
    assert {net, *different} - {same} == set(different)


@pytest.mark.parametrize(
    ("nets", "mapping", "expected"),
    [
        # ports of one group take the group's first name; nets that then share an entry merge
        (
            [[p("a", "o2"), p("b", "o1")], [p("a", "o3"), p("c", "o1")], [p("d", "o1"), p("e", "o1")]],
            {"splitter": [["o2", "o3"]]},
            [{"a,o2", "b,o1", "c,o1"}, {"d,o1", "e,o1"}],
        ),
        # the instance's cell name is a key as well; duplicates go
        (
            [[p("a", "o1"), p("b", "o1")], [p("b", "o2"), p("a", "o1")]],
            {"wg_cell": [["o1", "o2"]]},
            [{"a,o1", "b,o1"}],
        ),
        # cell ports follow the groups under the cell's own name
        (
            [[CellPortRef(name="in2"), p("a", "o1")], [CellPortRef(name="in1"), p("b", "o1")]],
            {"top": [["in1", "in2"]]},
            [{"in1", "a,o1", "b,o1"}],
        ),
        # array entries keep their indices
        (
            [[PortArrayRef(instance="a", port="o3", ia=1, ib=0), p("b", "o1")]],
            {"splitter": [["o2", "o3"]]},
            [{"a<1.0>,o2", "b,o1"}],
        ),
    ],
)
def test_lvs_equivalent_merge_rule(nets, mapping, expected):
    instances = {
        "a": NetlistInstance(name="a", component="splitter", cell="wg_cell"),
        "b": NetlistInstance(name="b", component="straight", cell="wg_cell"),
        "c": NetlistInstance(name="c", component="straight"),
    }
    original = Netlist(instances=instances, nets=[Net(n) for n in nets])
    before = original.model_copy(deep=True)
    merged = original.lvs_equivalent("top", equivalent_ports=mapping)
    assert [set(map(str, net)) for net in merged.nets] == expected
    assert original == before
    assert merged.instances == original.instances and merged is not original


@pytest.mark.parametrize("mapping", [None, {}])
def test_lvs_equivalent_without_mapping_is_an_equal_copy(mapping):
    original = Netlist(
        instances={"a": NetlistInstance(name="a", component="x")},
        nets=[Net([p("a", "o1"), p("b", "o1")]), Net([p("a", "o1"), p("c", "o1")])],
    )
    copy = original.lvs_equivalent("top", equivalent_ports=mapping)
    assert copy == original and copy is not original and copy.nets is not original.nets


def test_schema_validation_and_netlist():
    schema = DSchema.model_validate(
        {
            "name": "chain",
            "instances": {"s1": "straight", "s2": {"component": "bend", "settings": {"radius": 5}}},
            "placements": {"s2": {"x": 10}},
            "ports": {"in": "s1,o1"},
            "nets": [{"p1": "s1,o2", "p2": "s2,o1"}],
            "routes": {},
            "unknown": [1, 2],
        }
    )
    assert pallumet.DSchema is DSchema
    # "nets" is data only until connections are made
    assert schema.netlist().nets == [Net([CellPortRef(name="in"), p("s1", "o1")])]
    schema.create_connection(p("s1", "o2"), p("s2", "o1"))
    netlist = schema.netlist()
    assert [set(map(str, net)) for net in netlist.nets] == [{"s1,o2", "s2,o1"}, {"in", "s1,o1"}]
    assert {name: (i.component, i.settings) for name, i in netlist.instances.items()} == {
        "s1": ("straight", {}),
        "s2": ("bend", {"radius": 5}),
    }
    assert netlist.instances.get("s3") is None
    with pytest.raises(TypeError):
        schema.create_connection("s1,o1", p("s2", "o2"))


@pytest.mark.parametrize("document", [None, [], "text", {"instances": {"s1": {"settings": {}}}}])
def test_schema_refuses_documents(document):
    with pytest.raises(pydantic.ValidationError):
        DSchema.model_validate(document)
