"""Seeded random small frames and an independent judge of them, for the property tests.

`random_model(seed)` draws a few nodes on a grid joined by beams and bars, some ends pinned,
sometimes a rigid link whose slave is supported too (under either rigid strategy), on supports
of every kind (fixed, pinned, a spring on one axis, one-sided); it carries a case of forces
(nodal and on members), a case of moments alone and combinations of the two. `varied_model`
adds to the same frame what switches or turns: ties and struts bracing it, and rolled members.

The judge is a plain numpy model of the same structure, independent of the engine: a 12-DOF
Euler–Bernoulli frame element per member (local axes as the model format defines them, pins
condensed), rigid links as exact constraints, springs on the diagonal, one-sided supports and
ties and struts counted as absent (a frame is sound whatever state they take). `is_sound` asks
whether the free stiffness is positive definite; `critical_load_factor` solves the buckling
eigenproblem K·φ = −λ·K_G·φ with the consistent geometric stiffness of the axial forces a
first-order result set reports.
"""
import copy
import random

import numpy as np

E = 2.1e11  # Pa
G = 8.1e10  # Pa
SECTIONS = [  # id, area, i_y, i_z, j (SI): an HEA 200 and a smaller HEA 120
    (1, 5.383e-3, 3.692e-5, 1.336e-5, 2.1e-7),
    (2, 2.534e-3, 6.06e-6, 2.31e-6, 6.0e-8),
]
FIXED = {"condition_type": "Fixed"}
FREE = {"condition_type": "Free"}
SWITCHED = ("Tension", "Compression")


def members_of(model):
    return [m for s in model["member_sets"] for m in s["members"]]


# ---- the independent stiffness ------------------------------------------------------------

def local_frame(a, b, roll_degrees=0.0):
    """Rows x, y, z of a member's local axes: z = x × Y (x × Z for a member along Y),
    y = z × x, then the roll about x."""
    x = (b - a) / np.linalg.norm(b - a)
    ref = np.array([0.0, 0.0, 1.0]) if abs(x[1]) > 0.999999 else np.array([0.0, 1.0, 0.0])
    z = np.cross(x, ref)
    z /= np.linalg.norm(z)
    y = np.cross(z, x)
    if roll_degrees:
        c, s = np.cos(np.radians(roll_degrees)), np.sin(np.radians(roll_degrees))
        y, z = c * y + s * z, c * z - s * y
    return np.vstack([x, y, z])


# The two bending planes: their DOFs and the sign of the rotation coupling (v with θz, w with θy).
BENDING_PLANES = (((1, 5, 7, 11), 1.0), ((2, 4, 8, 10), -1.0))


def element_matrices(a, b, section, kind, pinned_ends, axial=0.0, roll=0.0):
    """Global 12x12 elastic and geometric stiffness of a member (6 DOFs per end): a beam with
    its pinned ends' bending rotations condensed, or a bar (axial only). The geometric
    stiffness of a beam is the consistent one of its cubic deflection (N/30L·[36, 3L, 4L², ...])
    without the torsional term, projected on the condensed beam's shapes when an end is
    pinned; a bar's is the string stiffness N/L of its transverse translations."""
    _, area, i_y, i_z, j = section
    length = float(np.linalg.norm(b - a))
    k = np.zeros((12, 12))
    kg = np.zeros((12, 12))
    ea = E * area / length
    k[np.ix_([0, 6], [0, 6])] = ea * np.array([[1, -1], [-1, 1]])
    if kind != "Normal":
        for d in (1, 2):
            kg[np.ix_([d, d + 6], [d, d + 6])] = axial / length * np.array([[1, -1], [-1, 1]])
    else:
        gj = G * j / length
        k[np.ix_([3, 9], [3, 9])] = gj * np.array([[1, -1], [-1, 1]])
        l2 = length * length
        for ei, (dofs, sign) in zip((E * i_z, E * i_y), BENDING_PLANES):
            c = 6 * length * sign
            k[np.ix_(dofs, dofs)] += ei / length ** 3 * np.array([
                [12, c, -12, c], [c, 4 * l2, -c, 2 * l2], [-12, -c, 12, -c], [c, 2 * l2, -c, 4 * l2]])
            g = 3 * length * sign
            kg[np.ix_(dofs, dofs)] += axial / (30 * length) * np.array([
                [36, g, -36, g], [g, 4 * l2, -g, -l2], [-36, -g, 36, -g], [g, -l2, -g, 4 * l2]])
        released = [d for end, pinned in enumerate(pinned_ends) if pinned for d in (6 * end + 4, 6 * end + 5)]
        if released:
            # The released rotations follow the others as the element's static condensation
            # says: u = C·u_kept, and both matrices are taken on those shapes.
            kept = [d for d in range(12) if d not in released]
            c = np.zeros((12, len(kept)))
            c[kept, range(len(kept))] = 1.0
            c[released] = -np.linalg.solve(k[np.ix_(released, released)], k[np.ix_(released, kept)])
            embed = np.zeros((12, 12))
            embed_g = np.zeros((12, 12))
            embed[np.ix_(kept, kept)] = c.T @ k @ c
            embed_g[np.ix_(kept, kept)] = c.T @ kg @ c
            k, kg = embed, embed_g
    t = np.kron(np.eye(4), local_frame(a, b, roll))
    return t.T @ k @ t, t.T @ kg @ t


def rigid_transform(offset):
    """Slave DOFs (6) from master DOFs: u_s = u_m + θ_m × r, θ_s = θ_m."""
    rx, ry, rz = offset
    t = np.eye(6)
    t[0:3, 3:6] = np.array([[0.0, rz, -ry], [-rz, 0.0, rx], [ry, -rx, 0.0]])
    return t


def _held_and_springs(model, nodes, k):
    """Held global DOFs; springs go onto the diagonal of k."""
    held = set()
    supports = {s["id"]: s for s in model["nodal_supports"]}
    for node_id, node in nodes.items():
        s = supports.get(node.get("nodal_support"))
        if s is None:
            continue
        for g, group in enumerate(("displacement_conditions", "rotation_conditions")):
            for a, axis in enumerate("XYZ"):
                c = s[group].get(axis)
                d = 6 * (node_id - 1) + 3 * g + a
                if c is None or c["condition_type"] == "Fixed":
                    held.add(d)
                elif c["condition_type"] == "Spring":
                    k[d, d] += c["stiffness"]
    return held


def _loaded(model):
    loaded = set()
    for lc in model["load_cases"]:
        for kind, base in (("nodal_loads", 0), ("nodal_moments", 3)):
            for load in lc[kind]:
                for a in range(3):
                    if load["direction"][a] != 0.0:
                        loaded.add(6 * (load["node"] - 1) + base + a)
    return loaded


def _constraints(n, links):
    """Rigid links: u = C·u_retained, masters first (a chain is composed through its masters)."""
    slaves = {s: (m, r) for m, s, r in links}
    columns = [d for d in range(n) if d // 6 + 1 not in slaves]
    c = np.zeros((n, len(columns)))
    for j, d in enumerate(columns):
        c[d, j] = 1.0

    def row_of(node_id):
        if node_id not in slaves:
            return c[6 * (node_id - 1):6 * node_id]
        master, r = slaves[node_id]
        return rigid_transform(r) @ row_of(master)

    for s in slaves:
        c[6 * (s - 1):6 * s] = row_of(s)
    return c


def free_operators(model, axial=None):
    """The free elastic stiffness of the structure and, with `axial` (member id → axial force,
    tension positive), its geometric stiffness, on the same basis of free motions."""
    nodes = {}
    members = members_of(model)
    for m in members:
        for end in ("start_node", "end_node"):
            nodes[m[end]["id"]] = m[end]
    n = 6 * max(nodes)
    k = np.zeros((n, n))
    kg = np.zeros((n, n))
    sections = {s[0]: s for s in SECTIONS}
    links = []
    touched = set()  # DOFs a member reaches: a bar its ends' translations, a beam all six
    for m in members:
        a, b = (np.array([m[e][c] for c in "XYZ"]) for e in ("start_node", "end_node"))
        if m["member_type"] == "Rigid":
            links.append((m["start_node"]["id"], m["end_node"]["id"], b - a))
            continue
        pins = [m.get(h) is not None for h in ("start_hinge", "end_hinge")]
        n_axial = 0.0 if axial is None else axial.get(m["id"], 0.0)
        ke, kge = element_matrices(a, b, sections[m["section"]], m["member_type"], pins, n_axial,
                                   m.get("rotation_angle", 0.0))
        dofs = [6 * (m[e]["id"] - 1) + i for e in ("start_node", "end_node") for i in range(6)]
        kg[np.ix_(dofs, dofs)] += kge
        if m["member_type"] in SWITCHED:
            continue  # no stiffness to count on, but a strut's compression softens its ends
        k[np.ix_(dofs, dofs)] += ke
        touched.update(d for i, d in enumerate(dofs) if m["member_type"] == "Normal" or i % 6 < 3)
    held = _held_and_springs(model, nodes, k)
    c = _constraints(n, links)
    # Retained DOFs that no member reaches and nothing loads are no part of the structure; a DOF
    # that a member reaches without stiffening it (across a bar) is, and a mechanism there.
    part = [j for j in range(c.shape[1]) if any(c[d, j] != 0.0 for d in touched | _loaded(model))]
    c = c[:, part]
    # A held DOF holds its row of C (a slave's, through its master): the free motions are the
    # null space of the held rows.
    held_rows = [c[d] for d in sorted(held) if np.any(c[d] != 0.0)]
    basis = np.eye(len(part))
    if held_rows:
        _, sing, vt = np.linalg.svd(np.array(held_rows))
        rank = int(np.sum(sing > 1e-9 * sing.max()))
        basis = vt[rank:].T
    c = c @ basis
    return c.T @ k @ c, c.T @ kg @ c


def _scaled(k, *others):
    """k and the others scaled by k's diagonal (None where a diagonal entry is zero)."""
    diag = np.sqrt(np.abs(np.diag(k)))
    if np.any(diag == 0.0):
        return None
    scale = np.outer(diag, diag)
    return [k / scale] + [o / scale for o in others]


def is_sound(model):
    """The structure holds whatever it carries: its free stiffness (supports taken out, springs
    in, rigid links as constraints, one-sided supports, ties and struts released) is positive
    definite on every DOF that something stiffens or loads."""
    k_f, _ = free_operators(model)
    if k_f.size == 0:
        return True
    scaled = _scaled(k_f)
    return scaled is not None and float(np.linalg.eigvalsh(scaled[0]).min()) > 1e-8


def critical_load_factor(model, axial):
    """The smallest λ > 0 with (K + λ·K_G)·φ = 0 for the axial forces given (infinity when
    they stiffen every motion). K is the sound frame's elastic stiffness; one element per
    member, as the engine has, so a member's buckling between its own ends is seen as its
    cubic shape sees it (for a pinned strut some 20 % above the true load)."""
    k_f, kg_f = free_operators(model, axial)
    if k_f.size == 0:
        return float("inf")
    k_s, kg_s = _scaled(k_f, kg_f)
    lower = np.linalg.cholesky(k_s)
    half = np.linalg.solve(lower, -kg_s)
    a = np.linalg.solve(lower, half.T)
    largest = float(np.linalg.eigvalsh((a + a.T) / 2.0).max())
    return 1.0 / largest if largest > 0.0 else float("inf")


def axial_forces(results):
    """Member id → axial force (tension positive) of a reported set: the mean of the two
    ends' (an axial line load makes it vary along the member)."""
    return {int(i): (r["local_end_forces"]["fx"] - r["local_start_forces"]["fx"]) / 2.0
            for i, r in results["member_results"].items()}


# ---- the generator ----------------------------------------------------------------------

def support(support_id, kind, rng):
    disp = {a: dict(FIXED) for a in "XYZ"}
    rot = {a: dict(FIXED) for a in "XYZ"}
    if kind == "pinned":
        rot = {a: dict(FREE) for a in "XYZ"}
    elif kind == "spring":
        group = rng.choice([disp, rot])
        stiffness = 10 ** rng.uniform(5.0, 8.0)
        group[rng.choice("XYZ")] = {"condition_type": "Spring", "stiffness": stiffness}
    elif kind == "one-sided":
        disp["Z"] = {"condition_type": rng.choice(["PositiveOnly", "NegativeOnly"])}
    elif kind == "vertical":
        disp = {"X": dict(FREE), "Y": dict(FREE), "Z": dict(FIXED)}
        rot = {a: dict(FREE) for a in "XYZ"}
    return {"id": support_id, "classification": kind, "displacement_conditions": disp, "rotation_conditions": rot}


def random_model(seed):
    rng = random.Random(seed)
    count = rng.randint(3, 6)
    points = set()
    while len(points) < count:
        points.add((float(rng.randint(0, 3) * 2), float(rng.randint(0, 2) * 2), float(rng.choice([0, 3]))))
    points = sorted(points, key=lambda p: (p[2], p[0], p[1]))
    kinds = ["fixed", "pinned", "spring", "one-sided"]
    supports = [support(i + 1, kind, rng) for i, kind in enumerate(kinds + ["vertical"])]
    node_support = {}
    for i in rng.sample(range(count), rng.randint(1, min(3, count))):
        node_support[i + 1] = rng.randint(1, 4)
    nodes = {i + 1: {"id": i + 1, "X": p[0], "Y": p[1], "Z": p[2]} for i, p in enumerate(points)}
    for node_id, s in node_support.items():
        nodes[node_id]["nodal_support"] = s

    pairs = [(i, rng.randint(1, i - 1)) for i in range(2, count + 1)]  # a spanning tree
    for _ in range(rng.randint(0, 2)):
        a, b = rng.sample(range(1, count + 1), 2)
        if (a, b) not in pairs and (b, a) not in pairs:
            pairs.append((a, b))
    members = []
    hinge_used = False
    for i, (a, b) in enumerate(pairs):
        kind = "Truss" if rng.random() < 0.15 else "Normal"
        m = {"id": i + 1, "start_node": dict(nodes[a]), "end_node": dict(nodes[b]), "section": rng.choice([1, 2]),
             "rotation_angle": 0.0, "classification": "Member", "weight": 0.0, "member_type": kind}
        if kind == "Normal":
            for end in ("start_hinge", "end_hinge"):
                if rng.random() < 0.15:
                    m[end] = 1
                    hinge_used = True
        members.append(m)

    strategy = rng.choice(["RigidMember", "LinearMpc"])
    if rng.random() < 0.4:
        # A rigid link from a node to a new one beside it, whose slave is supported (on all or
        # on some axes) and carries a beam to another node.
        master = rng.randint(1, count)
        offset = rng.choice([(1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, -1.0)])
        p = nodes[master]
        slave = {"id": count + 1, "X": p["X"] + offset[0], "Y": p["Y"] + offset[1], "Z": p["Z"] + offset[2]}
        if rng.random() < 0.7:
            slave["nodal_support"] = rng.choice([1, 2, 5])
        nodes[count + 1] = slave
        members.append({"id": len(members) + 1, "start_node": dict(nodes[master]), "end_node": dict(slave),
                        "rotation_angle": 0.0, "classification": "Link", "weight": 0.0, "member_type": "Rigid"})
        other = rng.choice([i for i in range(1, count + 1) if i != master])
        members.append({"id": len(members) + 1, "start_node": dict(slave), "end_node": dict(nodes[other]),
                        "section": 1, "rotation_angle": 0.0, "classification": "Member", "weight": 0.0,
                        "member_type": "Normal"})
    node_ids = sorted({m[e]["id"] for m in members for e in ("start_node", "end_node")})

    def direction():
        d = [rng.choice([-1.0, 0.0, 1.0]) for _ in range(3)]
        return d if any(d) else [0.0, 0.0, -1.0]

    forces = [{"id": i + 1, "node": rng.choice(node_ids), "load_case": 1, "magnitude": rng.uniform(1e3, 1e4),
               "direction": direction(), "load_type": "Dead"} for i in range(rng.randint(1, 3))]
    line_loads = [{"member": m["id"], "load_case": 1, "magnitude": rng.uniform(1e2, 2e3), "direction": direction(),
                   "start_frac": 0.0, "end_frac": rng.choice([0.5, 1.0]), "end_magnitude": rng.uniform(1e2, 2e3)}
                  for m in members if m["member_type"] == "Normal" and rng.random() < 0.3]
    moments = [{"id": i + 1, "node": rng.choice(node_ids), "load_case": 2, "magnitude": rng.uniform(1e2, 2e3),
                "direction": direction(), "load_type": "Live"} for i in range(rng.randint(1, 2))]
    case = {"nodal_moments": [], "distributed_loads": [], "rotation_imperfections": [], "translation_imperfections": []}
    load_cases = [dict(case, id=1, name="Forces", nodal_loads=forces, distributed_loads=line_loads),
                  dict(case, id=2, name="Moments", nodal_loads=[], nodal_moments=moments)]
    combinations = [{"id": 1, "name": "ULS", "load_cases_factors": {"1": 1.35, "2": 1.5}, "check": "ALL"},
                    {"id": 2, "name": "Moments down", "load_cases_factors": {"2": -0.8}, "check": "ALL"}]
    model = {
        "member_sets": [{"id": 1, "members": members}],
        "load_cases": load_cases,
        "load_combinations": combinations,
        "imperfection_cases": [],
        "settings": {"id": 1, "analysis_options": {"id": 1, "solve_loadcases": True, "solver": "direct",
                                                   "tolerance": 1e-12, "max_iterations": 20, "dimensionality": "3D",
                                                   "order": "Linear", "rigid_strategy": strategy},
                     "general_info": {"project_name": f"random {seed}", "author": "test", "version": "1"},
                     "unit_settings": {"lengthUnit": "m", "forceUnit": "N", "densityUnit": "kg/m3",
                                       "pressureUnit": "Pa"}},
        "materials": [{"id": 1, "name": "Steel", "e_mod": E, "g_mod": G, "density": 7850.0, "yield_stress": 3.55e8}],
        "sections": [{"id": s[0], "name": f"S{s[0]}", "material": 1, "area": s[1], "i_y": s[2], "i_z": s[3],
                      "j": s[4]} for s in SECTIONS],
        "nodal_supports": supports,
    }
    if hinge_used:
        model["memberhinges"] = [{"id": 1, "hinge_type": "Pin", "rotational_release_my": 0.0,
                                  "rotational_release_mz": 0.0}]
    return model


def varied_model(seed):
    """The frame of `random_model(seed)` with what turns or switches added: up to two braces
    between nodes not yet joined, each a tie (`Tension`) or a strut (`Compression`), and some
    beams rolled about their axes. Drawn from a stream of their own, so the frame itself is the
    one `random_model` gives."""
    model = random_model(seed)
    rng = random.Random(f"varied {seed}")
    members = model["member_sets"][0]["members"]
    nodes = {n["id"]: n for m in members for n in (m["start_node"], m["end_node"])}
    joined = {frozenset((m["start_node"]["id"], m["end_node"]["id"])) for m in members}
    free_pairs = [(a, b) for a in sorted(nodes) for b in sorted(nodes) if a < b and frozenset((a, b)) not in joined]
    for a, b in rng.sample(free_pairs, min(len(free_pairs), rng.randint(0, 2))):
        if rng.random() < 0.5:
            a, b = b, a
        members.append({"id": len(members) + 1, "start_node": dict(nodes[a]), "end_node": dict(nodes[b]),
                        "section": 2, "rotation_angle": 0.0, "classification": "Brace", "weight": 0.0,
                        "member_type": rng.choice(SWITCHED)})
    for m in members:
        if m["member_type"] == "Normal" and rng.random() < 0.3:
            m["rotation_angle"] = rng.choice([30.0, 90.0, -45.0])
    return model


def sound_models(count, make=random_model, start=0):
    """The first `count` sound models the generator gives from seed `start` on: (seed, model)."""
    out = []
    seed = start
    while len(out) < count:
        model = make(seed)
        if is_sound(model):
            out.append((seed, model))
        seed += 1
    return out


def one_sided(model):
    """Whether a one-sided support holds a node of the model."""
    return any(c["condition_type"] in ("PositiveOnly", "NegativeOnly") for s in model["nodal_supports"]
               for c in s["displacement_conditions"].values()
               if any(n.get("nodal_support") == s["id"] for m in members_of(model)
                      for n in (m["start_node"], m["end_node"])))


def scaled_loads(model, factor):
    out = copy.deepcopy(model)
    for lc in out["load_cases"]:
        for kind in ("nodal_loads", "nodal_moments"):
            for load in lc[kind]:
                load["magnitude"] *= factor
        for load in lc["distributed_loads"]:
            load["magnitude"] *= factor
            load["end_magnitude"] *= factor
    return out
