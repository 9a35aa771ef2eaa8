"""Rigid links as stiff beams (`RigidMember`) against the exact constraint (`LinearMpc`), through
the module: a lever off a cantilever's tip carrying a torque, whatever the order of the members
that meet it; the same answers when members and nodes are numbered otherwise; and the random
frames of the property test, whose links must follow the exact constraint."""
import copy

import numpy as np
import pytest

from conftest import node
from test_random_frames import HELD_MOTION, SOUND, analyse, vectors
from test_sound_models import held_on, linked_cantilever, nodal_load, rigid_floor
from test_statics_closed_forms import E, member, model_with, run, section

M = 30e3  # N·m, the torque on the lever
LENGTH = 3.0  # m, the cantilever
I_Y = section(1)["i_y"]
# An angle of a bar: J = 1.5e-8 m⁴, two hundred times less than the beam's bending constant.
OPEN_SECTION = {"id": 2, "name": "L 50x5", "material": 1, "area": 4.8e-4, "i_y": 1.1e-7, "i_z": 1.1e-7,
                "j": 1.5e-8}


def lever(order):
    """A cantilever 1→2 (3 m along X, clamped at 1), a rigid lever 2→3 (1 m along Y) off its tip,
    a bar 2→4 in line with the cantilever to a clamp beyond, and a torque M about Y on the
    lever's end 3. The members come in the order named."""
    beam = member(1, node(1, 0.0, support=1), node(2, LENGTH))
    bar = member(2, node(2, LENGTH), node(4, 2.0 * LENGTH, support=1), "Truss", section_id=2)
    link = member(3, node(2, LENGTH), node(3, LENGTH, 1.0), "Rigid")
    del link["section"]
    members = {"bar first": [bar, beam, link], "beam first": [beam, bar, link], "link first": [link, beam, bar]}[order]
    moment = {"id": 1, "node": 3, "load_case": 1, "magnitude": M, "direction": [0.0, 1.0, 0.0], "load_type": "Dead"}
    return model_with(members, [held_on(1)], {"nodal_moments": [moment]}, sections=[section(1), OPEN_SECTION])


def with_strategy(model, strategy):
    model["settings"]["analysis_options"]["rigid_strategy"] = strategy
    return model


# The lever turns the cantilever's tip as a tip moment M would: θ = ML/EI, w = −ML²/2EI, and
# the lever's end follows the tip (the torque's axis is the lever's own, so the end does not
# move across it). The bar along the cantilever's axis is not stretched. The exact constraint
# leaves the penalty of the supports, 1e-10 of the motion. The stiff beam twists under M with 1e4
# times the stiffest rotational term meeting it, the cantilever's 4EI/L, against the tip's EI/L:
# 2.5e-5 of the rotation.
@pytest.mark.parametrize("strategy,rel", [("LinearMpc", 1e-8), ("RigidMember", 1e-4)])
@pytest.mark.parametrize("order", ["bar first", "beam first", "link first"])
def test_a_lever_under_a_torque_turns_the_cantilever_tip(order, strategy, rel):
    out = run(with_strategy(lever(order), strategy))["results"]["loadcases"]["LC"]["displacement_nodes"]
    for n in ("2", "3"):
        assert out[n]["ry"] == pytest.approx(M * LENGTH / (E * I_Y), rel=rel), n
        assert out[n]["dz"] == pytest.approx(-M * LENGTH ** 2 / (2.0 * E * I_Y), rel=rel), n


def renumbered(model):
    """The model with its members in reverse order and its node ids turned end for end."""
    out = copy.deepcopy(model)
    members = out["member_sets"][0]["members"]
    top = max(n["id"] for m in members for n in (m["start_node"], m["end_node"]))
    for m in members:
        for end in ("start_node", "end_node"):
            m[end]["id"] = top + 1 - m[end]["id"]
    members.reverse()
    for case in out["load_cases"]:
        for load in case["nodal_loads"] + case["nodal_moments"]:
            load["node"] = top + 1 - load["node"]
    return out, top


LINKED = [
    ("lever", lambda: lever("bar first")),
    ("link on a slave held in UZ", lambda: linked_cantilever(held_on(2, translations="Z", rotations=""))),
    ("rigid floor on three supports", rigid_floor),
]


# The stiff beams do not depend on the order of the members or on the ids of the nodes, so the
# operator is the same up to the order of its sums: the two solutions differ by round-off, eps
# times the operator's condition, which its stiff beams (some 1e6 times the members' terms) bring
# to about 1e10: 1e-8 of the motion with room.
@pytest.mark.parametrize("name,build", LINKED, ids=[c[0] for c in LINKED])
def test_renumbering_leaves_stiff_beam_results_unchanged(name, build):
    model = with_strategy(build(), "RigidMember")
    other, top = renumbered(model)
    a = run(model)["results"]["loadcases"]["LC"]
    b = run(other)["results"]["loadcases"]["LC"]
    ids = sorted(int(i) for i in a["displacement_nodes"])
    for x, y in zip(vectors(a, ids), vectors(b, [top + 1 - i for i in ids])):
        scale = max(np.abs(x).max(), np.abs(y).max())
        assert np.abs(x - y).max() <= 1e-8 * scale + HELD_MOTION, name


LINKED_FRAMES = [(seed, m) for seed, m in SOUND if any(x["member_type"] == "Rigid" for x in m["member_sets"][0]["members"])]

def as_beam(model):
    """The model with its rigid links made ordinary beams of the frame's section 1."""
    out = copy.deepcopy(model)
    for m in out["member_sets"][0]["members"]:
        if m["member_type"] == "Rigid":
            m.update(member_type="Normal", section=1)
    return out


# Each mode of the stiff beam is 1e4 times the stiffest term of its kind at its rigid body, so
# it lets the frame depart from the exact constraint by about 1e-4 of what a link of the frame's
# own section would (a lever can carry a rotation to the members beyond it; 3e-4 seen):
# compared to 1e-3 of the larger of the frame's motion and that departure (where every load acts
# on held nodes the exact constraint moves nothing and the departure is the only scale), over
# both cases, translations and rotations each.
@pytest.mark.parametrize("seed,model", LINKED_FRAMES, ids=[f"seed {s}" for s, _ in LINKED_FRAMES])
def test_stiff_beams_follow_the_exact_constraint_on_random_frames(seed, model):
    ids = sorted({n["id"] for m in model["member_sets"][0]["members"] for n in (m["start_node"], m["end_node"])})
    results = [analyse(with_strategy(copy.deepcopy(m), "LinearMpc" if i == 0 else "RigidMember"))
               for i, m in enumerate((model, model, as_beam(model)))]
    exact, stiff, beam = ([vectors(r["loadcases"][c], ids) for c in ("Forces", "Moments")] for r in results)
    for kind in (0, 1):
        scale = max(max(np.abs(e[kind]).max(), np.abs(b[kind] - e[kind]).max()) for e, b in zip(exact, beam))
        for e, s in zip(exact, stiff):
            assert np.abs(s[kind] - e[kind]).max() <= 1e-3 * scale + HELD_MOTION, (seed, kind)
