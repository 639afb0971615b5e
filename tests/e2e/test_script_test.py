#!/usr/bin/env python3
"""scripts/test.sh on a build tree that an earlier configure left behind: the tests are
switched on whatever the cache holds, and a run that finds no test fails. The script
runs in a small stand-in tree (its own setup step does nothing) so that only its
configure, build and test steps are exercised, with the real cmake and ctest."""

import os
import re
import shutil
import subprocess
import tempfile

import orvane_e2e as e2e

suite = e2e.Suite()

# A project with one test behind the same option as the real one; with `tests` False
# the option adds none.
PROJECT = """cmake_minimum_required(VERSION 3.25)
project(standin NONE)
option(ORVANE_TESTS "Build the tests" ON)
if(ORVANE_TESTS)
  enable_testing()
  %s
endif()
"""


# A test whose tool is missing, reported as tests/CMakeLists.txt reports one.
MISSING_TOOL = """add_test(NAME standin_tool COMMAND ${CMAKE_SOURCE_DIR}/skip "standin-tool not installed")
set_tests_properties(standin_tool PROPERTIES SKIP_RETURN_CODE 77)"""


def tree(with_test, tests="add_test(NAME standin_ran COMMAND true)"):
    if not shutil.which("cmake") or not shutil.which("ctest"):
        e2e.skip("cmake or ctest not installed")
    root = tempfile.mkdtemp(prefix="orvane-testsh-")
    os.makedirs(os.path.join(root, "scripts"))
    shutil.copy(os.path.join(e2e.source_dir(), "scripts", "test.sh"), os.path.join(root, "scripts", "test.sh"))
    shutil.copy(os.path.join(e2e.source_dir(), "tests", "support", "skip"), os.path.join(root, "skip"))
    with open(os.path.join(root, "scripts", "setup.sh"), "w") as f:
        f.write("exit 0\n")
    with open(os.path.join(root, "CMakeLists.txt"), "w") as f:
        f.write(PROJECT % (tests if with_test else ""))
    return root


def configure_as_run_script(root):
    """What scripts/run.sh leaves in the cache: the tests switched off."""
    r = subprocess.run(["cmake", "-S", root, "-B", os.path.join(root, "build"), "-DORVANE_TESTS=OFF"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr


def run_test_script(root, prefix=()):
    # Whether skips are allowed is the script's own choice, not that of the run around it.
    env = e2e.clean_env(ORVANE_TESTS_REQUIRE=None)
    return subprocess.run([*prefix, "bash", os.path.join(root, "scripts", "test.sh")], capture_output=True,
                          text=True, timeout=300, env=env)


@suite.test
def tests_run_after_the_run_script_turned_them_off():
    root = tree(with_test=True)
    configure_as_run_script(root)
    r = run_test_script(root)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert "standin_ran" in r.stdout and "100% tests passed" in r.stdout, r.stdout


@suite.test
def a_missing_tool_fails_the_run_as_root_and_is_a_skip_for_another_user():
    e2e.require_root()
    root = tree(with_test=True, tests=MISSING_TOOL)
    r = run_test_script(root)
    assert r.returncode != 0, (r.stdout, r.stderr)
    assert re.search(r"standin_tool \.+\*\*\*Failed", r.stdout), r.stdout
    assert "FAIL: cannot run: standin-tool not installed" in r.stdout, r.stdout

    shutil.rmtree(os.path.join(root, "build"))
    for folder, _, files in os.walk(root):
        for name in [folder, *(os.path.join(folder, f) for f in files)]:
            os.chown(name, 65534, 65534)
    os.chmod(root, 0o755)
    r = run_test_script(root, prefix=e2e.as_user())
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert re.search(r"standin_tool \.+\*\*\*Skipped", r.stdout), r.stdout


@suite.test
def a_run_without_tests_fails():
    root = tree(with_test=False)
    r = run_test_script(root)
    assert r.returncode != 0, (r.stdout, r.stderr)
    assert "No tests were found" in r.stdout + r.stderr, (r.stdout, r.stderr)


if __name__ == "__main__":
    suite.run()
