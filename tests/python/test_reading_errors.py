"""Reading errors a user can act on: a misspelt key is refused with the key it misspells, while
keys of other tools still pass; and the report of unreadable input stays short however long
its lines are, with advice only where it applies."""
import copy
import json

import pytest

import varn_calculations as vc
from conftest import chain_model, dumps, load_example

# A report must fit on a screen even for a model written on one line.
REPORT_LIMIT = 2000


def report_of(text):
    with pytest.raises(RuntimeError) as info:
        vc.calculate_from_json(text)
    return str(info.value)


def marked_and_caret(report):
    lines = report.splitlines()
    k = next(i for i, l in enumerate(lines) if l.startswith("  > "))
    return lines[k], lines[k + 1]


def position_after(text, needle):
    """Line and column (bytes from the line start) just after the one occurrence of needle:
    where the reader stands when it has read a key."""
    assert text.count(needle) == 1, needle
    end = text.encode("utf-8").index(needle.encode("utf-8")) + len(needle.encode("utf-8"))
    head = text.encode("utf-8")[:end]
    return head.count(b"\n") + 1, end - (head.rfind(b"\n") + 1)


def rename(path, wrong):
    """The model with the key at path (a list of keys and indices) renamed to wrong."""
    def apply(model):
        target = model
        for key in path[:-1]:
            target = target[key]
        target[wrong] = target.pop(path[-1])
        return model
    return apply


def rename_to_front(path, wrong):
    """As rename, with the renamed key placed before all keys of its record (its id too)."""
    def apply(model):
        target = model
        for key in path[:-2]:
            target = target[key]
        record = target[path[-2]]
        value = record.pop(path[-1])
        target[path[-2]] = {wrong: value, **record}
        return model
    return apply


MEMBER_3 = ["member_sets", 0, "members", 2]
OPTIONS = ["settings", "analysis_options"]
CURVE = {"depends_on": "N", "points": [[-1.0, 1e6], [1.0, 1e6]]}


def curve_support(model):
    model["nodal_supports"][0]["displacement_conditions"]["X"] = {
        "condition_type": "StiffnessCurve", "stiffness_curve": {"depends_om": "N", "points": CURVE["points"]}}
    return model


# (what, change, misspelt key, intended key, the record as the message names it)
TYPOS = [
    ("node support", rename(MEMBER_3 + ["start_node", "nodal_support"], "nodal_suport"),
     "nodal_suport", "nodal_support", "node 4"),
    ("include warping", lambda m: {**m, "settings": {**m["settings"], "analysis_options": {
        **m["settings"]["analysis_options"], "include_warpng": False}}},
     "include_warpng", "include_warping", "analysis options 1"),
    ("warping condition", lambda m: (m["nodal_supports"][0].update(
        {"warping_conditon": {"condition_type": "Fixed"}}), m)[1],
     "warping_conditon", "warping_condition", "nodal support 1"),
    ("rotation angle, required", rename(MEMBER_3 + ["rotation_angle"], "rotation_angel"),
     "rotation_angel", "rotation_angle", "member 3"),
    ("load magnitude", rename(["load_cases", 1, "nodal_loads", 0, "magnitude"], "magnitdue"),
     "magnitdue", "magnitude", "nodal load 1"),
    ("load record without id", rename(["load_cases", 0, "distributed_loads", 0, "end_magnitude"], "endMagnitude"),
     "endMagnitude", "end_magnitude", "distributed load"),
    ("combination factors", rename(["load_combinations", 1, "load_cases_factors"], "load_case_factors"),
     "load_case_factors", "load_cases_factors", "load combination 2"),
    ("case of a unit key", rename(["settings", "unit_settings", "lengthUnit"], "lengthunit"),
     "lengthunit", "lengthUnit", "unit settings"),
    ("case of a short key", rename(["materials", 0, "id"], "ID"), "ID", "id", "material"),
    ("id after the misspelt key", rename_to_front(MEMBER_3 + ["start_node", "nodal_support"], "Nodal-Support"),
     "Nodal-Support", "nodal_support", "node 4"),
    ("top-level key", rename(["member_sets"], "member_set"), "member_set", "member_sets", "the model"),
    ("stiffness curve key", curve_support, None, "depends_on", "stiffness curve"),
]


@pytest.mark.parametrize("what,change,wrong,right,record", TYPOS, ids=[t[0] for t in TYPOS])
def test_a_misspelt_key_is_refused_with_both_names_and_its_place(what, change, wrong, right, record):
    text = json.dumps(change(load_example()), indent=2)
    report = report_of(text)
    first = report.splitlines()[0]
    if wrong is None:
        # A stiffness curve is read whole and judged after it, so only the names are checked.
        assert f"did you mean `{right}`?" in first and f" in {record}," in first
        return
    line, column = position_after(text, json.dumps(wrong))
    assert first == (f"JSON deserialization error: unknown field `{wrong}` in {record}, did you mean `{right}`? "
                     f"at line {line} column {column}")
    assert f"  Location: line {line}, column {column}\n" in report
    # The caret stands under the closing quote of the misspelt key.
    marked, caret = marked_and_caret(report)
    assert marked[len(caret) - 1] == '"' and marked[:len(caret)].endswith(json.dumps(wrong))
    assert "missing field" not in report
    assert "Type mismatch" not in report and "General troubleshooting" not in report


def with_key(path, key, value):
    def apply(model):
        target = model
        for k in path:
            target = target[k]
        target[key] = value
        return model
    return apply


# Keys of other tools and of the user's own: none is near a key of its record.
FOREIGN_KEYS = [
    ("comment on the model", with_key([], "comment", "checked by B.")),
    ("ui colour of a member", with_key(MEMBER_3, "x_ui_colour", "#ff0000")),
    ("database id of a node", with_key(MEMBER_3 + ["start_node"], "_id", "64f1c2")),
    # One letter from "node", but the load gives its node: a note, not a misspelt node.
    ("note on a load", with_key(["load_cases", 1, "nodal_loads", 0], "note", "wind from the west")),
    ("tool version in the options", with_key(OPTIONS, "generator", {"name": "frame-cad", "version": 3})),
    ("name of a support", with_key(["nodal_supports", 0], "label", "base")),
]


@pytest.mark.parametrize("what,change", FOREIGN_KEYS, ids=[k[0] for k in FOREIGN_KEYS])
def test_keys_of_other_tools_are_skipped(what, change):
    # A skipped key leaves no trace: the output is byte for byte that of the model without it.
    plain = vc.calculate_from_json(dumps(load_example()))
    assert vc.calculate_from_json(dumps(change(load_example()))) == plain


def test_a_misspelt_enumeration_is_no_type_mismatch():
    model = load_example()
    model["member_sets"][0]["members"][0]["member_type"] = "Nromal"
    report = report_of(json.dumps(model, indent=2))
    assert "unknown variant `Nromal`, expected one of `Normal`" in report
    assert "Hint: Spellings are matched exactly" in report
    assert "Type mismatch" not in report and "General troubleshooting" not in report


def big_one_line_model():
    """About two megabytes on one line: the largest chain the member limit allows."""
    text = dumps(chain_model(10000))
    assert "\n" not in text and len(text) > 2_000_000
    return text


@pytest.mark.parametrize(
    "what,old,new,message,advice",
    [
        ("a separator", '"weight": 0.0, "member_type"', '"weight": 0.0; "member_type"', "expected `,` or `}`",
         "General troubleshooting:"),
        ("a value of the wrong kind", '"weight": 0.0, "member_type"', '"weight": [.0, "member_type"',
         "invalid type: sequence, expected f64", "Hint: Type mismatch detected."),
    ],
)
def test_the_report_of_a_one_line_model_is_short(what, old, new, message, advice):
    text = big_one_line_model()
    # One wrong character near the middle of the line.
    at = text.index(old, len(text) // 2)
    broken = text[:at] + new + text[at + len(old):]
    wrong = next(i for i in range(at, at + len(old)) if broken[i] != text[i])
    report = report_of(broken)
    assert len(report) < REPORT_LIMIT
    assert report.startswith(f"JSON deserialization error: {message} at line 1 column ")
    column = int(report.splitlines()[0].rsplit(" ", 1)[1])
    assert f"  Location: line 1, column {column}\n" in report
    assert advice in report
    # The context line is cut on both sides and the caret stands under the byte where reading
    # stopped (the marked line's prefix "  > 1 | " is as wide as the caret's "      | ").
    marked, caret = marked_and_caret(report)
    assert marked.startswith("  > 1 | ...") and marked.endswith("...")
    assert caret.endswith("^") and set(caret[8:-1]) <= {" "}
    assert marked[len(caret) - 1] == broken[column - 1]
    # Reading stops at the wrong byte, or just before it where a value's kind is judged from
    # its first byte without taking it.
    assert column - 1 in (wrong - 1, wrong)


def test_a_long_text_in_a_message_is_cut():
    model = chain_model(2)
    model["member_sets"][0]["members"][1]["member_type"] = "x" * 1_000_000
    report = report_of(dumps(model))
    assert len(report) < REPORT_LIMIT
    assert "unknown variant `" + "x" * 100 + "...`, expected one of `Normal`" in report


def test_long_lines_around_the_error_are_cut_too():
    # Pretty-printed but with a long list on the lines about the error.
    model = chain_model(3)
    long = [float(i) for i in range(2000)]
    model["materials"][0]["comment"] = long
    model["sections"][0]["comment"] = long
    text = json.dumps(model, indent=None, separators=(",", ":")).replace(
        '"materials"', '\n"materials"').replace('"sections"', '\n"sections"').replace('"nodal_supports"',
                                                                                    '\n"nodal_supports"')
    broken = text.replace('"e_mod":', '"e_mod";', 1)
    report = report_of(broken)
    assert len(report) < REPORT_LIMIT
    assert "\n  Context:\n" in report
    for line in report.splitlines():
        assert len(line) < 250, line
