"""The `welkor-engine` console command: declared in pyproject, and runs the stand-in engine."""
import importlib
import pathlib
import subprocess
import sys
import tomllib

PYPROJECT = pathlib.Path(__file__).resolve().parents[1] / "pyproject.toml"


def entry_point():
    scripts = tomllib.loads(PYPROJECT.read_text())["project"]["scripts"]
    module, _, attr = scripts["welkor-engine"].partition(":")
    return module, attr


def test_command_names_the_engine_main():
    module, attr = entry_point()
    assert callable(getattr(importlib.import_module(module), attr))


def test_command_runs_as_pip_would_start_it():
    # What the generated launcher does: sys.exit(<module>.<attr>()), arguments from sys.argv.
    module, attr = entry_point()
    code = f"import sys; from {module} import {attr}; sys.argv[0] = 'welkor-engine'; sys.exit({attr}())"
    done = subprocess.run([sys.executable, "-c", code, "--help"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "--port" in done.stdout and "--dump" in done.stdout
