"""scripts/check_changes.sh, which the loop runs before it builds: CI's format, file-local
names and layer checks, on the files a change touches since the merge base (committed,
staged, unstaged or new); each failure says what to run."""
import os
import pathlib
import shutil
import subprocess

import pytest

from conftest import ROOT

CHECKOUT = pathlib.Path(ROOT)
FORMATTED = "namespace dl {\nint kept() { return 1; }\n}  // namespace dl\n"
HELPER = "namespace dl {\nnamespace {\nint helper() { return 1; }\n}  // namespace\n}  // namespace dl\n"

pytestmark = pytest.mark.skipif(shutil.which("clang-format") is None and not os.environ.get("CI"),
                                reason="clang-format is not installed (scripts/setup.sh installs it)")


def git(root, *args):
    subprocess.run(["git", "-C", str(root), *args], check=True, capture_output=True)


@pytest.fixture
def checkout(tmp_path):
    """A checkout whose main branch holds a misformatted file, on a branch of its own."""
    for path in ("scripts/check_changes.sh", "tools/check_layers.py", "tools/check_local_names.py", ".clang-format"):
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(CHECKOUT / path, tmp_path / path)
    (tmp_path / "src/kit").mkdir(parents=True)
    (tmp_path / "src/kit/CMakeLists.txt").write_text("dl_library(kit)\n")
    (tmp_path / "src/kit/old.cpp").write_text("int   old( ){return 0;}\n")
    git(tmp_path, "init", "-q", "-b", "main")
    git(tmp_path, "add", ".")
    git(tmp_path, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "base")
    git(tmp_path, "checkout", "-qb", "change")
    return tmp_path


def run(root):
    env = {**os.environ, "DAUBLINE_VENV": str(root / "no-venv")}
    return subprocess.run(["bash", "scripts/check_changes.sh"], cwd=root, capture_output=True, text=True, env=env)


def test_only_the_changed_files_are_checked_and_a_misformatted_one_names_the_command(checkout):
    (checkout / "src/kit/kept.cpp").write_text(FORMATTED)
    result = run(checkout)
    assert result.returncode == 0, result.stderr
    assert "old.cpp" not in result.stdout + result.stderr
    (checkout / "src/kit/new.h").write_text("int   planted( );\n")
    git(checkout, "add", ".")
    git(checkout, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "change")
    result = run(checkout)
    assert result.returncode == 1
    assert "src/kit/new.h:1:4: error: code should be clang-formatted" in result.stderr
    assert "format (above): clang-format -i src/kit/new.h\n" in result.stderr
    assert "old.cpp" not in result.stderr


def test_a_file_local_name_defined_twice_and_an_include_from_above_fail(checkout):
    (checkout / "src/kit/a.cpp").write_text(HELPER)
    (checkout / "src/kit/b.cpp").write_text(HELPER + '#include "gpu/gpu.h"\n')
    result = run(checkout)
    assert result.returncode == 1
    assert "dl_kit: the file-local function 'helper' is defined in src/kit/a.cpp, src/kit/b.cpp" in result.stderr
    assert "src/kit/b.cpp:6: error: the kit (src/kit) includes gpu/gpu.h of the GPU layer" in result.stderr
    assert "file-local names (above): tools/check_local_names.py" in result.stderr
    assert "layer order (above): tools/check_layers.py" in result.stderr
