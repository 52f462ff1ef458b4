"""tools/check_local_names.py: two file-local functions, types or variables of one name in
one unity-built target fail the check, naming both files; the checkout itself passes."""
import pathlib
import subprocess
import sys
import textwrap

from conftest import ROOT

CHECK = pathlib.Path(ROOT) / "tools" / "check_local_names.py"


def run(root, *files):
    return subprocess.run([sys.executable, str(CHECK), "--root", str(root), *files], capture_output=True, text=True)


def write(root, path, text):
    target = root / path
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(textwrap.dedent(text))


def checkout(tmp_path, files, *only):
    write(tmp_path, "src/lib/CMakeLists.txt", 'dl_library(lib DEPS dl_kit EXCLUDE "/skipped/" TESTS_APART apart_test.cpp)\n')
    write(tmp_path, "src/mod/CMakeLists.txt", """\
        file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
        add_library(mod MODULE ${_srcs})
        dl_unity_build(mod)
        set_source_files_properties(alone.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        """)
    for path, text in files.items():
        write(tmp_path, path, text)
    return run(tmp_path, *only)


STATIC = "static int helper(int x) { return x; }\n"
ANONYMOUS = """\
    namespace dl {
    namespace {
    // helper(0) in a comment, "helper(" in a string
    int helper(int x) { return x + 1; }
    }  // namespace
    }  // namespace dl
    """


def test_the_checkout_has_no_collision():
    result = run(ROOT)
    assert result.returncode == 0, result.stderr


def test_two_files_of_a_library_fail_naming_both(tmp_path):
    result = checkout(tmp_path, {"src/lib/a.cpp": STATIC, "src/lib/sub/b.cpp": ANONYMOUS})
    assert result.returncode == 1
    assert "dl_lib: the file-local function 'helper' is defined in src/lib/a.cpp, src/lib/sub/b.cpp" in result.stderr


def test_test_programs_and_globbed_unity_targets_are_checked(tmp_path):
    result = checkout(tmp_path, {
        "tests/cpp/lib/a_test.cpp": ANONYMOUS,
        "tests/cpp/lib/b_test.cpp": STATIC,
        "src/mod/x.cpp": STATIC,
        "src/mod/y.cpp": STATIC,
    })
    assert result.returncode == 1
    assert "test_lib: the file-local function 'helper'" in result.stderr
    assert "mod: the file-local function 'helper' is defined in src/mod/x.cpp, src/mod/y.cpp" in result.stderr


def test_given_files_only_the_targets_that_compile_them_are_checked(tmp_path):
    files = {"src/lib/a.cpp": STATIC, "src/lib/b.cpp": STATIC, "tests/cpp/lib/a_test.cpp": STATIC,
             "tests/cpp/lib/b_test.cpp": STATIC}
    result = checkout(tmp_path, files, "tests/cpp/lib/b_test.cpp")
    assert result.returncode == 1
    assert "test_lib: the file-local function 'helper'" in result.stderr and "dl_lib" not in result.stderr
    result = checkout(tmp_path, files, "README.md")
    assert result.returncode == 0, result.stderr


def test_types_and_variables_collide_too(tmp_path):
    result = checkout(tmp_path, {
        "src/lib/a.cpp": "namespace { struct Pixels { int n; }; constexpr float kLimit = 1; const char kHex[] = \"0\"; }\n",
        "src/lib/b.cpp": """\
            namespace {
            enum class Pixels : int { A };
            constexpr float kLimit{2};
            static const char kHex[17] = {};
            }  // namespace
            """,
    })
    assert result.returncode == 1
    assert "dl_lib: the file-local type 'Pixels' is defined in src/lib/a.cpp, src/lib/b.cpp" in result.stderr
    assert "dl_lib: the file-local variable 'kLimit'" in result.stderr
    assert "dl_lib: the file-local variable 'kHex'" in result.stderr


def test_what_is_not_file_local_or_compiled_apart_passes(tmp_path):
    result = checkout(tmp_path, {
        # Members, qualified definitions, operators, macros' invocations and declarations
        # in a named namespace are no file-local functions.
        "src/lib/a.cpp": """\
            namespace dl {
            int helper(int x) { return x; }
            struct S { static int helper(int x) { return x; } };
            namespace {
            struct T { int helper() const { return 1; } };
            bool operator==(const T&, const T&) { return true; }
            TEST(Suite, helper) {}
            }  // namespace
            int S2::helper(int x) { return x; }
            }  // namespace dl
            """,
        "src/lib/b.cpp": ANONYMOUS,
        "src/lib/skipped/c.cpp": STATIC,  # EXCLUDE
        "tests/cpp/lib/a_test.cpp": STATIC,
        "tests/cpp/lib/apart_test.cpp": STATIC,  # TESTS_APART
        "src/mod/x.cpp": STATIC,
        "src/mod/alone.cpp": STATIC,  # SKIP_UNITY_BUILD_INCLUSION
        "src/lib/d.cpp": "namespace dl { namespace { bool operator==(int, S) { return true; } } }\n",
        # Aliases may be declared again alike; forward declarations and locals are no definitions.
        "src/lib/e.cpp": "namespace fs = std::filesystem;\nnamespace { using P = int; struct T; void f() { int k = 0; } }\n",
        "src/lib/f.cpp": "namespace fs = std::filesystem;\nnamespace { using P = int; struct T; void g() { int k = 1; } }\n",
    })
    assert result.returncode == 0, result.stderr
