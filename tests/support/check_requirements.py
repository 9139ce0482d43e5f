#!/usr/bin/python3
"""A test that needs an outside program it cannot find is skipped with the
reason, except under CI, where it fails with the reason.

usage: check_requirements.py TEST_PROGRAM
TEST_PROGRAM must hold HttpClient.PerRequestSocksProxy, which needs microsocks.
"""
import os
import subprocess
import sys


def run(program, ci):
    env = {k: v for k, v in os.environ.items() if k != "CI"}
    env["PATH"] = "/nonexistent"  # no microsocks to be found
    if ci:
        env["CI"] = "1"
    result = subprocess.run([program, "--gtest_filter=HttpClient.PerRequestSocksProxy"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    return result.returncode, result.stdout


def main(argv):
    program = argv[1]
    problems = []
    code, out = run(program, ci=False)
    if code != 0 or "[  SKIPPED ] 1 test" not in out or "microsocks is not installed" not in out:
        problems.append("without CI the test must be skipped with its reason:\n" + out)
    code, out = run(program, ci=True)
    if code == 0 or "[  FAILED  ] 1 test" not in out or "microsocks is not installed" not in out:
        problems.append("under CI the test must fail with its reason:\n" + out)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
