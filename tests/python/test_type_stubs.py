"""The type stubs describe the module as it is (the same three functions with the same
parameters, str in and str out, docstrings that name the exceptions), a type checker finds
them where the module lies, and the module shows the same documentation at run time."""
import ast
import inspect
import os
import pathlib
import pydoc
import subprocess
import sys
import tomllib

import pytest

import varn_calculations as vc
from conftest import REPO

STUBS = REPO / "python" / "varn_calculations-stubs" / "__init__.pyi"


def stub_tree():
    return ast.parse(STUBS.read_text(encoding="utf-8"))


def stub_functions():
    return {node.name: node for node in stub_tree().body if isinstance(node, ast.FunctionDef)}


def test_stubs_name_the_module_functions_with_their_parameters():
    stubs = stub_functions()
    public = sorted(name for name in dir(vc) if not name.startswith("_"))
    assert sorted(stubs) == public
    for name, node in stubs.items():
        params = [a.arg for a in node.args.args]
        assert f"({', '.join(params)})" == str(inspect.signature(getattr(vc, name)))
        assert [ast.unparse(a.annotation) for a in node.args.args] == ["str"]
        assert ast.unparse(node.returns) == "str"


def test_stub_docstrings_name_both_exceptions():
    for name, node in stub_functions().items():
        doc = ast.get_docstring(node)
        assert "TypeError" in doc and "RuntimeError" in doc, name


def test_help_at_run_time_shows_the_documentation_of_the_stubs():
    assert inspect.getdoc(vc) == ast.get_docstring(stub_tree())
    for name, node in stub_functions().items():
        assert inspect.getdoc(getattr(vc, name)) == ast.get_docstring(node), name
    page = pydoc.render_doc(vc, renderer=pydoc.plaintext)
    assert "Analyse a model given as JSON text." in page
    assert "calculate_from_json(json_data)" in page


def test_version_is_the_package_version():
    with open(REPO / "pyproject.toml", "rb") as f:
        assert vc.__version__ == tomllib.load(f)["project"]["version"]


def test_built_stubs_are_the_committed_ones():
    # The build tree holds the stubs as an installation does, beside the module.
    built = pathlib.Path(vc.__file__).parent / "varn_calculations-stubs" / "__init__.pyi"
    assert built.read_bytes() == STUBS.read_bytes()


def mypy(tmp_path, source):
    """mypy's verdict on a snippet that imports the module, finding the stubs the way it finds
    an installed package's: in the stub-only package beside the module on the import path."""
    snippet = tmp_path / "snippet.py"
    snippet.write_text(source, encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(vc.__file__).parent))
    env.pop("MYPYPATH", None)
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull,
                           "--strict", str(snippet)],
                          cwd=tmp_path, env=env, capture_output=True, text=True)


def test_type_checker_reports_a_result_taken_for_an_int(tmp_path):
    done = mypy(tmp_path, "import varn_calculations\n\n"
                          "count: int = varn_calculations.calculate_from_json('{}')\n")
    assert done.returncode == 1, done.stdout + done.stderr
    assert ('Incompatible types in assignment (expression has type "str", variable has type "int")'
            in done.stdout), done.stdout


def test_type_checker_accepts_the_documented_use(tmp_path):
    done = mypy(tmp_path, "import varn_calculations\n\n"
                          "text: str = varn_calculations.calculate_from_file('model.json')\n"
                          "model: str = varn_calculations.load_varn_from_file(path='model.json')\n"
                          "version: str = varn_calculations.__version__\n")
    assert done.returncode == 0, done.stdout + done.stderr
