"""Solutions that must not come back as results, through the module: a structure that is a
mechanism (every tie slack, a pin-jointed frame that can sway, a node held only by struts that
are pulled) is refused naming the node and the DOF that nothing holds; a chain of elements so
short that the reactions can no longer balance the loads is refused as too ill-conditioned. And
the other side of it: sound models, a slender but well-posed chain among them, are solved, their
reactions balancing the loads."""
import json
import math
import re
import sys

import pytest

import varn_calculations as vc
from conftest import FIXTURES, dumps, node
from equilibrium import assert_reactions_balance_loads
from test_statics_closed_forms import E, FIXED_ALL, member, model_with, run, section, support

EPS = sys.float_info.epsilon
PINNED = 3
P = 1000.0  # N


def pinned_support():
    return {"id": PINNED, "classification": "Support",
            "displacement_conditions": {a: {"condition_type": "Fixed"} for a in "XYZ"},
            "rotation_conditions": {a: {"condition_type": "Free"} for a in "XYZ"}}


def nodal_load(node_id, direction, magnitude=P):
    return {"nodal_loads": [{"id": 1, "node": node_id, "load_case": 1, "magnitude": magnitude,
                             "direction": direction, "load_type": "Dead"}]}


def hung_node(direction):
    """Node 3 hangs 1 m below the middle of two pinned points 4 m apart, on two ties."""
    ties = [member(1, node(1, 0.0, support=PINNED), node(3, 2.0, 0.0, -1.0), "Tension"),
            member(2, node(2, 4.0, support=PINNED), node(3, 2.0, 0.0, -1.0), "Tension")]
    return model_with(ties, [pinned_support()], nodal_load(3, direction))


def swaying_portal():
    """Two columns and a beam, all pin-jointed bars, the feet pinned: the portal sways."""
    bars = [member(1, node(1, 0.0, support=PINNED), node(2, 0.0, 0.0, 3.0), "Truss"),
            member(2, node(2, 0.0, 0.0, 3.0), node(3, 3.0, 0.0, 3.0), "Truss"),
            member(3, node(3, 3.0, 0.0, 3.0), node(4, 3.0, support=PINNED), "Truss")]
    return model_with(bars, [pinned_support()], nodal_load(2, [1.0, 0.0, 0.0]))


def braced_portal():
    model = swaying_portal()
    model["member_sets"][0]["members"].append(
        member(4, node(1, 0.0, support=PINNED), node(3, 3.0, 0.0, 3.0), "Truss"))
    return model


def node_on_struts(direction):
    """Node 3 held by four struts from pinned points around and below it."""
    top = node(3, 2.0, 0.0, 1.0)
    struts = [member(1, node(1, 0.0, support=PINNED), top, "Compression"),
              member(2, node(2, 4.0, support=PINNED), top, "Compression"),
              member(3, node(4, 2.0, 1.0, 0.0, support=PINNED), top, "Compression"),
              member(4, node(5, 2.0, -1.0, 0.0, support=PINNED), top, "Compression")]
    return model_with(struts, [pinned_support()], nodal_load(3, direction))


def cantilever(elements, length):
    """A cantilever along X in `elements` equal beams, clamped at node 1, tip load down in Z."""
    beams = [member(i, node(i, length * (i - 1) / elements, support=FIXED_ALL if i == 1 else None),
                    node(i + 1, length * i / elements)) for i in range(1, elements + 1)]
    return model_with(beams, [support(FIXED_ALL)], nodal_load(elements + 1, [0.0, 0.0, -1.0]))


MECHANISMS = [
    # Pushed up, both ties go slack and nothing holds the node.
    ("every tie slack", lambda: hung_node([0.0, 0.0, 1.0]), 3, "UZ"),
    # Without a diagonal the loaded corner moves sideways against the bars' stabilising terms only.
    ("pin-jointed portal", swaying_portal, 2, "UX"),
    # Pulled up, every strut is in tension and switches off.
    ("struts in tension", lambda: node_on_struts([0.0, 0.0, 1.0]), 3, "UZ"),
]


@pytest.mark.parametrize("name,build,node_id,dof", MECHANISMS, ids=[m[0] for m in MECHANISMS])
def test_a_mechanism_is_refused_naming_the_free_node_and_dof(name, build, node_id, dof):
    with pytest.raises(RuntimeError) as err:
        run(build())
    assert str(err.value) == (f"LC 1 linear error: Structure is a mechanism: node {node_id} is free to move "
                              f"in {dof} (LC 1)")


SECOND_ORDER_MECHANISMS = [m for m in MECHANISMS if m[0] != "pin-jointed portal"]


@pytest.mark.parametrize("name,build,node_id,dof", SECOND_ORDER_MECHANISMS,
                         ids=[m[0] for m in SECOND_ORDER_MECHANISMS])
def test_a_mechanism_is_refused_in_second_order_too(name, build, node_id, dof):
    # The final state is judged by what the stabilising terms and the traces of switched-off
    # members carry. (The swaying portal fails earlier: its tangent loses positive definiteness,
    # and the mechanism of its elastic structure is named then, which may be its sway out of
    # plane; see test_sound_models.)
    model = build()
    model["settings"]["analysis_options"]["order"] = "Nonlinear"
    with pytest.raises(RuntimeError) as err:
        run(model)
    assert str(err.value) == (f"LC 1 second-order error: Structure is a mechanism: node {node_id} is free to "
                              f"move in {dof} (LC 1)")


SOUND_COUNTERPARTS = [
    ("ties taut", lambda: hung_node([0.0, 0.0, -1.0])),
    ("braced portal", braced_portal),
    ("struts in compression", lambda: node_on_struts([0.0, 0.0, -1.0])),
]


@pytest.mark.parametrize("name,build", SOUND_COUNTERPARTS, ids=[m[0] for m in SOUND_COUNTERPARTS])
def test_the_same_structures_held_are_solved_and_balance(name, build):
    model = build()
    result = run(model)["results"]["loadcases"]["LC"]
    assert_reactions_balance_loads(model, result)


def test_a_beam_that_only_bars_hold_can_turn_about_its_axis():
    # A beam hung by two ties at its ends: nothing resists its twist, which the message names.
    beam = member(1, node(1, 0.0), node(2, 4.0))
    ties = [member(2, node(3, 0.0, 0.0, 2.0, support=PINNED), node(1, 0.0), "Tension"),
            member(3, node(4, 4.0, 0.0, 2.0, support=PINNED), node(2, 4.0), "Tension")]
    with pytest.raises(RuntimeError) as err:
        run(model_with([beam] + ties, [pinned_support()], nodal_load(2, [0.0, 0.0, -1.0])))
    assert re.fullmatch(r"LC 1 linear error: Stiffness matrix is singular or near-singular: "
                        r"node [12] is free to move in RX", str(err.value)), str(err.value)


# Reactions are recovered from the members' end forces, so their balance with the loads carries
# the rounding of the element matrices and their assembly: eps·|K||u| at every node, where |K||u|
# exceeds the load by 4N^3 for a cantilever of N elements at its tip, summed over the N nodes of
# the load path (about N^3.5 eps: 8e-4 was seen at N = 2000). Beyond one part in ten thousand of
# imbalance the engine refuses the result. Each direction is judged against its own loads and
# reactions: a column of 5,000 elements of 1 mm loses some 4 % of its lateral load whether or
# not it also carries 207.6 kN along its axis, which measured against the axial load would pass
# as 1e-4.
ILL_CONDITIONED = [
    ("4000 elements of 5 mm", 4000, 20.0, 0.0),
    ("10,000 elements of 1 cm", 10000, 100.0, 0.0),
    ("5000 elements of 1 mm", 5000, 5.0, 0.0),
    ("5000 elements of 1 mm under an axial load", 5000, 5.0, 207.6e3),
]


@pytest.mark.parametrize("name,elements,length,axial", ILL_CONDITIONED, ids=[c[0] for c in ILL_CONDITIONED])
def test_a_chain_too_slender_for_the_arithmetic_is_refused(name, elements, length, axial):
    model = cantilever(elements, length)
    if axial:
        load = dict(model["load_cases"][0]["nodal_loads"][0], id=2, magnitude=axial, direction=[-1.0, 0.0, 0.0])
        model["load_cases"][0]["nodal_loads"].append(load)
    with pytest.raises(RuntimeError) as err:
        run(model)
    message = str(err.value)
    match = re.fullmatch(r"LC 1 linear error: Stiffness matrix is too ill-conditioned: the reactions miss the "
                         r"loads by (\S+) \(LC 1\)", message)
    assert match, message
    # The ratio reported is the imbalance found; it is above the engine's limit of 1e-4.
    assert float(match.group(1)) > 1e-4


@pytest.mark.parametrize("n,length", [(100, 20.0), (400, 20.0)], ids=["100 elements of 20 cm", "400 elements of 5 cm"])
def test_a_slender_chain_within_the_arithmetic_is_solved_and_balances(n, length):
    # The reactions balance the load to the rounding of the member end forces along the chain,
    # eps·4N³ of the load per node over N nodes that may add up in one sense: 4·N⁴·eps (2.3e-5 at
    # N = 400), inside the engine's limit of 1e-4.
    model = cantilever(n, length)
    result = run(model)["results"]["loadcases"]["LC"]
    assert_reactions_balance_loads(model, result, rel_tol=4.0 * n ** 4 * EPS)
    # The tip deflects as the closed form says, to the same bound.
    tip = -P * length ** 3 / (3.0 * E * section(1)["i_y"])
    assert result["displacement_nodes"][str(n + 1)]["dz"] == pytest.approx(tip, rel=4.0 * n ** 4 * EPS)


SOUND_FIXTURES = ["model_full_m_n.json", "model_full_mm_kn.json", "space_frame_two_storeys.json",
                  "x_braced_portal_tension_diagonals.json", "cantilever_with_tension_hanger.json",
                  "node_on_ties_started_from_poor_guess.json"]


@pytest.mark.parametrize("fixture", SOUND_FIXTURES)
def test_sound_fixtures_are_never_refused(fixture):
    model = json.loads((FIXTURES / fixture).read_text(encoding="utf-8"))
    out = json.loads(vc.calculate_from_json(dumps(model)))
    sets = list(out["results"]["loadcases"].values()) + list(out["results"]["loadcombinations"].values())
    assert sets
