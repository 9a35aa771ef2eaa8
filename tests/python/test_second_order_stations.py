"""Section stations of second-order results: the equilibrium of the deformed member.

A station of a P-delta or co-rotational result carries, beside the start end force and the loads
before it, the moment of the axial force about the deflected section. Checked against the
beam-column closed forms (a cantilever column with a lateral tip load, a simply supported beam
under a uniform load), on one member and as the member is divided, in both drawing directions.
That drawing members the other way round leaves the stations of random frames unchanged is one
of the model relations (test_model_relations.py).
"""
import json
import math

import pytest

import varn_calculations as vc
from conftest import dumps

E, G = 2.1e11, 8.1e10
METHODS = ("P_DELTA", "COROTATIONAL")
FIXED = {"condition_type": "Fixed"}
FREE = {"condition_type": "Free"}


def support(support_id, translations, rotations):
    """Translations and rotations fixed on the global axes named, free on the others."""
    return {"id": support_id, "classification": "Support",
            "displacement_conditions": {a: dict(FIXED if a in translations else FREE) for a in "XYZ"},
            "rotation_conditions": {a: dict(FIXED if a in rotations else FREE) for a in "XYZ"}}


def model(members, nodal_loads, line_loads, supports, inertia, method, **section_extra):
    section = {"id": 1, "name": "Beam-column", "material": 1, "h": 0.3, "b": 0.3, "i_y": inertia,
               "i_z": inertia, "j": 2e-5, "area": 1e-2, "i_w": 0.0, **section_extra}
    case = {"id": 1, "name": "Case", "nodal_loads": nodal_loads, "nodal_moments": [],
            "distributed_loads": line_loads, "rotation_imperfections": [], "translation_imperfections": []}
    return {
        "member_sets": [{"id": 1, "classification": "Members", "members": members}],
        "load_cases": [case], "load_combinations": [], "imperfection_cases": [],
        "settings": {"id": 1, "analysis_options": {
            "id": 1, "solve_loadcases": True, "solver": "direct", "tolerance": 1e-8, "max_iterations": 50,
            "dimensionality": "3D", "order": "Nonlinear", "rigid_strategy": "LinearMpc", "nonlinear_method": method},
            "general_info": {"project_name": "stations", "author": "tests", "version": "1"},
            "unit_settings": {"lengthUnit": "m", "forceUnit": "N", "densityUnit": "kg/m3", "pressureUnit": "Pa"}},
        "materials": [{"id": 1, "name": "Steel", "e_mod": E, "g_mod": G, "density": 7850.0, "yield_stress": 3.55e8}],
        "sections": [section],
        "nodal_supports": supports,
    }


def line(points, reverse, supports):
    """Members joining consecutive points (node ids 1, 2, ...), each drawn from the lower to the
    higher id, or the other way round; supports: node id -> support id."""
    def node(i):
        n = {"id": i + 1, "X": points[i][0], "Y": points[i][1], "Z": points[i][2]}
        if i + 1 in supports:
            n["nodal_support"] = supports[i + 1]
        return n

    members = []
    for i in range(len(points) - 1):
        a, b = (node(i + 1), node(i)) if reverse else (node(i), node(i + 1))
        members.append({"id": i + 1, "start_node": a, "end_node": b, "section": 1, "rotation_angle": 0.0,
                        "classification": "Member", "weight": 0.0, "member_type": "Normal"})
    return members


def stations_along(results, count, length, reverse, component):
    """(distance from node 1, moment) at every station of a line of `count` equal members."""
    out = []
    piece = length / count
    for i in range(count):
        for st in results["member_results"][str(i + 1)]["section_forces"]:
            xi = 1.0 - st["x_frac"] if reverse else st["x_frac"]
            out.append(((i + xi) * piece, st["forces"][component]))
    return out


def run(m):
    return json.loads(vc.calculate_from_json(dumps(m)))["results"]["loadcases"]["Case"]


# ---- the cantilever column ------------------------------------------------------------------

# A column of 5 m clamped at its base, at 0.6 of its Euler load with a lateral tip load.
COLUMN = 5.0
I_COLUMN = 765.2e3 * 4.0 * COLUMN ** 2 / (math.pi ** 2 * E)  # Euler load of the cantilever 765.2 kN
P_COLUMN = 0.6 * 765.2e3
H_COLUMN = 10e3


def column_moment(x):
    """Moment of the beam-column at height x: EI·u'' = H·(L − x) + P·(u(L) − u(x)) with u(0) =
    u'(0) = 0 gives M'' = −k²·M, M(L) = 0 and M'(L) = −H − P·u'(L) = −H/cos(kL), so
    M(x) = H/k · sin(k(L − x))/cos(kL) (111.17 kN·m at the base)."""
    k = math.sqrt(P_COLUMN / (E * I_COLUMN))
    return H_COLUMN / k * math.sin(k * (COLUMN - x)) / math.cos(k * COLUMN)



def column_stations(count, reverse, method):
    """The stations (height, moment) of the column as `count` members."""
    points = [(0.0, 0.0, COLUMN * i / count) for i in range(count + 1)]
    tip = count + 1
    loads = [{"id": 1, "node": tip, "load_case": 1, "magnitude": P_COLUMN, "direction": [0.0, 0.0, -1.0],
              "load_type": "Dead"},
             {"id": 2, "node": tip, "load_case": 1, "magnitude": H_COLUMN, "direction": [1.0, 0.0, 0.0],
              "load_type": "Wind"}]
    m = model(line(points, reverse, {1: 1}), loads, [], [support(1, "XYZ", "XYZ")], I_COLUMN, method)
    # Drawn either way, a vertical member's local y is global Y: my is the moment of the sway
    # plane. The part before a station is the lower one when drawn upwards: it holds the upper
    # part against H·(L − x) + P·(u(L) − u(x)), a moment of −M(x) about Y; drawn downwards the
    # part before is the upper one and the sign turns.
    sign = 1.0 if reverse else -1.0
    return [(x, sign * my) for x, my in stations_along(run(m), count, COLUMN, reverse, "my")]


# ---- the pinned beam-column under a uniform load ------------------------------------------------

SPAN = 6.0
I_BEAM = 1e-4
Q = 10e3                                               # N/m along −Z
P_BEAM = 0.2 * math.pi ** 2 * E * I_BEAM / SPAN ** 2    # 0.2 of the Euler load


def beam_moment(x):
    """Moment of the pinned beam-column: M = M0 + P·w with M0 = q·x·(L − x)/2 and EI·w'' = −M
    gives M'' + k²·M = −q, M(0) = M(L) = 0, so M = q/k²·(tan(kL/2)·sin(kx) + cos(kx) − 1), at
    midspan (q·EI/P)·(sec(kL/2) − 1)."""
    k = math.sqrt(P_BEAM / (E * I_BEAM))
    return Q / k ** 2 * (math.tan(k * SPAN / 2) * math.sin(k * x) + math.cos(k * x) - 1.0)


def beam_stations(count, reverse, method, variant=None):
    """The stations (distance from node 1, sagging moment) of the beam as `count` members.
    variant "turned": on a section whose principal axes are turned by 90° against the member's,
    its bending stiffness about local y given as that about the principal z axis (four times
    stiffer about the other axis, which the load does not bend); "hinged": the ends clamped
    (the far one free to slide along the beam) and the beam pinned to them by member hinges, so
    that its end rotations are those of the members' ends, not of the nodes."""
    points = [(SPAN * i / count, 0.0, 0.0) for i in range(count + 1)]
    end = count + 1
    load = [{"id": 1, "node": end, "load_case": 1, "magnitude": P_BEAM, "direction": [-1.0, 0.0, 0.0],
             "load_type": "Dead"}]
    line_loads = [{"member": i + 1, "load_case": 1, "magnitude": Q, "end_magnitude": Q, "direction": [0.0, 0.0, -1.0],
                   "start_frac": 0.0, "end_frac": 1.0} for i in range(count)]
    held = "XYZ" if variant == "hinged" else "X"
    supports = [support(1, "XYZ", held), support(2, "YZ", held)]
    turn = {"i_y": 4.0 * I_BEAM, "i_z": I_BEAM, "principal_axis_angle": 90.0} if variant == "turned" else {}
    members = line(points, reverse, {1: 1, end: 2})
    m = model(members, load, line_loads, supports, I_BEAM, method, **turn)
    if variant == "hinged":
        m["memberhinges"] = [{"id": 1, "hinge_type": "Pin", "rotational_release_my": 0.0,
                              "rotational_release_mz": 0.0}]
        members[0]["end_hinge" if reverse else "start_hinge"] = 1
        members[-1]["start_hinge" if reverse else "end_hinge"] = 1
    # Drawn from node 1 the load lies along local −z and my is positive where the beam sags.
    # Drawn the other way local y is still global Y, but the part before a station is the other
    # one: the sagging moment is negative.
    sign = -1.0 if reverse else 1.0
    component = "my"
    if variant == "turned":
        # Moments are reported about the principal axes: turned by 90°, the moment about local y
        # is the one about principal −z.
        sign, component = -sign, "mz"
    return [(x, sign * my) for x, my in stations_along(run(m), count, SPAN, reverse, component)]


# ---- both against their closed forms -----------------------------------------------------------

# Per case: the stations, the closed form, the bound of the stations' relative error for each
# number of members, and the member's axial strain P/EA.
#
# The bounds are discretisation errors, far above the solve's tolerance of 1e-8: one member
# within 3 %, two and more within 1 %. One beam member within 3 % needs the deflection of the
# member's own load between its ends (the end rotations alone give a fifth less at midspan); the
# rest is the element's end rotations, which one member at 0.2 of the Euler load takes 1.5 % too
# small. The co-rotational members follow the large-displacement answer, within about the square
# of the 0.03-rad rotations of the closed forms' linearised one.
#
# The closed forms leave out the members' shortening under P, which the solve does not: as the
# members are divided the error falls until it is of the order of the axial strain (2.2e-4 in
# the column, 5.5e-4 in the beam) and no further; with a hundredfold area it keeps falling.
CASES = {
    "cantilever column": (column_stations, column_moment, P_COLUMN / (E * 1e-2)),
    "pinned beam": (beam_stations, beam_moment, P_BEAM / (E * 1e-2)),
    "pinned beam on turned principal axes": (lambda count, reverse, method: beam_stations(count, reverse, method,
                                                                                        "turned"),
                                             beam_moment, P_BEAM / (E * 1e-2)),
    "beam pinned by member hinges": (lambda count, reverse, method: beam_stations(count, reverse, method, "hinged"),
                                     beam_moment, P_BEAM / (E * 1e-2)),
}
BOUNDS = {1: 0.03, 2: 0.01, 4: 0.01, 8: 0.01}


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("reverse", [False, True], ids=["drawn from node 1", "drawn towards node 1"])
@pytest.mark.parametrize("case", CASES)
def test_stations_follow_the_beam_column_closed_form(case, reverse, method):
    stations_of, exact_at, strain = CASES[case]
    errors = []
    for count, bound in BOUNDS.items():
        worst = 0.0
        for x, moment in stations_of(count, reverse, method):
            exact = exact_at(x)
            assert moment == pytest.approx(exact, rel=bound), (count, x)
            worst = max(worst, abs(moment - exact) / exact)
        errors.append(worst)
    for coarse, fine in zip(errors, errors[1:]):
        assert fine < coarse or fine <= 2.0 * strain, errors


def test_one_member_midspan_station_is_the_secant_formula():
    """(q·EI/P)·(sec(kL/2) − 1) at the midspan station of the beam as one member, within the
    one-member bound above."""
    k = math.sqrt(P_BEAM / (E * I_BEAM))
    secant = Q * E * I_BEAM / P_BEAM * (1.0 / math.cos(k * SPAN / 2) - 1.0)
    for method in METHODS:
        assert dict(beam_stations(1, False, method))[SPAN / 2] == pytest.approx(secant, rel=BOUNDS[1])
