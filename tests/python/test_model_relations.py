"""Relations every analysis keeps, on seeded random sound frames, in first order, P_DELTA and
COROTATIONAL: the same structure described another way must give the same answer.

Each relation is a transformation of the model (JSON in, JSON out) and the map of the new
model's result sets back onto the original's; the mapped sets are compared quantity by
quantity (node displacements, reactions, member end forces and displacements in global and
local axes, section stations) with the original's:

* reversing every member: its ends swap, local x turns round and local z with it (local y is
  kept, so the roll changes sign), and a station at 0.25 becomes one at 0.75 that holds what
  the other side of the cut exerts;
* turning the whole model by the cyclic permutation of the axes X → Y → Z → X (a rotation,
  so handedness and moments are kept), each member rolled so that its local axes turn with it;
* renumbering nodes, members, supports, sections, load cases and combinations and reordering
  every list, the members spread over two member sets;
* the same model in kN, mm and MPa;
* a combination of one case with factor 1, against the case;
* splitting every beam in two at its middle: exact in first order, in second order within
  the error of one element per member (bounded by the second-order effect itself) and closing
  as the mesh is halved again;
* and every set balances its loads (on the deformed structure in second order).

The frames carry ties, struts, one-sided supports, pinned ends, rolled beams, line loads and
rigid links under both strategies. Second order asks for loads below a tenth of the critical
load: the critical load of each set is judged in numpy (`random_frames.critical_load_factor`,
with the axial forces of the first-order set) and every frame is loaded to at most a
twentieth of it. VARN_RELATION_FRAMES sets how many frames are swept (default 8, what CI runs).

Cells (relation, order) that a known fault breaks are marked in KNOWN_FAULTS, one table.
"""
import copy
import functools
import json
import math
import os
import random

import numpy as np
import pytest

import varn_calculations as vc
from conftest import dumps
from equilibrium import assert_reactions_balance_loads, linearisation_tolerance, support_forces_on_node
from random_frames import (E, SECTIONS, SWITCHED, axial_forces, critical_load_factor, local_frame, members_of,
                           random_model, scaled_loads, sound_models, varied_model)
from result_sets import by_vector, set_values, worst_difference

FRAMES = int(os.environ.get("VARN_RELATION_FRAMES", "8"))
ORDERS = {
    "first order": {"order": "Linear"},
    "P_DELTA": {"order": "Nonlinear", "nonlinear_method": "P_DELTA"},
    "COROTATIONAL": {"order": "Nonlinear", "nonlinear_method": "COROTATIONAL"},
}
# The loads of a frame are at most this share of its critical load (the one-element judge may
# put a member's own buckling some 20 % too high, so a twentieth keeps below a tenth).
LOAD_SHARE = 1.0 / 20.0

# How closely two descriptions of one frame agree, relative to the largest value of each kind
# of quantity in the set:
# - first order: the round-off of two solves, eps times the operator's condition, which on
#   these frames reaches some 1e8 (the stiff beams of RigidMember links are 1e4 times the
#   members, springs from 1e5 N/m, soft pinned frames): 1e-7;
# - second order: each state within about 10 times the tolerance (1e-6, the floor the
#   generator's 1e-12 is raised to) of the exact one, so 2e-5 between two states; 1e-4.
TOLERANCE = {"first order": 1e-7, "P_DELTA": 1e-4, "COROTATIONAL": 1e-4}
# What round-off leaves on a quantity held at zero, forgiven absolutely: motions of held nodes
# are what the supports' penalty lets through, some 1e-10 of the free motion of these frames
# (1e-5 m and 1e-6 rad at the least), and a member force at a held node is the stiffest
# member's 1e10 N/m times such a motion's round-off.
ALLOWANCE = {"t": 1e-12, "r": 1e-12, "f": 1e-6, "m": 1e-6}


# ---- the frames ---------------------------------------------------------------------------

def with_order(model, order):
    out = copy.deepcopy(model)
    out["settings"]["analysis_options"].update(ORDERS[order])
    return out


def solve(model):
    """The result bundle, or the refusal's message."""
    try:
        return json.loads(vc.calculate_from_json(dumps(model)))["results"]
    except Exception as error:  # the module's worded refusal
        return str(error)


def result_sets(bundle):
    """(kind, name) → set, for every load case and combination."""
    return {(kind, name): entry for kind in ("loadcases", "loadcombinations") for name, entry in bundle[kind].items()}


@functools.lru_cache(maxsize=None)
def frames():
    """(seed, model, critical factor of the loads): the sound frames, each loaded to at most
    LOAD_SHARE of the critical load of its worst set."""
    out = []
    for seed, model in sound_models(FRAMES, varied_model):
        first = solve(model)
        assert not isinstance(first, str), f"seed {seed}: {first}"
        critical = min(critical_load_factor(model, axial_forces(s)) for s in result_sets(first).values())
        factor = min(1.0, critical * LOAD_SHARE)
        out.append((seed, scaled_loads(model, factor), critical / factor))
    return out


@functools.lru_cache(maxsize=None)
def base(seed, order):
    model = next(m for s, m, _ in frames() if s == seed)
    return solve(with_order(model, order))


# ---- the relations: a model described another way, and its results mapped back ------------

ENDS = ("start_node", "end_node")
# Reversing a member turns local x and z round and keeps y: an end's forces and motions seen
# from the reversed member.
REVERSED_AXES = {"fx": -1.0, "fy": 1.0, "fz": -1.0, "mx": -1.0, "my": 1.0, "mz": -1.0, "bw": 1.0,
                 "dx": -1.0, "dy": 1.0, "dz": -1.0, "rx": -1.0, "ry": 1.0, "rz": -1.0, "warp": 1.0}
# A station holds what the part before the cut exerts on the part after it: reversed, the
# other side's, -F, in the reversed axes.
REVERSED_CUT = {"fx": 1.0, "fy": -1.0, "fz": 1.0, "mx": 1.0, "my": -1.0, "mz": 1.0, "bw": 1.0}


def signed(values, signs):
    return {k: signs[k] * v for k, v in values.items()}


def mapped_members(bundle, member_map):
    """Every set of the bundle with its member results replaced by member_map(results)."""
    sets = result_sets(bundle)
    for entry in sets.values():
        entry["member_results"] = member_map(entry["member_results"])
    return sets


def converted(bundle, convert, member_groups, stations=False):
    """Every set of the bundle with `convert` applied to each record of node displacements and
    reactions, to the member groups named (None: every one) and, with `stations`, to the
    stations."""
    sets = result_sets(bundle)
    for entry in sets.values():
        entry["displacement_nodes"] = {i: convert(d) for i, d in entry["displacement_nodes"].items()}
        for r in entry["reaction_nodes"].values():
            r["nodal_forces"] = convert(r["nodal_forces"])
        for r in entry["member_results"].values():
            for group in member_groups or [g for g, v in r.items() if isinstance(v, dict)]:
                r[group] = convert(r[group])
            if stations:
                r["section_forces"] = [dict(s, forces=convert(s["forces"])) for s in r["section_forces"]]
    return sets


def reversed_members(model, seed):
    out = copy.deepcopy(model)
    for m in members_of(out):
        m["start_node"], m["end_node"] = m["end_node"], m["start_node"]
        hinges = [m.pop(key, None) for key in ("start_hinge", "end_hinge")]
        for key, hinge in zip(("end_hinge", "start_hinge"), hinges):
            if hinge is not None:
                m[key] = hinge
        m["rotation_angle"] = -m["rotation_angle"]
    for lc in out["load_cases"]:
        for load in lc["distributed_loads"]:
            load["start_frac"], load["end_frac"] = 1.0 - load["end_frac"], 1.0 - load["start_frac"]
            load["magnitude"], load["end_magnitude"] = load["end_magnitude"], load["magnitude"]

    def member(r):
        return dict(r, start_node_forces=r["end_node_forces"], end_node_forces=r["start_node_forces"],
                    local_start_forces=signed(r["local_end_forces"], REVERSED_AXES),
                    local_end_forces=signed(r["local_start_forces"], REVERSED_AXES),
                    local_displacement_start_node=signed(r["local_displacement_end_node"], REVERSED_AXES),
                    local_displacement_end_node=signed(r["local_displacement_start_node"], REVERSED_AXES),
                    section_forces=[dict(s, forces=signed(s["forces"], REVERSED_CUT))
                                    for s in reversed(r["section_forces"])])

    return out, lambda bundle: mapped_members(bundle, lambda rs: {i: member(r) for i, r in rs.items()})


def turned(v):
    """X → Y → Z → X: a vector's components in the turned axes."""
    return [v[2], v[0], v[1]]


def unturned(values, names):
    """A record's vector of the named components brought back from the turned axes."""
    old = [values[names[1]], values[names[2]], values[names[0]]]
    return dict(values, **dict(zip(names, old)))


def unturned_all(values):
    return unturned(unturned(values, ("dx", "dy", "dz")) if "dx" in values else unturned(values, ("fx", "fy", "fz")),
                    ("rx", "ry", "rz") if "rx" in values else ("mx", "my", "mz"))


def axes_turned(model, seed):
    out = copy.deepcopy(model)
    for m in members_of(out):
        a, b = (np.array([m[e][c] for c in "XYZ"]) for e in ENDS)
        y = turned(local_frame(a, b, m["rotation_angle"])[1])
        for e in ENDS:
            m[e]["X"], m[e]["Y"], m[e]["Z"] = turned([m[e][c] for c in "XYZ"])
        # The roll that brings the turned member's own axes onto its turned old ones.
        x_y_z = local_frame(np.array(turned(a)), np.array(turned(b)))
        m["rotation_angle"] = math.degrees(math.atan2(np.dot(y, x_y_z[2]), np.dot(y, x_y_z[1])))
    for s in out["nodal_supports"]:
        for group in ("displacement_conditions", "rotation_conditions"):
            old = s[group]
            s[group] = {axis: old[source] for axis, source in zip("XYZ", "ZXY") if source in old}
    for lc in out["load_cases"]:
        for load in lc["nodal_loads"] + lc["nodal_moments"] + lc["distributed_loads"]:
            load["direction"] = turned(load["direction"])

    return out, lambda bundle: converted(bundle, unturned_all, ("start_node_forces", "end_node_forces"))


def renumbered(model, seed):
    rng = random.Random(f"renumbered {seed}")
    out = copy.deepcopy(model)
    members = members_of(out)

    def shuffled_ids(ids):
        ids = sorted(ids)
        return dict(zip(ids, rng.sample(ids, len(ids))))

    node = shuffled_ids({m[e]["id"] for m in members for e in ENDS})
    member = shuffled_ids({m["id"] for m in members})
    support = shuffled_ids({s["id"] for s in out["nodal_supports"]})
    section = shuffled_ids({s["id"] for s in out["sections"]})
    case = shuffled_ids({lc["id"] for lc in out["load_cases"]})
    combination = shuffled_ids({c["id"] for c in out["load_combinations"]})
    for m in members:
        m["id"] = member[m["id"]]
        if "section" in m:
            m["section"] = section[m["section"]]
        for e in ENDS:
            m[e]["id"] = node[m[e]["id"]]
            if "nodal_support" in m[e]:
                m[e]["nodal_support"] = support[m[e]["nodal_support"]]
    for records, ids in ((out["nodal_supports"], support), (out["sections"], section),
                         (out["load_cases"], case), (out["load_combinations"], combination)):
        for r in records:
            r["id"] = ids[r["id"]]
        rng.shuffle(records)
    for lc in out["load_cases"]:
        for load in lc["nodal_loads"] + lc["nodal_moments"]:
            load["node"], load["load_case"] = node[load["node"]], case[load["load_case"]]
        for load in lc["distributed_loads"]:
            load["member"], load["load_case"] = member[load["member"]], case[load["load_case"]]
        for kind in ("nodal_loads", "nodal_moments", "distributed_loads"):
            rng.shuffle(lc[kind])
    for c in out["load_combinations"]:
        c["load_cases_factors"] = {str(case[int(k)]): f for k, f in c["load_cases_factors"].items()}
    rng.shuffle(members)
    half = len(members) // 2
    out["member_sets"] = [{"id": 1, "members": members[:half]}, {"id": 2, "members": members[half:]}]

    old_support = {new: old for old, new in support.items()}

    def back(bundle):
        sets = result_sets(bundle)
        for entry in sets.values():
            entry["displacement_nodes"] = {str(old): entry["displacement_nodes"][str(new)] for old, new in node.items()}
            entry["reaction_nodes"] = {str(old): dict(entry["reaction_nodes"][str(new)], support_id=old_support[
                entry["reaction_nodes"][str(new)]["support_id"]]) for old, new in node.items()
                if str(new) in entry["reaction_nodes"]}
            entry["member_results"] = {str(old): entry["member_results"][str(new)] for old, new in member.items()
                                       if str(new) in entry["member_results"]}
        return sets

    return out, back


MM, KN, MPA = 1e-3, 1e3, 1e6  # each in SI


def in_kn_mm(model, seed):
    out = copy.deepcopy(model)
    out["settings"]["unit_settings"].update(lengthUnit="mm", forceUnit="kN", pressureUnit="MPa")
    for m in members_of(out):
        for e in ENDS:
            for c in "XYZ":
                m[e][c] /= MM
    for s in out["sections"]:
        s["area"] /= MM ** 2
        for key in ("i_y", "i_z", "j"):
            s[key] /= MM ** 4
    for material in out["materials"]:
        for key in ("e_mod", "g_mod", "yield_stress"):
            material[key] /= MPA
    for s in out["nodal_supports"]:
        for group, factor in (("displacement_conditions", KN / MM), ("rotation_conditions", KN * MM)):
            for c in s[group].values():
                if "stiffness" in c:
                    c["stiffness"] /= factor
    for lc in out["load_cases"]:
        for load in lc["nodal_loads"]:
            load["magnitude"] /= KN
        for load in lc["nodal_moments"]:
            load["magnitude"] /= KN * MM
        for load in lc["distributed_loads"]:
            load["magnitude"] /= KN / MM
            load["end_magnitude"] /= KN / MM
    si = {"dx": MM, "dy": MM, "dz": MM, "fx": KN, "fy": KN, "fz": KN, "mx": KN * MM, "my": KN * MM, "mz": KN * MM,
          "bw": KN * MM * MM}

    def in_si(values):
        return {k: v * si.get(k, 1.0) for k, v in values.items()}

    return out, lambda bundle: converted(bundle, in_si, None, stations=True)


def one_case_combined(model, seed):
    """Each load case again as a combination of it alone with factor 1."""
    out = copy.deepcopy(model)
    top = max(c["id"] for c in out["load_combinations"])
    for i, lc in enumerate(out["load_cases"]):
        out["load_combinations"].append({"id": top + 1 + i, "name": lc["name"] + " alone",
                                         "load_cases_factors": {str(lc["id"]): 1.0}, "check": "ALL"})

    def back(bundle):
        return {("loadcases", lc["name"]): bundle["loadcombinations"][lc["name"] + " alone"]
                for lc in model["load_cases"]}

    return out, back


def split_beams(model, parts):
    """Every beam cut into `parts` equal members (new nodes between them, the hinges at the
    old ends, line loads cut where the members meet); the results of the original beams are
    put together from the parts: ends from the outer parts, a station at a cut from the start
    of the part after it, others from the part's own station."""
    out = copy.deepcopy(model)
    members = out["member_sets"][0]["members"]
    top_node = max(m[e]["id"] for m in members for e in ENDS)
    pieces = {}  # old member id → its parts' ids in order
    for m in [m for m in members if m["member_type"] == "Normal"]:
        a, b = (np.array([m[e][c] for c in "XYZ"]) for e in ENDS)
        cuts = []
        for p in range(1, parts):
            top_node += 1
            point = a + (b - a) * (p / parts)
            cuts.append({"id": top_node, "X": float(point[0]), "Y": float(point[1]), "Z": float(point[2])})
        ends = [m["start_node"]] + cuts + [m["end_node"]]
        ids = [m["id"]] + [max(x["id"] for x in members) + p for p in range(1, parts)]
        end_hinge = m.pop("end_hinge", None)
        m["end_node"] = dict(cuts[0])
        for p in range(1, parts):
            piece = {k: v for k, v in m.items() if k != "start_hinge"}
            piece.update(id=ids[p], start_node=dict(ends[p]), end_node=dict(ends[p + 1]))
            members.append(piece)
        if end_hinge is not None:
            members[-1]["end_hinge"] = end_hinge
        pieces[m["id"]] = ids
    for lc in out["load_cases"]:
        lc["distributed_loads"] = [cut for load in lc["distributed_loads"]
                                   for cut in cut_load(load, pieces.get(load["member"]))]

    def member(rs, ids):
        first, last = rs[str(ids[0])], rs[str(ids[-1])]
        stations = []
        for s in first["section_forces"]:
            part, at = divmod(s["x_frac"] * parts, 1.0)
            r = rs[str(ids[int(part)])]
            forces = r["local_start_forces"] if at == 0.0 else next(
                x["forces"] for x in r["section_forces"] if x["x_frac"] == at)
            stations.append(dict(s, forces=forces))
        return dict(first, end_node_forces=last["end_node_forces"], local_end_forces=last["local_end_forces"],
                    local_displacement_end_node=last["local_displacement_end_node"], section_forces=stations)

    def back(bundle):
        sets = result_sets(bundle)
        old_nodes = {str(m[e]["id"]) for m in members_of(model) for e in ENDS}
        for entry in sets.values():
            entry["displacement_nodes"] = {i: d for i, d in entry["displacement_nodes"].items() if i in old_nodes}
            rs = entry["member_results"]
            entry["member_results"] = {str(m["id"]): member(rs, pieces[m["id"]]) if m["id"] in pieces
                                       else rs[str(m["id"])] for m in members_of(model) if str(m["id"]) in rs}
        return sets

    return out, back


def cut_load(load, ids):
    """A line load on the parts of its member (each fraction and intensity on its own part)."""
    if ids is None:
        return [load]
    out = []
    s, e, parts = load["start_frac"], load["end_frac"], len(ids)

    def intensity(x):
        return load["magnitude"] + (load["end_magnitude"] - load["magnitude"]) * (x - s) / (e - s)

    for p, member_id in enumerate(ids):
        lo, hi = max(s, p / parts), min(e, (p + 1) / parts)
        if hi > lo:
            out.append(dict(load, member=member_id, start_frac=(lo - p / parts) * parts,
                            end_frac=(hi - p / parts) * parts, magnitude=intensity(lo), end_magnitude=intensity(hi)))
    return out


# ---- the checks -----------------------------------------------------------------------------

def described(order, model, relation):
    """The sets of `model` described by `relation`, solved and mapped back; or the refusal."""
    other, back = relation(model)
    solved = solve(with_order(other, order))
    return f"refused: {solved}" if isinstance(solved, str) else back(solved)


def rigid_bodies(model):
    """Node id → the smallest node id of the body that rigid links join it into."""
    body = {}

    def root(i):
        while body.get(i, i) != i:
            i = body[i]
        return i

    for m in members_of(model):
        if m["member_type"] == "Rigid":
            a, b = sorted(root(m[e]["id"]) for e in ENDS)
            body[b] = a
    return {m[e]["id"]: root(m[e]["id"]) for m in members_of(model) for e in ENDS}


def determinate(model, entry):
    """The set with what statics and kinematics fix, and nothing else: the supports of one rigid
    body share its load as the solve happens to split it (a body held more often than it needs
    is statically indeterminate), so they count as one wrench about the body's first node; and
    a tie or strut reports its ends' motions only while it is active (a tie between held nodes
    is as right slack as taut), which the nodes' own motions give anyway."""
    body = rigid_bodies(model)
    position = {m[e]["id"]: np.array([m[e][c] for c in "XYZ"]) for m in members_of(model) for e in ENDS}
    wrenches = {}
    for node, r in entry["reaction_nodes"].items():
        force, moment = (np.array(v) for v in support_forces_on_node(model, r))
        first = body[int(node)]
        f, mo = wrenches.get(first, (np.zeros(3), np.zeros(3)))
        wrenches[first] = (f + force, mo + moment + np.cross(position[int(node)] - position[first], force))
    reactions = {str(i): {"nodal_forces": dict(zip(("fx", "fy", "fz", "mx", "my", "mz"), (*f, *mo)))}
                 for i, (f, mo) in wrenches.items()}
    switched = {str(m["id"]) for m in members_of(model) if m["member_type"] in SWITCHED}
    members = {i: dict(r, local_displacement_start_node={}, local_displacement_end_node={}) if i in switched else r
               for i, r in entry["member_results"].items()}
    return dict(entry, reaction_nodes=reactions, member_results=members)


def worst(sets, reference, model, allowance=ALLOWANCE):
    """The worst difference of any set from the reference's, in what statics and kinematics fix
    (by vector kind: a turned frame mixes the components), and where it is."""
    d, key, name = max((worst_difference(determinate(model, s), determinate(model, reference[k]), by_vector, allowance)
                        + (k[1],) for k, s in sets.items()), key=lambda w: w[0])
    return d, f"{d:.2g} at {key} of {name}"


def check_same_answer(relation):
    def check(seed, model, order, original):
        sets = described(order, model, lambda m: relation(m, seed))
        if isinstance(sets, str):
            return sets
        d, where = worst(sets, result_sets(original), model)
        return None if d <= TOLERANCE[order] else where
    return check


def link_compliance_allowance(model, order, stiff):
    """ALLOWANCE widened by twice what the stiff beams' compliance moves each kind of quantity:
    the difference of the RigidMember answer from the exact LinearMpc one, in every set."""
    exact = described(order, model, lambda m: (with_strategy(m, "LinearMpc"), result_sets))
    allowance = dict(ALLOWANCE)
    if isinstance(exact, str):
        return allowance
    for k, entry in result_sets(stiff).items():
        a, e = set_values(determinate(model, entry)), set_values(determinate(model, exact[k]))
        for key in a.keys() & e.keys():
            letter = by_vector(key)[-1]
            allowance[letter] = max(allowance.get(letter, 0.0), 2.0 * abs(a[key] - e[key]))
    return allowance


def with_strategy(model, strategy):
    out = copy.deepcopy(model)
    out["settings"]["analysis_options"]["rigid_strategy"] = strategy
    return out


def check_split(seed, model, order, original):
    """First order: exact. Second order: the beams in two differ from one element per member by
    less than twice the second-order effect (what one element gets wrong is a share of it, and
    a station between nodes misses a member's own bow, N·δ, of its size again), the effect
    taken where it is seen best, on the finer mesh; and the meshes close in: eight parts differ
    from four by less than half of what four differ from two (the error falls with the square
    of the element length; from one to two and from two to four a station moves from between
    nodes onto one, so only the step after is like for like)."""
    halves = described(order, model, lambda m: split_beams(m, 2))
    if isinstance(halves, str):
        return halves
    # A RigidMember link is a beam 1e4 times as stiff as the stiffest member meeting it: halving
    # the members makes that one, and with it the link, stiffer, which moves the answer by up to
    # what the link's own compliance moves it from the exact link's (where the exact link leaves
    # a member in parallel with it idle, that is all the member carries).
    rigid_beams = model["settings"]["analysis_options"]["rigid_strategy"] == "RigidMember" and any(
        m["member_type"] == "Rigid" for m in members_of(model))
    allowance = link_compliance_allowance(model, order, original) if rigid_beams else ALLOWANCE
    d, where = worst(halves, result_sets(original), model, allowance)
    if order == "first order":
        return None if d <= (1e-4 if rigid_beams else TOLERANCE[order]) else where
    first = described("first order", model, lambda m: split_beams(m, 2))
    effect = max(worst(halves, first, model)[0],
                 worst(result_sets(original), result_sets(base(seed, "first order")), model)[0])
    if d > TOLERANCE[order] + 2.0 * effect:
        return f"in two: {where}, beyond twice the second-order effect {effect:.2g}"
    finer = [described(order, model, lambda m: split_beams(m, parts)) for parts in (4, 8)]
    refused = [sets for sets in finer if isinstance(sets, str)]
    if refused:
        return f"finer: {refused[0]}"
    d4, where4 = worst(finer[0], halves, model, allowance)
    d8, where8 = worst(finer[1], finer[0], model, allowance)
    return None if d8 <= TOLERANCE[order] + 0.5 * d4 else f"in eight: {where8} from four, not closing on {where4}"


RELATIONS = {
    "reversed members": check_same_answer(reversed_members),
    "axes turned": check_same_answer(axes_turned),
    "renumbered and reordered": check_same_answer(renumbered),
    "kN and mm": check_same_answer(in_kn_mm),
    "one case combined": check_same_answer(one_case_combined),
    "beams split": check_split,
}

# The cells (check, order) that a known fault breaks today, with the fault: the only marks.
TIES_REFUSED = ("co-rotational combinations of frames with ties (seeds 10 and 13) are refused by the check that "
                "their reactions balance the loads: they miss by 3.3e-4 and 5.1e-5 of a direction")
CHORD_LOADS = ("co-rotational stations take a member's line loads in its chord frame, its end forces take them "
               "fixed in space, so in a combination a station misses the far end by up to 1e-3")
KNOWN_FAULTS = {
    ("reversed members", "COROTATIONAL"): CHORD_LOADS,
    ("not refused", "COROTATIONAL"): TIES_REFUSED,
}


def cells(checks):
    """(check, order) parameters, each marked with its known fault if it has one."""
    for check in checks:
        for order in ORDERS:
            fault = KNOWN_FAULTS.get((check, order))
            marks = [pytest.mark.xfail(strict=True, reason=fault)] if fault else []
            yield pytest.param(check, order, marks=marks, id=f"{check}, {order}")


def test_the_judge_finds_the_critical_load_of_a_cantilever_column():
    # A column 4 m tall on a clamp, 10 kN on its top. One cubic element, as the engine and the
    # judge have, buckles at the smaller root of det(K − λ·K_G) = 0 for the tip's sway and
    # rotation, (52 − 8√31)/3·EI/L² = 2.48596·EI/L², 0.75 % above Euler's π²EI/4L²; about the weak axis (i_z).
    # The axial force comes from the engine and the eigenproblem is of six free DOFs: both
    # exact to round-off, 1e-8 allows for it with room.
    model = copy.deepcopy(random_model(0))
    column = {"id": 1, "start_node": {"id": 1, "X": 0.0, "Y": 0.0, "Z": 0.0, "nodal_support": 1},
              "end_node": {"id": 2, "X": 0.0, "Y": 0.0, "Z": 4.0}, "section": 1, "rotation_angle": 0.0,
              "classification": "Column", "weight": 0.0, "member_type": "Normal"}
    model["member_sets"] = [{"id": 1, "members": [column]}]
    load = {"id": 1, "node": 2, "load_case": 1, "magnitude": 1e4, "direction": [0.0, 0.0, -1.0], "load_type": "Dead"}
    model["load_cases"][0].update(nodal_loads=[load], distributed_loads=[])
    model["load_cases"][1].update(nodal_moments=[dict(load, load_case=2, magnitude=1.0)])
    model.pop("memberhinges", None)
    forces = solve(model)["loadcases"]["Forces"]
    i_z = SECTIONS[0][3]
    expected = (52.0 - 8.0 * math.sqrt(31.0)) / 3.0 * E * i_z / 4.0 ** 2 / 1e4
    assert critical_load_factor(model, axial_forces(forces)) == pytest.approx(expected, rel=1e-8)


def test_the_frames_have_every_kind_of_part():
    # The relations are only as good as the variety of what they see.
    kinds = set()
    for _, model, _ in frames():
        members = members_of(model)
        kinds.update(m["member_type"] for m in members)
        kinds.update(model["settings"]["analysis_options"]["rigid_strategy"] for m in members
                     if m["member_type"] == "Rigid")
        kinds.update(c["condition_type"] for s in model["nodal_supports"] for c in s["displacement_conditions"].values()
                     if any(n.get("nodal_support") == s["id"] for m in members for n in (m["start_node"], m["end_node"])))
        kinds.update("hinge" for m in members if "start_hinge" in m or "end_hinge" in m)
        kinds.update("roll" for m in members if m["rotation_angle"])
        kinds.update("line load" for lc in model["load_cases"] if lc["distributed_loads"])
    assert kinds >= {"Normal", "Truss", "Tension", "Compression", "RigidMember", "LinearMpc", "Spring",
                     "hinge", "roll", "line load"}
    assert kinds & {"PositiveOnly", "NegativeOnly"}


@pytest.mark.parametrize("check,order", list(cells(["not refused"])))
def test_no_sound_frame_below_a_tenth_of_its_critical_load_is_refused(check, order):
    refused = [f"seed {seed}: {base(seed, order)}" for seed, _, _ in frames() if isinstance(base(seed, order), str)]
    assert not refused, "\n".join(refused)


def linearised_in_corotational(model):
    """Whether a co-rotational solve of the model rests on linearised kinematics somewhere: a
    frame with hinges is solved by P_DELTA under either method, and a LinearMpc link is the
    linear constraint u_s = u_m + θ_m × r, which turns with the master only to first order."""
    members = members_of(model)
    return (any("start_hinge" in m or "end_hinge" in m for m in members)
            or (model["settings"]["analysis_options"]["rigid_strategy"] == "LinearMpc"
                and any(m["member_type"] == "Rigid" for m in members)))


def failing_frames(order, check):
    """"seed s: what" for every frame on which check(seed, model, sets solved in `order`) finds
    what is wrong (a frame the order refuses is the refusal test's)."""
    failures = []
    for seed, model, _ in frames():
        solved = base(seed, order)
        if not isinstance(solved, str):
            failures += [f"seed {seed}: {what}" for what in check(seed, model, solved)]
    return failures


def imbalances(order, model, solved):
    linearised = order == "P_DELTA" or linearised_in_corotational(model)
    for entry in result_sets(solved).values():
        # First order: the solve's residual summed over the free nodes, eps times |K||u|,
        # which on these frames reaches 1e8·|f|: 1e-6. Second order: Newton's stopping rule
        # leaves 1e-6 of each direction's loads, which the balance sums over the few dozen
        # equations (1e-4). Where the kinematics are linearised, the loads and reactions that
        # act at the displaced nodes are each off by up to the largest translation in their
        # arm, twice that over the extent of the moment scale.
        rel = 1e-6 if order == "first order" else max(
            1e-4, 2.0 * linearisation_tolerance(model, entry) if linearised else 0.0)
        try:
            assert_reactions_balance_loads(model, entry, rel_tol=rel, deformed=order != "first order")
        except AssertionError as error:
            yield str(error)


@pytest.mark.parametrize("check,order", list(cells(["balanced"])))
def test_every_set_balances_its_loads(check, order):
    failures = failing_frames(order, lambda seed, model, solved: imbalances(order, model, solved))
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("relation,order", list(cells(RELATIONS)))
def test_the_same_frame_described_another_way_gives_the_same_answer(relation, order):
    failures = failing_frames(order, lambda seed, model, solved: filter(None, [
        RELATIONS[relation](seed, model, order, solved)]))
    assert not failures, "\n".join(failures)
