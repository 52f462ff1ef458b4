"""The README's Python programs each run on their own, in a fresh interpreter from an
empty folder, and print what their comments say; the links of the README and of the
pages under docs/ lead to files and headings that exist."""
import pathlib
import re
import subprocess
import sys

import pytest

from conftest import ROOT

README = pathlib.Path(ROOT) / "README.md"
PAGES = [README] + sorted((pathlib.Path(ROOT) / "docs").glob("*.md"))
CODE_BLOCK = re.compile(r"^```python\n(.*?)^```\n", re.M | re.S)


def python_blocks(path):
    return CODE_BLOCK.findall(path.read_text(encoding="utf-8"))


def printed_comments(code):
    """The comments after `print(...)` lines: what each prints, in order."""
    return [m.group(1).strip() for m in re.finditer(r"^print\(.*\)\s+#\s*(.+)$", code, re.M)]


def test_readme_has_programs():
    assert len(python_blocks(README)) >= 2


@pytest.mark.parametrize("index", range(len(python_blocks(README))))
def test_readme_program_runs_on_its_own(tmp_path, index):
    code = python_blocks(README)[index]
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, "README program %d failed:\n%s\n%s" % (index + 1, code, done.stderr[-4000:])
    lines = done.stdout.splitlines()
    expected = printed_comments(code)
    assert lines[:len(expected)] == expected, code
    for name in re.findall(r'open\("([^"]+\.png)", "wb"\)', code):
        assert (tmp_path / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n", name


def anchors(path):
    """The anchors of a Markdown page: its headings as the renderer makes them, and the
    explicit <a id> anchors."""
    text = path.read_text(encoding="utf-8")
    text = re.sub(r"^```.*?^```\n", "", text, flags=re.M | re.S)
    found = set(re.findall(r'<a id="([^"]+)"></a>', text))
    for heading in re.findall(r"^#{1,6} (.+)$", text, re.M):
        found.add(re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-"))
    return found


@pytest.mark.parametrize("page", PAGES, ids=[p.name for p in PAGES])
def test_links_lead_somewhere(page):
    text = re.sub(r"^```.*?^```\n", "", page.read_text(encoding="utf-8"), flags=re.M | re.S)
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", target):
            continue
        file, _, anchor = target.partition("#")
        linked = (page.parent / file).resolve() if file else page
        assert linked.exists(), "%s links to %s, which does not exist" % (page.name, target)
        if anchor:
            assert anchor in anchors(linked), "%s links to %s, which has no such heading" % (page.name, target)
