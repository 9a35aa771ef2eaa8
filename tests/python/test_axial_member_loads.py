"""A column loaded along its own axis: a cantilever (L = 6 m, clamped at its base, EI = 2.1e6 N·m²)
under a uniform line load q down its length at 0.42 of the critical value of that loading
(q_cr·L = 7.837·EI/L²) and a small lateral load H at its top. Its axial force runs from −qL at the
base to 0 at the top; the geometric stiffness of each member follows it along the member. One or
two members sway as the finely meshed column does, by either second-order method, with and without
an axial spring in an end hinge (which lets the member carry load that its nodes' elongation does
not show), and the meshed column sways by the amplification 1/(1 − 0.42) of its first-order sway."""
import json

import pytest

import varn_calculations as vc
from conftest import dumps, load_example, node

E, G = 2.1e11, 8.1e10
I = 1e-5                      # both bending planes alike
AREA = 5e-3
L = 6.0
EI = E * I
Q_CR = 7.837347 * EI / L ** 3  # cantilever under its own uniform axial load
RATIO = 0.42
Q = RATIO * Q_CR
H = 1000.0
SPRING = 1.2e8                # N/m, the axial spring of an end hinge (E·A/L of one member is 1.75e8)
MESHED = 16


def condition(kind):
    return {"condition_type": kind}


def column(members, method, variant):
    model = load_example()
    model["settings"]["unit_settings"] = {"lengthUnit": "m", "forceUnit": "N", "densityUnit": "kg/m3",
                                          "pressureUnit": "Pa"}
    model["settings"]["analysis_options"].update(order="Nonlinear", solve_loadcases=True, nonlinear_method=method)
    model["materials"] = [{"id": 1, "name": "Steel", "e_mod": E, "g_mod": G, "density": 7850.0,
                           "yield_stress": 3.55e8}]
    model["sections"] = [{"id": 1, "name": "S", "material": 1, "h": 0.2, "b": 0.2, "i_y": I, "i_z": I,
                          "j": 2e-5, "area": AREA, "i_w": 0.0}]
    model["nodal_supports"] = [
        {"id": 1, "classification": "Clamp", "displacement_conditions": {a: condition("Fixed") for a in "XYZ"},
         "rotation_conditions": {a: condition("Fixed") for a in "XYZ"}}]
    parts = []
    for i in range(members):
        parts.append({"id": i + 1, "start_node": node(i + 1, 0.0, 0.0, L * i / members, support=1 if i == 0 else None),
                      "end_node": node(i + 2, 0.0, 0.0, L * (i + 1) / members), "section": 1,
                      "rotation_angle": 0.0, "classification": "Column", "weight": 0.0, "member_type": "Normal"})
    # A hinge record makes a COROTATIONAL run solve by the P-delta method alone (as documented);
    # an empty one changes nothing else.
    hinge = {"id": 1, "hinge_type": "Custom"}
    if variant == "spring at the top":
        parts[-1]["end_hinge"] = 1
        hinge["translational_release_vx"] = SPRING
    elif variant == "spring at the base":
        parts[0]["start_hinge"] = 1
        hinge["translational_release_vx"] = SPRING
    elif variant == "hinge record":
        parts[-1]["end_hinge"] = 1
    model["memberhinges"] = [hinge] if variant != "plain" else []
    model["member_sets"] = [{"id": 1, "members": parts}]
    model["load_cases"] = [{
        "id": 1, "name": "LC",
        "nodal_loads": [{"id": 1, "node": members + 1, "load_case": 1, "magnitude": H,
                         "direction": [1.0, 0.0, 0.0], "load_type": "Wind"}],
        "nodal_moments": [],
        "distributed_loads": [{"member": i + 1, "load_case": 1, "magnitude": Q, "direction": [0.0, 0.0, -1.0],
                               "start_frac": 0.0, "end_frac": 1.0, "end_magnitude": Q} for i in range(members)],
        "rotation_imperfections": [], "translation_imperfections": []}]
    model["load_combinations"] = []
    return model


def sway(members, method, variant):
    results = json.loads(vc.calculate_from_json(dumps(column(members, method, variant))))["results"]
    return results["loadcases"]["LC"]["displacement_nodes"][str(members + 1)]["dx"]


METHODS = ["P_DELTA", "COROTATIONAL"]
VARIANTS = ["plain", "hinge record", "spring at the top", "spring at the base"]
# The discretisation error a column of one or two cubic members may keep against the meshed one:
# the force varying along each member is integrated exactly, so what remains is the cubic shape
# of the deflection (a fraction of a per cent here), well inside these bounds; the mean force over
# a member instead would put one member 73 % and two members 10 % above the meshed sway.
WITHIN = {1: 0.03, 2: 0.015}


@pytest.fixture(scope="module")
def meshed():
    return {(method, variant): sway(MESHED, method, variant) for method in METHODS for variant in VARIANTS}


@pytest.mark.parametrize("members", [1, 2])
@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("method", METHODS)
def test_one_or_two_members_sway_as_the_meshed_column(meshed, method, variant, members):
    reference = meshed[(method, variant)]
    assert sway(members, method, variant) == pytest.approx(reference, rel=WITHIN[members])


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("method", METHODS)
def test_the_meshed_column_sways_by_the_amplification(meshed, method, variant):
    first_order = H * L ** 3 / (3.0 * EI)
    # 1/(1 − P/P_cr) is exact only when the first-order deflection has the shape of the buckling
    # mode; the tip-load deflection of this column departs from the mode of its own axial load by
    # about 1 % of the amplified sway (the series of the other modes). An axial spring moves the
    # top along the column only, which the sway does not see.
    assert meshed[(method, variant)] == pytest.approx(first_order / (1.0 - RATIO), rel=0.02)
