"""Co-rotational second-order analysis through the module: a cantilever rolled into a quarter and
a half circle by an end moment (the elastica), the P-delta sway of a column at half its Euler
load, a column modelled as one member, the 45-degree bend and a cantilever under biaxial tip
forces and a torque against the Kirchhoff rod, a cantilever held through a rigid link at a
clamped node, hinged models that keep their P-delta result, and the balance of reactions and
loads on the deformed structure.

The models are in the example's units (m, kN, MPa): E = 210000 MPa and I = 1e-4 m^4 give
EI = 2.1e4 kN*m^2.
"""
import copy
import json
import math

import pytest

import kirchhoff_rod
import varn_calculations as vc
from conftest import dumps, load_example, node
import equilibrium
from equilibrium import assert_reactions_balance_loads

EI = 2.1e4  # kN*m^2


def run(model):
    return json.loads(vc.calculate_from_json(dumps(model)))


def beam(member_id, a, b, member_type="Normal", section=1):
    return {"id": member_id, "start_node": a, "end_node": b, "section": section, "rotation_angle": 0.0,
            "classification": "Beam", "weight": 0.0, "member_type": member_type}


def line(count, length, direction, support_at_start=True):
    """`count` beams from the origin along the unit axis `direction`, nodes 1..count+1."""
    def at(i):
        x = [length * i / count * c for c in direction]
        return node(i + 1, x[0], x[1], x[2], support=1 if (i == 0 and support_at_start) else None)
    return [beam(i + 1, at(i), at(i + 1)) for i in range(count)]


def case(nodal_loads=(), nodal_moments=()):
    def entries(items):
        return [{"id": k + 1, "node": n, "load_case": 1, "magnitude": mag, "direction": list(d), "load_type": "Dead"}
                for k, (n, mag, d) in enumerate(items)]
    return {"id": 1, "name": "LC1", "nodal_loads": entries(nodal_loads), "nodal_moments": entries(nodal_moments),
            "distributed_loads": [], "rotation_imperfections": [], "translation_imperfections": []}


def second_order_model(members, load_case, method="COROTATIONAL", area=1e-2):
    model = load_example()
    model["member_sets"] = [{"id": 1, "members": members}]
    model["load_cases"] = [load_case]
    model["load_combinations"] = []
    section = model["sections"][0]
    section.update({"i_y": 1e-4, "i_z": 1e-4, "j": 2e-5, "area": area})
    model["sections"] = [section]
    opts = model["settings"]["analysis_options"]
    opts.update({"order": "Nonlinear", "nonlinear_method": method, "tolerance": 1e-8})
    return model


def tip(results, node_id):
    return results["loadcases"]["LC1"]["displacement_nodes"][str(node_id)]


def the_set(results):
    return results["loadcases"]["LC1"]


# Twenty elements follow the circular arc x = L*sin(t)/t, y = L*(1 - cos(t))/t of the end-moment
# cantilever to well within 0.5 % of L (the tolerance asked of the element), and every element
# carries the pure moment in its own turned axes.
@pytest.mark.parametrize("turn", [math.pi / 2.0, math.pi], ids=["quarter_circle", "half_circle"])
def test_end_moment_rolls_the_cantilever_into_an_arc(turn):
    length, count = 2.0, 20
    moment = turn * EI / length
    model = second_order_model(line(count, length, (1.0, 0.0, 0.0)),
                               case(nodal_moments=[(count + 1, moment, (0.0, 0.0, 1.0))]))
    out = run(model)["results"]
    d = tip(out, count + 1)
    assert d["dx"] == pytest.approx(length * (math.sin(turn) / turn - 1.0), abs=5e-3 * length)
    assert d["dy"] == pytest.approx(length * (1.0 - math.cos(turn)) / turn, abs=5e-3 * length)
    assert d["rz"] == pytest.approx(turn, rel=5e-3)
    # Forces recovered in the co-rotated frames: the pure moment, no axial force or shear (to
    # the converged residual, 1e-8 of the load, amplified by the element's stiffness ratios).
    for member_id, r in the_set(out)["member_results"].items():
        f = r["local_end_forces"]
        assert abs(f["mz"]) == pytest.approx(moment, rel=1e-4), member_id
        assert abs(f["fx"]) < 1e-4 * moment / length, member_id
        assert abs(f["fy"]) < 1e-4 * moment / length, member_id
    # The base reaction is the moment alone, whatever the shape (to the converged residual).
    base = the_set(out)["reaction_nodes"]["1"]["nodal_forces"]
    assert base["mz"] == pytest.approx(-moment, rel=1e-6)
    for k in ("fx", "fy", "fz"):
        assert abs(base[k]) < 1e-6 * moment / length, k


# At half the Euler load of the cantilever column (pi^2*EI/(2L)^2) the tip load H sways the tip
# by H/(P*k)*(tan(kL) - kL), k = sqrt(P/EI): 3.941047e-3 m, twice the first-order sway. Ten
# elements and the axial shortening (P*L/EA = 2.5e-5 of L with A = 0.1 m^2) stay below 1e-3 of it.
def test_column_at_half_the_euler_load_doubles_the_sway():
    height, count = 5.0, 10
    model = second_order_model(line(count, height, (0.0, 0.0, 1.0)),
                               case(nodal_loads=[(count + 1, 1036.308, (0.0, 0.0, -1.0)),
                                                 (count + 1, 1.0, (1.0, 0.0, 0.0))]),
                               area=0.1)
    out = run(model)["results"]
    assert tip(out, count + 1)["dx"] == pytest.approx(3.941047e-3, rel=5e-3)
    # Balanced on the deformed column: the base moment holds H*L and P times the sway. Each
    # element's end forces balance on the deformed element (its shears are its end moments over
    # the deformed chord), so the balance holds to the converged residual (1e-8 of the load)
    # amplified by the ratio of the axial to the bending stiffness.
    assert_reactions_balance_loads(model, the_set(out), rel_tol=1e-6, deformed=True)


def column(count, method="COROTATIONAL"):
    """A cantilever column of 4 m in `count` members, EI = 2.1e3 kN*m^2 (I = 1e-5 m^4), under
    200 kN down (0.62 of its Euler load pi^2*EI/(2L)^2 = 323.8 kN) and 10 kN sideways at its top."""
    model = second_order_model(line(count, 4.0, (0.0, 0.0, 1.0)),
                               case(nodal_loads=[(count + 1, 200.0, (0.0, 0.0, -1.0)),
                                                 (count + 1, 10.0, (1.0, 0.0, 0.0))]))
    model["sections"][0].update({"i_y": 1e-5, "i_z": 1e-5})
    return model


# The member's own bowing between its ends (P-delta within the member) is carried by the initial
# stress of its axial force in the co-rotated frame: one member per column sways as the finely
# meshed column does. The sway of the small-rotation theory, H/(P*k)*(tan(kL) - kL) with
# k = sqrt(P/EI), is 0.26336 m; the column's top turns by about 0.1 rad, and the terms of the
# order of the square of that rotation (the shortening, the turn of the load's lever arm) that the
# closed form leaves out move the large-displacement answer by well under 1 %. One element
# differs from 32 by its discretisation, the target being 1.5 %.
@pytest.mark.parametrize("count", [1, 2])
def test_a_column_as_one_member_sways_as_the_meshed_column(count):
    k = math.sqrt(200.0 / 2.1e3)
    closed_form = 10.0 / (200.0 * k) * (math.tan(4.0 * k) - 4.0 * k)
    meshed = tip(run(column(32))["results"], 33)["dx"]
    assert meshed == pytest.approx(closed_form, rel=1e-2)
    model = column(count)
    out = run(model)["results"]
    assert tip(out, count + 1)["dx"] == pytest.approx(meshed, rel=1.5e-2)
    # The element's end forces balance each other on the deformed member: reactions and loads
    # balance on the deformed column to the converged residual (1e-8 of the load), amplified
    # by the ratio of the axial to the bending stiffness of the member.
    assert_reactions_balance_loads(model, the_set(out), rel_tol=1e-6, deformed=True)


def bend(count, load=600.0):
    """The 45-degree bend: an eighth of a circle of radius 100 from the clamped origin along X,
    curving towards +Y, in `count` members; unit square section (A = 1, I = 1/12, J = 1/6),
    E = 1e7, G = 5e6 (nu = 0); a tip load out of its plane, along +Z (SI units)."""
    radius = 100.0
    at = [node(i + 1, radius * math.sin(math.pi / 4.0 * i / count), radius * (1.0 - math.cos(math.pi / 4.0 * i / count)),
               0.0, support=1 if i == 0 else None) for i in range(count + 1)]
    members = [beam(i + 1, at[i], dict(at[i + 1])) for i in range(count)]
    model = second_order_model(members, case(nodal_loads=[(count + 1, load, (0.0, 0.0, 1.0))]))
    model["sections"][0].update({"i_y": 1.0 / 12.0, "i_z": 1.0 / 12.0, "j": 1.0 / 6.0, "area": 1.0, "i_w": 0.0})
    model["materials"][0].update({"e_mod": 1e7, "g_mod": 5e6})
    model["settings"]["unit_settings"].update({"forceUnit": "N", "pressureUnit": "Pa"})
    return model


# The tip of the bend under 600 by the Kirchhoff rod of the same arc (its curvature 1/100 about
# the section's z axis, GJ = EI): (-23.5594, -13.6042, 53.4686); the literature's finite-element
# figures are about (-23.5, -13.4, 53.4). The tip turns by about a radian about a skew axis, so
# rotations that were added instead of composed would show at once.
BEND_TIP_ROD = (-23.5594, -13.6042, 53.4686)


def bend_tip_error(count):
    d = tip(run(bend(count))["results"], count + 1)
    return [d["dx"] - BEND_TIP_ROD[0], d["dy"] - BEND_TIP_ROD[1], d["dz"] - BEND_TIP_ROD[2]]


def test_bend_tip_matches_the_rod():
    # Eight straight elements on the arc: each component within 1 % of the rod's.
    error = bend_tip_error(8)
    for e, reference in zip(error, BEND_TIP_ROD):
        assert abs(e) < 1e-2 * abs(reference)


def test_bend_converges_to_the_rod_with_the_mesh():
    # The discretisation error of straight elements on an arc falls as the square of their
    # length: at least halved with every halving of the elements (it falls about fourfold, to
    # 0.004 at 32 elements, near the rounding of the reference).
    norms = [math.sqrt(sum(e * e for e in bend_tip_error(count))) for count in (8, 16, 32)]
    assert norms[1] < 0.5 * norms[0] and norms[2] < 0.5 * norms[1], norms


def torque_cantilever(count, scale):
    """A cantilever of 10 along X in `count` members, EI_y = EI_z = GJ = 1e4, EA = 1e10 (so
    stiff that the axis does not stretch, as the rod's does not), under 60*scale along +Y and
    +Z and a torque 300*scale about +X at its tip (SI units)."""
    model = second_order_model(line(count, 10.0, (1.0, 0.0, 0.0)),
                               case(nodal_loads=[(count + 1, 60.0 * scale, (0.0, 1.0, 0.0)),
                                                 (count + 1, 60.0 * scale, (0.0, 0.0, 1.0))],
                                    nodal_moments=[(count + 1, 300.0 * scale, (1.0, 0.0, 0.0))]))
    model["sections"][0].update({"i_y": 1e-3, "i_z": 1e-3, "j": 2e-3, "area": 1e3, "i_w": 0.0})
    model["materials"][0].update({"e_mod": 1e7, "g_mod": 5e6})
    model["settings"]["unit_settings"].update({"forceUnit": "N", "pressureUnit": "Pa"})
    return model


# Torque and bending couple in space: the torque, fixed in global axes, bends the turned beam
# sideways, so the tip moves more along Z than along Y although both forces are equal. At full
# load the tip turns by about 0.45 rad (twist 0.28 rad, bending 0.3 rad); at a fiftieth of it by
# about 0.01 rad, where the coupling is a second-order effect of 0.45 % of the deflection. Ten
# elements follow the rod to about 1e-5 of the length (the error falls as the square of the
# element length); the coupling itself is matched within 2 % of its own size at both loads.
@pytest.mark.parametrize("scale", [1.0, 0.02], ids=["half_radian", "hundredth_radian"])
def test_biaxial_tip_loads_and_torque_follow_the_rod(scale):
    rod = kirchhoff_rod.tip_position([0.0, 60.0 * scale, 60.0 * scale], [300.0 * scale, 0.0, 0.0], 10.0,
                                     (1e4, 1e4, 1e4))
    model = torque_cantilever(10, scale)
    out = run(model)["results"]
    d = tip(out, 11)
    for got, want in ((d["dx"], rod[0] - 10.0), (d["dy"], rod[1]), (d["dz"], rod[2])):
        assert got == pytest.approx(want, rel=1e-2)
    coupling = rod[2] - rod[1]
    assert coupling > 0.0
    assert d["dz"] - d["dy"] == pytest.approx(coupling, rel=2e-2)
    assert_reactions_balance_loads(model, the_set(out), rel_tol=1e-6, deformed=True)


def linked_cantilever(clamped, with_link=True):
    """Eight beams along X from node 1, clamped at node 1 directly or held through a rigid link
    (no section: a kinematic tie) to node 10, 0.5 m beside it, which is clamped; the link's start
    node is its master. A tip load in -Y turns the tip by about a quarter radian."""
    members = line(8, 3.0, (1.0, 0.0, 0.0), support_at_start=not with_link)
    if with_link:
        root, side = node(1, 0.0), node(10, 0.0, 0.5, support=1)
        link = beam(100, side, root, "Rigid") if clamped == "master" else beam(100, root, side, "Rigid")
        link.pop("section")
        members.append(link)
    model = second_order_model(members, case(nodal_loads=[(9, 1500.0, (0.0, -1.0, 0.0))]))
    model["settings"]["analysis_options"]["rigid_strategy"] = "LinearMpc"
    return model


# The link ties node 1 rigidly to the clamp, so the tip moves as that of the cantilever clamped at
# node 1 itself, with the large-rotation shortening that only the co-rotational phase gives. The
# tolerance bounds the compliance of the reduced supports (a penalty of 1000 times the largest
# diagonal where a held DOF is not a retained one: about 1e-3 relative).
@pytest.mark.parametrize("clamped", ["master", "slave"])
def test_rigid_link_at_a_clamped_node_completes_the_phase(clamped):
    direct = tip(run(linked_cantilever(clamped, with_link=False))["results"], 9)
    model = linked_cantilever(clamped)
    out = run(model)["results"]
    linked = tip(out, 9)
    assert direct["dx"] < -0.02  # shortened: the co-rotational state, not the P-delta one
    scale = math.hypot(direct["dx"], direct["dy"])
    assert linked["dx"] == pytest.approx(direct["dx"], abs=2e-3 * scale)
    assert linked["dy"] == pytest.approx(direct["dy"], abs=2e-3 * scale)
    # Element end forces balance on the deformed elements, so the reactions balance the load to
    # the converged residual (1e-8 of the load) amplified by the members' stiffness ratios.
    assert_reactions_balance_loads(model, the_set(out), rel_tol=1e-6, deformed=True)


# A member naming a hinge, even one that releases nothing, keeps the whole solve on its P-delta
# result (the co-rotational element has no end releases): the output is byte for byte that of
# the P-delta method.
def test_hinged_model_keeps_the_pdelta_result():
    def model(method):
        members = line(6, 3.0, (1.0, 0.0, 0.0))
        members[2]["end_hinge"] = 7
        m = second_order_model(members, case(nodal_loads=[(7, 1500.0, (0.0, -1.0, 0.0))]), method=method)
        m["memberhinges"] = [{"id": 7, "hinge_type": "Fixed"}]
        return m

    corot = run(model("COROTATIONAL"))
    pdelta = run(model("P_DELTA"))
    assert corot["results"] == pdelta["results"]
    # The linear tip of a cantilever without axial force: no large-rotation shortening.
    assert tip(corot["results"], 7)["dx"] == 0.0


def test_pdelta_method_stays_on_the_pdelta_result():
    model = second_order_model(line(20, 2.0, (1.0, 0.0, 0.0)),
                               case(nodal_moments=[(21, math.pi / 2.0 * EI / 2.0, (0.0, 0.0, 1.0))]),
                               method="P_DELTA")
    d = tip(run(model)["results"], 21)
    # No axial force: the linear cantilever, y = M*L^2/(2EI), which the arc would shorten.
    assert d["dy"] == pytest.approx(math.pi / 2.0 * 2.0 / 2.0, rel=1e-6)
    assert d["dx"] == 0.0


def test_same_bytes_on_every_run():
    model = linked_cantilever("slave")
    first = vc.calculate_from_json(dumps(model))
    assert all(vc.calculate_from_json(dumps(copy.deepcopy(model))) == first for _ in range(2))


# A column standing on a vertical spring that softens from 1e3 kN/m up to 1 kN to 5e2 kN/m from
# 2 kN: under 2 kN the spring carries the whole load, so it is read at 2 kN and compresses by
# 2 kN / 500 kN/m = 4 mm (read at the node's net force, about zero, it would stop at 2 mm).
def test_curve_support_is_read_at_the_force_it_carries():
    curve = {"depends_on": "Fz", "points": [[1.0, 1e3], [2.0, 5e2]]}
    model = second_order_model(line(4, 3.0, (0.0, 0.0, 1.0)),
                               case(nodal_loads=[(5, 2.0, (0.0, 0.0, -1.0))]))
    base = model["nodal_supports"][0]
    base["displacement_conditions"]["Z"] = {"condition_type": "Spring", "stiffness": 1e3, "stiffness_curve": curve}
    model["nodal_supports"] = [base]
    out = run(model)["results"]
    assert tip(out, 1)["dz"] == pytest.approx(-4.0e-3, rel=1e-6)


TOGGLE_HALF_SPAN, TOGGLE_RISE, TOGGLE_EA = 2.0, 0.1, 210000e3 * 1e-2  # m, m, kN


def toggle_limit_load():
    """The largest load the shallow toggle below carries. With its apex at height z each bar of
    length l = sqrt(a^2 + z^2) carries the compression N = EA*(L - l)/L, and the two lift the
    apex by P(z) = 2*N*z/l = 2*EA*(z/l - z/L). dP/dz = 2*EA*(a^2/l^3 - 1/L) vanishes where
    l^3 = a^2*L: there the load is largest, 100.78 kN for these bars."""
    a, h, ea = TOGGLE_HALF_SPAN, TOGGLE_RISE, TOGGLE_EA
    length = math.hypot(a, h)
    l_limit = (a * a * length) ** (1.0 / 3.0)
    z = math.sqrt(l_limit * l_limit - a * a)
    return 2.0 * ea * (z / l_limit - z / length)


def shallow_truss(limit_fraction, method):
    """Two bars from (-2, 0) and (2, 0) to an apex 0.1 m above them (EA = 2.1e6 kN), held out of
    plane at the apex, with a vertical load at the apex given as a fraction of the limit load."""
    a, h, ea = TOGGLE_HALF_SPAN, TOGGLE_RISE, TOGGLE_EA
    apex = node(2, 0.0, h, support=2)
    members = [beam(1, node(1, -a, support=1), apex, "Truss"), beam(2, node(3, a, support=1), dict(apex), "Truss")]
    load = limit_fraction * toggle_limit_load()
    model = second_order_model(members, case(nodal_loads=[(2, load, (0.0, -1.0, 0.0))]), method=method)
    pinned = model["nodal_supports"][0]
    for axis in "XYZ":
        pinned["rotation_conditions"][axis] = {"condition_type": "Free"}
    guided = copy.deepcopy(pinned)
    guided["id"] = 2
    for axis in "XY":
        guided["displacement_conditions"][axis] = {"condition_type": "Free"}
    model["nodal_supports"] = [pinned, guided]
    return model, load, a, h, ea


# Below its limit load the shallow truss carries the load on its turned bars: with the apex
# lowered by w, each bar of length L' = sqrt(a^2 + (h - w)^2) carries N = EA*(L - L')/L and the
# two lift the apex by 2*N*(h - w)/L', which equals the load. The P-delta state, linearised
# about the straight bars, misses this.
@pytest.mark.parametrize("limit_fraction", [0.5, 0.98])
def test_shallow_truss_balances_on_its_turned_bars(limit_fraction):
    model, load, a, h, ea = shallow_truss(limit_fraction, "COROTATIONAL")
    w = -tip(run(model)["results"], 2)["dy"]
    length, turned = math.hypot(a, h), math.hypot(a, h - w)
    lift = 2.0 * ea * (length - turned) / length * (h - w) / turned
    # The lift is a small difference of bar lengths (w of a few centimetres against 2 m), so the
    # converged residual (1e-8 of the load) shows in it amplified about (L / w)-fold.
    assert lift == pytest.approx(load, rel=1e-5)
    pdelta = -tip(run(shallow_truss(limit_fraction, "P_DELTA")[0])["results"], 2)["dy"]
    assert abs(pdelta - w) > 1e-2 * w


# Beyond its limit load no equilibrium lies near the unloaded shape, and the P-delta state
# (the apex down 0.16 m) is no equilibrium of the turned bars: the case fails, saying how far
# the load could be followed and that it may be beyond a limit point. The load is followed in
# steps of 1/20, cut down to 1/320 before the limit: the last equilibrium lies within 1/320 of
# the load below the limit, 1/1.02 = 98.04 % of the load (the figure is given to 0.1 %).
def test_beyond_the_limit_load_the_case_fails_naming_a_limit_point():
    model, load, *_ = shallow_truss(1.02, "COROTATIONAL")
    with pytest.raises(RuntimeError) as error:
        run(model)
    message = str(error.value)
    assert message.startswith("LC 1 second-order error: Second-order: the co-rotational solution does not converge "
                              "beyond ")
    assert message.endswith(" of the load: the load may exceed a limit point of the structure, where it snaps "
                            "through or collapses")
    reached = float(message.split("beyond ")[1].split(" %")[0])
    limit = 100.0 / 1.02
    assert limit - 100.0 / 320.0 - 0.05 <= reached <= limit + 0.05


# Near the critical load of a column the outcome depends on the load alone, and on one side of
# it only: below it the co-rotational state (its sway growing steeply with the load, to 0.76 m
# at 0.999 of the critical load of the four elements, which lies within 0.1 % of
# pi^2*EI/(2L)^2), above it the refusal as beyond the elastic critical load; never a
# non-convergence at one load and that refusal at the next.
def test_near_the_critical_load_one_outcome_on_each_side():
    critical = math.pi ** 2 * 2.1e3 / (4.0 * 4.0 ** 2)
    outcomes = []
    for fraction in (0.97, 0.99, 0.995, 0.999, 1.001, 1.005, 1.01, 1.03):
        model = column(4)
        model["load_cases"][0]["nodal_loads"][0]["magnitude"] = fraction * critical
        model["load_cases"][0]["nodal_loads"][1]["magnitude"] = 1.0
        try:
            outcomes.append(tip(run(model)["results"], 5)["dx"])
        except RuntimeError as e:
            assert "the load exceeds the elastic critical load" in str(e), str(e)
            outcomes.append(None)
    assert outcomes[0] is not None and outcomes[-1] is None
    first_refused = outcomes.index(None)
    assert all(o is None for o in outcomes[first_refused:]), outcomes
    swayed = outcomes[:first_refused]
    assert all(b > a > 0.0 for a, b in zip(swayed, swayed[1:])), swayed


# One member cannot be curled almost into a full circle (1.9 turns of half a circle): its ends
# would turn by more than a right angle each against its chord. The end moment is followed up to
# the half circle, 1/1.9 = 52.6 % of it (to within the finest step, 1/320 of the load, and the
# figure's rounding to 0.1 %), and the case fails naming the member.
def test_a_member_bent_through_a_right_angle_is_named():
    model = second_order_model(line(1, 2.0, (1.0, 0.0, 0.0)),
                               case(nodal_moments=[(2, 1.9 * math.pi * EI / 2.0, (0.0, 0.0, 1.0))]))
    with pytest.raises(RuntimeError) as error:
        run(model)
    message = str(error.value)
    head = "LC 1 second-order error: Second-order: the co-rotational solution does not converge beyond "
    tail = (" % of the load: Member 1 is bent through a right angle or more between its ends in the deformed state: "
            "model it with more elements.")
    assert message.startswith(head) and message.endswith(tail), message
    reached = float(message[len(head):-len(tail)])
    half_circle = 100.0 / 1.9
    assert half_circle - 100.0 / 320.0 - 0.05 <= reached <= half_circle + 0.05


# A column of 5 m in 2,000 members (2.5 mm each) at half its Euler load: so short and so stiff
# an element, against the slender column, that residuals of the order of the tolerance ask for
# spins of 1e-14 rad at the nodes; these turn the nodes (a rotation map that drops them as no
# rotation at all leaves the residual stuck above the tolerance). The sway is that of the
# ten-element column above, to its discretisation and axial shortening (1e-3).
def test_a_column_of_two_thousand_members_converges():
    count = 2000
    model = second_order_model(line(count, 5.0, (0.0, 0.0, 1.0)),
                               case(nodal_loads=[(count + 1, 1036.308, (0.0, 0.0, -1.0)),
                                                 (count + 1, 1.0, (1.0, 0.0, 0.0))]),
                               area=0.1)
    model["settings"]["analysis_options"]["tolerance"] = 1e-6
    assert tip(run(model)["results"], count + 1)["dx"] == pytest.approx(3.941047e-3, rel=1e-3)


# A uniform dead load q on a cantilever bent by about half a radian, given three ways: as member
# loads of a load case (which ride on the turning chords), as the same load case in a
# combination (its load vector taken on the undeformed members), and as nodal forces q*h at the
# nodes (q*h/2 at the ends), which move with the nodes and carry no moments. All three are the
# same gravity load on the moving beam; twenty elements make them agree to the element
# discretisation, far inside 0.5 % of the tip deflection.
def test_member_loads_ride_on_the_deformed_beam():
    length, count = 3.0, 20
    q = 0.5 * 6.0 * EI / length ** 3  # tip rotation qL^3/6EI of about half a radian
    members = line(count, length, (1.0, 0.0, 0.0))
    distributed = case()
    distributed["distributed_loads"] = [
        {"member": i + 1, "load_case": 1, "magnitude": q, "end_magnitude": q, "direction": [0.0, -1.0, 0.0],
         "start_frac": 0.0, "end_frac": 1.0} for i in range(count)]
    h = length / count
    lumped = case(nodal_loads=[(i + 1, q * h * (0.5 if i in (0, count) else 1.0), (0.0, -1.0, 0.0))
                               for i in range(count + 1)])

    def tip_of(load_case, as_combination=False):
        model = second_order_model(members, load_case)
        if as_combination:
            model["settings"]["analysis_options"]["solve_loadcases"] = False
            model["load_combinations"] = [{"id": 1, "name": "C1", "load_cases_factors": {"1": 1.0}, "check": "ALL",
                                           "limit_state": "ULS"}]
            return run(model)["results"]["loadcombinations"]["C1"]["displacement_nodes"][str(count + 1)]
        return tip(run(model)["results"], count + 1)

    reference = tip_of(lumped)
    assert reference["dx"] < -0.05 * length  # well into large rotations
    scale = math.hypot(reference["dx"], reference["dy"])
    for d in (tip_of(distributed), tip_of(distributed, as_combination=True)):
        assert d["dx"] == pytest.approx(reference["dx"], abs=5e-3 * scale)
        assert d["dy"] == pytest.approx(reference["dy"], abs=5e-3 * scale)


# A frame whose column end is held through a rigid link to a pinned node, the link in line with
# a member that ends beside it, lifted there by a load that the rest of the frame holds down.
# Under both rigid strategies and both methods, the reactions balance the loads on the deformed
# frame. Forces: each reported state leaves at most ten times the solve tolerance (1e-6) of its
# direction's forces unbalanced, so 1e-5 of the loads and reactions. Moments about the deformed
# geometry: a co-rotational state with stiff-beam links balances them to the same figure (each
# element's end forces balance on its deformed chord, the links' too); a P-delta state, and a
# link eliminated as a linear constraint (its slave moves along the tangent of the master's
# turn), balance them to their linearised kinematics.
@pytest.mark.parametrize("link_load", [False, True], ids=["nodal_loads", "line_load_on_the_link"])
@pytest.mark.parametrize("method", ["P_DELTA", "COROTATIONAL"])
@pytest.mark.parametrize("strategy", ["RigidMember", "LinearMpc"])
def test_frame_with_a_rigid_link_balances_its_loads(fixtures_dir, strategy, method, link_load):
    with open(fixtures_dir / "frame_with_stiff_rigid_link_under_lifting_load.json") as f:
        model = json.load(f)
    model["settings"]["analysis_options"].update({"rigid_strategy": strategy, "nonlinear_method": method})
    if link_load:  # a skew line load on the link itself (member 6), carried by its nodes
        model["load_cases"][0]["distributed_loads"] = [
            {"member": 6, "load_case": 1, "magnitude": 60.0, "end_magnitude": 20.0, "direction": [0.5, 0.0, 1.0],
             "start_frac": 0.1, "end_frac": 0.8}]
    out = run(model)["results"]
    results = out["loadcases"]["F"]
    pos = equilibrium._positions(model, results)
    reactions = equilibrium.reaction_resultant(model, results, pos)
    loads = equilibrium.applied_load_resultant(model, results["result_type"], pos)
    scale = reactions.force_scale + loads.force_scale
    for k in range(3):
        assert abs(reactions.force[k] + loads.force[k]) <= 1e-5 * scale, k
    exact = strategy == "RigidMember" and method == "COROTATIONAL"
    rel = 1e-5 if exact else max(1e-5, equilibrium.linearisation_tolerance(model, results))
    assert_reactions_balance_loads(model, results, rel_tol=rel, deformed=True)
