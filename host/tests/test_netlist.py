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


# -- netlists extracted from kernel cells ------------------------------------------------------------


def extracted(cell, **options):
    return {name: {frozenset(map(str, net)) for net in nl.nets} for name, nl in cell.netlist(**options).items()}


@pytest.fixture
def chain():
    """Two straights abutting at (10, 0), a third unnamed one apart, an array of two, and two cell ports."""
    import klayout.db as kdb

    kl = pallumet.KernelLayout("NET")
    wg = kl.create_cell("wg")
    wg.create_port("o1", (0, 0), 180)
    wg.create_port("o2", (10, 0), 0)
    wg.factory_name = "straight"
    top = kl.create_cell("top")
    top.create_inst(wg, name="s1")
    top.create_inst(wg, kdb.DCplxTrans(10, 0), name="s2")
    top.create_inst(wg, kdb.DCplxTrans(1, 180, False, 30, 0))  # o2 back on (20, 0), unnamed
    top.create_inst(wg, kdb.DCplxTrans(0, 50), name="arr", na=2, a=kdb.DVector(10, 0))
    top.create_port("in", (0, 0), 180)
    top.create_port("far", (99, 99), 0)
    return top


def test_cell_netlist_groups_ports_by_position(chain):
    nets = extracted(chain)
    assert nets["wg"] == set()
    assert nets["top"] == {
        frozenset({"in", "s1,o1"}),
        frozenset({"s1,o2", "s2,o1"}),
        frozenset({"s2,o2", "wg_30000_0,o2"}),  # the unnamed instance under its default name
        frozenset({"arr<0.0>,o2", "arr<1.0>,o1"}),  # array elements abut
    }
    top = chain.netlist()["top"]
    assert {n: (i.component, i.cell) for n, i in top.instances.items()} == dict.fromkeys(
        ["s1", "s2", "wg_30000_0", "arr"], ("straight", "wg")
    )
    arr_net = next(net for net in top.nets if any(isinstance(e, PortArrayRef) for e in net))
    assert all(isinstance(e, PortArrayRef) for e in arr_net)


def test_cell_netlist_options(chain):
    named_only = chain.netlist(ignore_unnamed=True, connectivity=[("M1", "VIA1", "M2")])["top"]
    assert "wg_30000_0" not in named_only.instances
    assert frozenset({"s2,o2"}) not in {frozenset(map(str, n)) for n in named_only.nets}
    merged = extracted(chain, equivalent_ports={"straight": [["o1", "o2"]]}, ignore_unnamed=True)["top"]
    assert frozenset({"in", "s1,o1", "s2,o1"}) in merged


def test_cell_from_yaml_matches_its_schematic(tmp_path, monkeypatch):
    import orbisk
    from orbisk import pdk as pdk_module

    monkeypatch.setattr(pdk_module, "_active", None)
    orbisk.generic_tech.get_generic_pdk.__wrapped__().activate()
    path = tmp_path / "chain.pic.yml"
    path.write_text(
        "instances:\n  s1: straight\n  s2: {component: bend}\nplacements:\n  s2: {x: 10}\n"
        "ports:\n  in: s1,o1\n  out: s2,o2\nnets:\n  - {p1: 's1,o2', p2: 's2,o1'}\n"
    )
    cell = orbisk.read.from_yaml(path)
    layout = cell.netlist(ignore_unnamed=True)[cell.name]
    schematic = cell.schematic.netlist()
    assert set(layout.nets) == set(schematic.nets) and len(layout.nets) == 3
    assert set(layout.instances) == set(schematic.instances) == {"s1", "s2"}
