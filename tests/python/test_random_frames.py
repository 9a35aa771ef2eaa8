"""Random small sound frames through the module: no sound model is refused, and no result set
is lost, wrong in statics, or different on another path.

The models come from the seeded generator of `random_frames.py` (so every run sees the same
ones): a few nodes on a grid joined by beams and bars, pinned ends, rigid links under both
strategies, supports of every kind, a case of forces, a case of moments and combinations of
the two. Only those its independent numpy stiffness judges sound are kept, and for each one:

* the call succeeds and every load case and combination has a finite result set;
* every set balances: ΣR + ΣF = 0 for forces and moments, a spring's k·u turned;
* without one-sided supports, which make the response depend on the load, a combination is
  the factor-weighted sum of its cases, P-delta at a millionth of the load (axial forces far
  below any critical load) is first order scaled by that millionth, and the model solved on
  the other first-order path (one by one and against the cached system, by way of a tie held
  at both ends that carries nothing) gives the same displacements.
"""
import copy
import json
import math

import numpy as np
import pytest

import varn_calculations as vc
from conftest import dumps
from equilibrium import assert_reactions_balance_loads, linearisation_tolerance
from random_frames import one_sided, random_model, scaled_loads, sound_models

MODELS = 300

# Sound frames further along the seeds that were once refused, kept beside the first MODELS:
# a one-sided support on a rigid body held more often than it needs (1038), and frames with
# eliminated rigid links under P-delta whose residual in a direction that carries little of
# its own was measured with the supports' penalties in it (720, 834, 1273).
REFUSED_ONCE = (720, 834, 1038, 1273)

SOUND = sound_models(MODELS) + [(seed, random_model(seed)) for seed in REFUSED_ONCE]


# ---- the checks -----------------------------------------------------------------------------

def analyse(model):
    return json.loads(vc.calculate_from_json(dumps(model)))["results"]


def vectors(results, node_ids):
    """Translations and rotations of the nodes given, as two arrays."""
    d = results["displacement_nodes"]
    t = np.array([[d[str(i)][k] for k in ("dx", "dy", "dz")] for i in node_ids])
    r = np.array([[d[str(i)][k] for k in ("rx", "ry", "rz")] for i in node_ids])
    return t, r


# Motions of held nodes are what the supports' penalty (1e10 times the stiffest diagonal) lets
# through, some 1e-10 of the free motion of these frames (1e-5 to 1e-1 m, 1e-6 to 1e-2 rad): below
# 1e-12 a motion is that and round-off, compared absolutely (a frame whose loads all act on
# held nodes moves by nothing else).
HELD_MOTION = 1e-12


def assert_close(a, b, rel, what):
    """Translations and rotations each agree to rel of their largest magnitude."""
    for x, y, kind in ((a[0], b[0], "translations"), (a[1], b[1], "rotations")):
        scale = max(np.abs(x).max(initial=0.0), np.abs(y).max(initial=0.0))
        assert np.abs(x - y).max(initial=0.0) <= rel * scale + HELD_MOTION, f"{what}: {kind} differ"


def with_idle_tie(model):
    """The model with a tie between two new nodes, both held on every axis: it carries nothing,
    and sends the load cases one by one and the combinations to the cached system."""
    out = copy.deepcopy(model)
    members = out["member_sets"][0]["members"]
    top = max(n["id"] for m in members for n in (m["start_node"], m["end_node"]))
    a = {"id": top + 1, "X": -10.0, "Y": -10.0, "Z": 0.0, "nodal_support": 1}
    b = {"id": top + 2, "X": -7.0, "Y": -10.0, "Z": 0.0, "nodal_support": 1}
    members.append({"id": len(members) + 1, "start_node": a, "end_node": b, "section": 2, "rotation_angle": 0.0,
                    "classification": "Tie", "weight": 0.0, "member_type": "Tension"})
    return out


def test_the_generator_keeps_enough_of_every_kind():
    # The property below is only as good as the variety of what it sees.
    strategies = {m["settings"]["analysis_options"]["rigid_strategy"] for _, m in SOUND
                  if any(x["member_type"] == "Rigid" for x in m["member_sets"][0]["members"])}
    assert strategies == {"RigidMember", "LinearMpc"}
    kinds = {s["classification"] for _, m in SOUND for s in m["nodal_supports"]
             if any(n.get("nodal_support") == s["id"] for x in m["member_sets"][0]["members"]
                    for n in (x["start_node"], x["end_node"]))}
    assert kinds >= {"fixed", "pinned", "spring", "one-sided"}
    assert sum(1 for _, m in SOUND if "memberhinges" in m) >= 10
    assert sum(1 for _, m in SOUND if one_sided(m)) >= 10


@pytest.mark.parametrize("seed,model", SOUND, ids=[f"seed {s}" for s, _ in SOUND])
def test_a_sound_frame_is_solved_balanced_and_the_same_on_every_path(seed, model):
    out = analyse(model)
    sets = list(out["loadcases"].values()) + list(out["loadcombinations"].values())
    assert sorted(out["loadcases"]) == ["Forces", "Moments"]
    assert sorted(out["loadcombinations"]) == ["Moments down", "ULS"]
    for entry in sets:
        values = [v for d in entry["displacement_nodes"].values() for v in d.values()]
        values += [v for r in entry["reaction_nodes"].values() for v in r["nodal_forces"].values()]
        assert all(v is not None and math.isfinite(v) for v in values), entry["name"]
        # The imbalance is the sum over the free nodes of the solve's residual, eps times the
        # operator's entries times the displacements. On these frames those reach far beyond
        # the loads: the stiff beams of RigidMember links are 1e4 times the stiffest member,
        # springs run from 1e5 N/m, a pinned frame is soft; |K||u| up to some 1e8·|f| (2e-8 of
        # the loads is seen), so 1e-6 holds with room, far inside the engine's own 1e-4.
        assert_reactions_balance_loads(model, entry, rel_tol=1e-6)
    if one_sided(model):
        return  # the support's state follows the load: no superposition, no scaling

    node_ids = sorted(int(i) for i in out["loadcases"]["Forces"]["displacement_nodes"])
    cases = {name: vectors(out["loadcases"][name], node_ids) for name in ("Forces", "Moments")}
    # Superposition: a linear structure's combination is the factor-weighted sum of its cases,
    # to the accuracy of the solves: eps times the condition of the operator, which on these
    # frames reaches some 1e8 (stiff beams of RigidMember links 1e4 times the members, frames
    # soft enough to sway by a metre under 10 kN); 1e-7 of the largest motion.
    for name, factors in (("ULS", {"Forces": 1.35, "Moments": 1.5}), ("Moments down", {"Moments": -0.8})):
        summed = tuple(sum(f * cases[c][k] for c, f in factors.items()) for k in (0, 1))
        assert_close(vectors(out["loadcombinations"][name], node_ids), summed, 1e-7, name)

    # The other first-order path: the same displacements to the same accuracy.
    other = analyse(with_idle_tie(model))
    for name in ("Forces", "Moments"):
        assert_close(vectors(other["loadcases"][name], node_ids), cases[name], 1e-7, name + " one by one")
    for name in ("ULS", "Moments down"):
        assert_close(vectors(other["loadcombinations"][name], node_ids),
                     vectors(out["loadcombinations"][name], node_ids), 1e-7, name + " cached")

    # P-delta at a millionth of the load: the axial forces are then a millionth of what the
    # loads give, whatever their share of a critical load (a frame on pins or soft springs may
    # buckle under a few kN), so they change the motion by some 1e-6 of itself or less. Newton
    # stops once each direction's residual is within the tolerance (1e-6), or within ten
    # tolerances where its last full step moves the state by less than 1e-4 of max(|u|, 1 m),
    # which at these small motions is every step; the comparison allows a hundred times the
    # 1e-5 left in a direction's forces.
    small = scaled_loads(model, 1e-6)
    small["settings"]["analysis_options"].update({"order": "Nonlinear", "nonlinear_method": "PDelta"})
    second = analyse(small)
    for name in ("Forces", "Moments"):
        entry = second["loadcases"][name]
        # A second-order state is in equilibrium to Newton's stopping rule, a residual of 1e-6
        # of the load's norm, which the balance sums over the few dozen equations of these
        # frames (and to its linearised kinematics).
        assert_reactions_balance_loads(small, entry, rel_tol=max(1e-4, linearisation_tolerance(small, entry)),
                                       deformed=True)
        t, r = vectors(entry, node_ids)
        assert_close((t * 1e6, r * 1e6), cases[name], 1e-3, name + " P-delta")
