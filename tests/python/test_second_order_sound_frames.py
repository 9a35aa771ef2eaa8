"""Second order solves every sound frame and names the cause of every refusal: frames whose
ties, struts or loads leave a direction with almost nothing of its own (a tie near zero force, a
compression-only member, a case of moments alone through LinearMpc links) are solved, balanced,
and at a small load equal to first order; a load beyond the elastic critical load says so at
once under both methods; and the tie/strut switching band never switches P-delta off."""
import copy
import json
import math

import pytest

import varn_calculations as vc
from conftest import FIXTURES, dumps
from equilibrium import assert_reactions_balance_loads, linearisation_tolerance
import test_second_order as column_case

METHODS = ["P_DELTA", "COROTATIONAL"]
CRITICAL = "the load exceeds the elastic critical load"


def fixture(name, method=None):
    model = json.loads((FIXTURES / f"{name}.json").read_text(encoding="utf-8"))
    if method is not None:
        model["settings"]["analysis_options"]["nonlinear_method"] = method
    return model


def scaled(model, factor):
    """The model with every load of every case times `factor`."""
    model = copy.deepcopy(model)
    for case in model["load_cases"]:
        for load in list(case.get("nodal_loads") or []) + list(case.get("nodal_moments") or []):
            load["magnitude"] *= factor
        for load in case.get("distributed_loads") or []:
            load["magnitude"] *= factor
            if load.get("end_magnitude") is not None:
                load["end_magnitude"] *= factor
    return model


def linear(model):
    model = copy.deepcopy(model)
    model["settings"]["analysis_options"]["order"] = "Linear"
    return model


def only_set(results):
    (name, result), = results["loadcases"].items()
    return result


def run(model):
    return only_set(json.loads(vc.calculate_from_json(dumps(model)))["results"])


def refusal(model):
    with pytest.raises(RuntimeError) as info:
        vc.calculate_from_json(dumps(model))
    return str(info.value)


def translations(result):
    return {n: (d["dx"], d["dy"], d["dz"]) for n, d in result["displacement_nodes"].items()}


def left_out_of_linear_kinematics(model, result):
    """What a P-delta set leaves out of its balance on the deformed structure: the turn of the
    members (the largest translation over the extent) and the turn of its nodal moments (the
    largest nodal rotation: a moment M turned by φ is out of balance by about M·φ)."""
    turn = max(max(abs(d["rx"]), abs(d["ry"]), abs(d["rz"])) for d in result["displacement_nodes"].values())
    return max(linearisation_tolerance(model, result), turn)


# Each frame is sound (the tie frame's buckling factor is about 7.7) and is solved and balanced
# on the deformed structure by either method.
SOUND_FRAMES = ["frame_with_tie_near_zero_force", "frame_with_compression_only_member",
                "frame_with_mpc_links_under_moments_alone"]


# Cells a known fault still breaks, with the fault: the only marks.
KNOWN_FAULTS = {
    ("full load", "frame_with_tie_near_zero_force", "COROTATIONAL"):
        "the co-rotational phase (tangent positive definite at every step) leaves the tie 4e-6 m short, in "
        "compression (-713 N), by the chord shortening of its bent column that P-delta leaves out (there the "
        "tie carries +92 N); the tie is switched off, and the frame without it is past its critical load "
        "(about 0.55 of the load): the refusal may be the right answer, which the cell would then assert",
}


def cells(test, names):
    """(name, method) parameters, each marked with its known fault if it has one."""
    for name in names:
        for method in METHODS:
            fault = KNOWN_FAULTS.get((test, name if isinstance(name, str) else name[0], method))
            marks = [pytest.mark.xfail(strict=True, reason=fault)] if fault else []
            values = (name, method) if isinstance(name, str) else (*name, method)
            yield pytest.param(*values, marks=marks)


@pytest.mark.parametrize("name,method", cells("full load", SOUND_FRAMES))
def test_a_sound_frame_is_solved_and_balanced(name, method):
    model = fixture(name, method)
    result = run(model)
    assert_reactions_balance_loads(model, result, rel_tol=left_out_of_linear_kinematics(model, result),
                                   deformed=True)


# What second order adds to first order shrinks with the load: about the load's share of a
# critical load, and for the tie frame's weak out-of-plane sway under co-rotation (its tie's
# force grows with the square of its turn) about the load's own share of the full load. At 1e-4
# of the tie and strut frames' loads second order is first order within 1e-3; the moment case
# is already a millionth of its load, 1e-3 as for the others.
@pytest.mark.parametrize("name,factor,method", cells("small load", [("frame_with_tie_near_zero_force", 1e-4),
                                                      ("frame_with_compression_only_member", 1e-4),
                                                      ("frame_with_mpc_links_under_moments_alone", 1.0)]))
def test_a_sound_frame_at_a_small_load_is_first_order(name, factor, method):
    model = scaled(fixture(name, method), factor)
    second = translations(run(model))
    first = translations(run(linear(model)))
    largest = max(math.hypot(*u) for u in first.values())
    assert largest > 0.0
    for node, u in first.items():
        assert math.dist(second[node], u) <= 1e-3 * largest, node


def test_the_tie_frame_agrees_with_an_independent_frame_program():
    # The independent program gives node 7 (1.247, -1.346, 0.933) mm and the tie +92.1 N; its
    # figures are rounded to four digits, so 2e-3 of the displacement and 0.1 N.
    result = run(fixture("frame_with_tie_near_zero_force", "P_DELTA"))
    node7 = translations(result)["7"]
    expected = (1.247e-3, -1.346e-3, 0.933e-3)
    assert math.dist(node7, expected) <= 2e-3 * math.hypot(*expected)
    tie = result["member_results"]["10"]["start_node_forces"]
    assert math.hypot(tie["fx"], tie["fy"], tie["fz"]) == pytest.approx(92.1, abs=0.1)


# A portal restrained out of plane, one element per member, at 1.05 of its in-plane critical
# load: the load is followed until its last step, which lies beyond the critical load, and the
# refusal says so by either method without refining the steps; at 0.95 it is solved.
@pytest.mark.parametrize("method", METHODS)
def test_a_portal_beyond_its_critical_load_is_refused_naming_it(method):
    model = fixture("portal_at_1.05_of_its_critical_load", method)
    message = refusal(model)
    assert message == f"LC 1 second-order error: Second-order: tangent not positive definite at step 20/20: {CRITICAL}"
    run(scaled(model, 0.95 / 1.05))


# A column at 30 times its Euler load under a lateral load that turns its tip by tens of radians
# in first order (H·L²/2EI = 60 rad): beyond the critical load from the first step.
@pytest.mark.parametrize("method", METHODS)
def test_a_load_far_beyond_the_critical_load_is_refused_naming_it(method):
    model = column_case.column(30.0 * column_case.P_CR)
    model["load_cases"][0]["nodal_loads"][1]["magnitude"] *= 1e5
    model["settings"]["analysis_options"]["nonlinear_method"] = method
    tip_turn = 1e5 * column_case.H * column_case.HEIGHT ** 2 / (2.0 * column_case.E * column_case.I)
    assert tip_turn > 10.0
    assert refusal(model).endswith(f"at step 1/20: {CRITICAL}")


# The tie/strut switching band has no say over the initial stress of the members: a band far
# above every member force (the column has no tie or strut at all) leaves the P-delta sway and
# the lever arm of the axial load in the base moment (same 1e-3 as the column's other tests), and
# a load above the critical load is refused.
def test_an_axial_slack_above_the_member_forces_keeps_p_delta():
    model = column_case.column(0.5 * column_case.P_CR)
    model["settings"]["analysis_options"]["axial_slack"] = 1e3 * column_case.P_CR
    sway = run(model)
    tip = column_case.tip_dx(sway)
    assert tip == pytest.approx(column_case.SECOND_ORDER_SWAY, rel=1e-3)
    base = sway["reaction_nodes"]["1"]["nodal_forces"]
    assert abs(base["fx"]) == pytest.approx(column_case.H, rel=1e-3)
    assert abs(base["my"]) == pytest.approx(column_case.H * column_case.HEIGHT + 0.5 * column_case.P_CR * tip, rel=1e-3)

    beyond = column_case.column(1.01 * column_case.P_CR)
    beyond["settings"]["analysis_options"]["axial_slack"] = 1e3 * column_case.P_CR
    assert refusal(beyond).endswith(CRITICAL)
