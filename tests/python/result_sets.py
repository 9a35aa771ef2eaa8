"""Result sets compared value by value: every number of a set that superposes linearly (node
displacements, reactions, member end forces and displacements, station forces), each against
the scale of its kind in the set."""

# Leaves of a member result that superpose linearly (the extremes are maxima of the two ends).
LINEAR_MEMBER_KEYS = [
    "start_node_forces", "end_node_forces", "local_start_forces", "local_end_forces",
    "local_displacement_start_node", "local_displacement_end_node",
]


def set_values(results):
    """Every number of a result set that superposes linearly, keyed by its path."""
    out = {}
    for node, d in results["displacement_nodes"].items():
        for k, v in d.items():
            out[("u", node, k)] = v
    for node, r in results["reaction_nodes"].items():
        for k, v in r["nodal_forces"].items():
            out[("r", node, k)] = v
    for member, r in results["member_results"].items():
        for group in LINEAR_MEMBER_KEYS:
            for k, v in r[group].items():
                out[("m", member, group, k)] = v
        for i, station in enumerate(r["section_forces"]):
            for k, v in station["forces"].items():
                out[("s", member, i, k)] = v
    return out


# Components that make one vector: a relation that turns the axes mixes them, so they share a scale.
VECTOR_OF = {"dx": "t", "dy": "t", "dz": "t", "rx": "r", "ry": "r", "rz": "r",
             "fx": "f", "fy": "f", "fz": "f", "mx": "m", "my": "m", "mz": "m"}


def by_component(key):
    """Each component of each kind of quantity on a scale of its own."""
    return (key[0], key[-1])


def by_vector(key):
    """The components of one vector kind (translations, rotations, forces, moments) on one
    scale: what a result independent of the axes' orientation can be held to."""
    return (key[0], VECTOR_OF.get(key[-1], key[-1]))


def worst_difference(actual, expected, kind=by_component, allowance=None):
    """The largest difference of a quantity over the largest magnitude of its kind in
    `expected`, and the quantity's key; with `allowance` (kind letter → value), that much of
    a difference is forgiven absolutely (what round-off leaves on a quantity held at zero)."""
    a, e = set_values(actual), set_values(expected)
    assert a.keys() == e.keys(), sorted(set(a) ^ set(e))[:4]
    scale = {}
    for key, v in e.items():
        scale[kind(key)] = max(scale.get(kind(key), 0.0), abs(v))
    worst = (0.0, None)
    for key, v in e.items():
        d = max(abs(a[key] - v) - (allowance or {}).get(kind(key)[-1], 0.0), 0.0) / max(scale[kind(key)], 1e-300)
        if not d <= worst[0]:  # a NaN is the worst of all
            worst = (d, key)
    return worst


def assert_sets_close(actual, expected, rel):
    """Each quantity agrees to rel of the largest magnitude of its kind (translations,
    rotations, forces and moments of the set), so that values at round-off level compare
    against the scale of the structure rather than against themselves."""
    d, key = worst_difference(actual, expected)
    if key is not None:
        a, e = set_values(actual)[key], set_values(expected)[key]
        assert d <= rel, f"{key}: {a} != {e} ({d:.3g} of its kind's scale, allowed {rel})"
