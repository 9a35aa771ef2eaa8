"""Writes the C++ header that gives the module its help text and its version.

The type stubs are where the module's documentation is written: type checkers and editors
read it there, and this script puts the same text into the compiled module, so that
help(varn_calculations) shows it at run time. Each function's docstring starts with the text
signature Python's introspection reads ("name(params)\\n--\\n\\n"), made from the stub's own
parameters. __version__ is the version in pyproject.toml. One source for each, so the stubs,
the running module and the package cannot say different things.

    module_docs_header.py <stubs __init__.pyi> <pyproject.toml> <header to write>
"""
import ast
import pathlib
import sys
import tomllib

DELIMITER = "varn_doc"


def raw_literal(text):
    if f"){DELIMITER}\"" in text:
        raise SystemExit(f"docstring holds the raw-string delimiter {DELIMITER!r}")
    return f'R"{DELIMITER}({text}){DELIMITER}"'


def cpp_name(function_name):
    return "k" + "".join(part.capitalize() for part in function_name.split("_"))


def header(stubs_text, version):
    tree = ast.parse(stubs_text)
    module_doc = ast.get_docstring(tree)
    if not module_doc:
        raise SystemExit("the stubs have no module docstring")
    lines = [
        "// Written by python/module_docs_header.py from the type stubs and pyproject.toml; do not edit.",
        "#pragma once",
        "",
        "namespace varn::module_docs {",
        "",
        f"inline constexpr const char* kVersion = {raw_literal(version)};",
        f"inline constexpr const char* kModule = {raw_literal(module_doc)};",
    ]
    for node in tree.body:
        if not isinstance(node, ast.FunctionDef):
            continue
        doc = ast.get_docstring(node)
        if not doc:
            raise SystemExit(f"the stub of {node.name} has no docstring")
        params = ", ".join(a.arg for a in node.args.args)
        lines.append(f"inline constexpr const char* {cpp_name(node.name)} = "
                     f"{raw_literal(f'{node.name}({params})' + chr(10) + '--' + chr(10) * 2 + doc)};")
    lines += ["", "}  // namespace varn::module_docs", ""]
    return "\n".join(lines)


def main(stubs, pyproject, out):
    version = tomllib.loads(pathlib.Path(pyproject).read_text(encoding="utf-8"))["project"]["version"]
    text = header(pathlib.Path(stubs).read_text(encoding="utf-8"), version)
    out = pathlib.Path(out)
    # Rewritten only when it changes, so that an unchanged header recompiles nothing.
    if not out.exists() or out.read_text(encoding="utf-8") != text:
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
