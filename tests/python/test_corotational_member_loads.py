"""Member line loads under second-order analysis through the module: a combination of one load
case with factor 1 gives that case's results, on both second-order methods and on both solve
paths (a single load case solved on the model itself, several solved side by side), whether
the case holds nodal loads or skew member loads over the whole or part of a member; and the tip
twist of a cantilever bent by a skew line load, modelled as one member, against the same
cantilever in many members.

Models in the example's units (m, kN, MPa).
"""
import copy
import json

import pytest

import varn_calculations as vc
from conftest import dumps, load_example, node
from result_sets import set_values

LENGTH = 3.0


def beam(member_id, a, b):
    return {"id": member_id, "start_node": a, "end_node": b, "section": 1, "rotation_angle": 0.0,
            "classification": "Beam", "weight": 0.0, "member_type": "Normal"}


def line_load(member_id, q, direction, start, end):
    return {"member": member_id, "load_case": 1, "magnitude": q, "end_magnitude": q, "direction": list(direction),
            "start_frac": start, "end_frac": end}


def skew_loads(count, q, direction, start=0.0, end=1.0):
    """The line load q along `direction` over [start, end] of the cantilever's length, on its
    `count` members."""
    loads = []
    for i in range(count):
        a, b = i / count, (i + 1) / count
        lo, hi = max(a, start), min(b, end)
        if hi > lo:
            loads.append(line_load(i + 1, q, direction, (lo - a) * count, (hi - a) * count))
    return loads


def cantilever(count, distributed=(), nodal=(), method="COROTATIONAL"):
    """A cantilever of LENGTH along X in `count` members, clamped at node 1, with a section of
    unequal bending stiffnesses: EI_y = 2.1e4, EI_z = 6.3e3 kN*m^2, GJ = 1.6e3 kN*m^2."""
    nodes = [node(i + 1, LENGTH * i / count, support=1 if i == 0 else None) for i in range(count + 1)]
    model = load_example()
    model["member_sets"] = [{"id": 1, "members": [beam(i + 1, nodes[i], nodes[i + 1]) for i in range(count)]}]
    model["load_cases"] = [{
        "id": 1, "name": "LC1", "distributed_loads": list(distributed),
        "nodal_loads": [{"id": k + 1, "node": n, "load_case": 1, "magnitude": m, "direction": list(d),
                         "load_type": "Dead"} for k, (n, m, d) in enumerate(nodal)],
        "nodal_moments": [], "rotation_imperfections": [], "translation_imperfections": []}]
    model["load_combinations"] = []
    section = model["sections"][0]
    section.update({"i_y": 1e-4, "i_z": 3e-5, "j": 2e-5, "area": 1e-2})
    model["sections"] = [section]
    model["settings"]["analysis_options"].update({"order": "Nonlinear", "nonlinear_method": method,
                                                  "tolerance": 1e-8})
    return model


def assert_same_state(actual, expected, rel):
    """Every value of the two sets agrees to rel of the largest of its kind in the set: node
    translations, node rotations, forces and moments of the reactions, of the member ends and
    of the stations (a value that vanishes by symmetry compares against its kind, not itself)."""
    a, e = set_values(actual), set_values(expected)
    assert a.keys() == e.keys()

    def kind(key):
        component = key[-1]
        return key[0], "linear" if component[0] in "df" else "angular" if component[0] in "rm" else component

    scale = {}
    for key, v in e.items():
        scale[kind(key)] = max(scale.get(kind(key), 0.0), abs(v))
    for key, v in e.items():
        tol = rel * scale[kind(key)]
        assert abs(a[key] - v) <= tol, f"{key}: {a[key]} != {v} (tol {tol})"


def run(model):
    out = json.loads(vc.calculate_from_json(dumps(model)))
    assert "results" in out, out
    return out["results"]


# Loads that bend the cantilever through some 0.1-0.3 rad about both axes.
LOADS = {
    "nodal": dict(nodal=[(5, 450.0, (0.0, 1.0, -1.0))]),
    "uniform skew": dict(distributed=skew_loads(4, 400.0, (0.0, 1.0, -1.0))),
    "partial skew": dict(distributed=skew_loads(4, 400.0, (0.3, 0.7, -1.0), 0.2, 0.9)),
}


# A combination of one case with factor 1 applies the case's loads in the same way: the same
# state to the solver's tolerance. Each solve stops within a relative residual of 1e-8; the two
# may stop at different points of that ball (the combination starts from a predictor), which on
# this cantilever (stiffness ratio EA*L^2/EI some 1e4) moves the values by up to about 1e-8 x
# 1e4 of their scale: 1e-5 of each kind's largest value holds with room. One case is solved on
# the model itself, two side by side on copies: both paths.
@pytest.mark.parametrize("path", ["one case", "two cases"])
@pytest.mark.parametrize("method", ["P_DELTA", "COROTATIONAL"])
@pytest.mark.parametrize("loads", list(LOADS), ids=lambda k: k.replace(" ", "_"))
def test_combination_of_one_case_is_the_case(loads, method, path):
    model = cantilever(4, method=method, **LOADS[loads])
    if path == "two cases":
        other = copy.deepcopy(model["load_cases"][0])
        other.update({"id": 2, "name": "LC2", "distributed_loads": [], "nodal_loads": []})
        model["load_cases"].append(other)
    model["load_combinations"] = [{"id": 1, "name": "C1", "load_cases_factors": {"1": 1.0}, "check": "ALL",
                                   "limit_state": "ULS"}]
    out = run(model)
    case, combination = out["loadcases"]["LC1"], out["loadcombinations"]["C1"]
    assert max(abs(d["rz"]) for d in case["displacement_nodes"].values()) > 0.1  # well into large rotations
    assert_same_state(combination, case, 1e-5)


def tip_twist(count, loads):
    direction, start, end = loads
    model = cantilever(count, distributed=skew_loads(count, 400.0, direction, start, end))
    return run(model)["loadcases"]["LC1"]["displacement_nodes"][str(count + 1)]["rx"]


# The skew load bends the cantilever about both axes (tip rotations about 0.3 rad about Z and
# 0.1 rad about Y); with unequal bending stiffnesses the axis does not bend in the plane of the
# load, whose moment about the bent axis twists it, and the two finite bendings turn the tip
# about X besides. The member's line load rides on its bent axis (its moments turn with the
# chord, its offset from the chord gives it a torque), so the tip turns about X as the meshed
# cantilever's does. One member carries the torque only through its cubic deflection, one
# twist per member and the frame that follows the mean of its ends: its tip twist comes
# within 10 % of the meshed answer, and the error falls to a few per mille once the cantilever
# has two members, converging to the meshed answer as they double (measured: 6 %, 0.2 %,
# 0.3 %, 0.1 % for 1, 2, 4, 8 members under the uniform load; 9 %, 0.7 %, 0.2 %, 0.04 % under
# the partial one).
@pytest.mark.parametrize("loads", [((0.0, 1.0, -1.0), 0.0, 1.0), ((0.3, 0.7, -1.0), 0.2, 0.9)],
                         ids=["uniform", "partial"])
def test_tip_twist_of_a_skew_line_load_converges_to_the_meshed_cantilever(loads):
    meshed = tip_twist(32, loads)
    assert meshed < -0.02  # a twist of the bent cantilever, not round-off
    assert tip_twist(1, loads) == pytest.approx(meshed, rel=0.10)
    for count in (2, 4, 8):
        assert tip_twist(count, loads) == pytest.approx(meshed, rel=0.01), count
