#!/usr/bin/env python3
"""What scripts/setup installs: building and running need no test tool, and
nothing installed for them (or for the demo), dependencies included, starts a
service; the packages named for them claim no desktop service name either.
The test command's list holds everything.

Reads the package database (dpkg-query), so it runs after
`scripts/setup --tests`, as scripts/test does.
"""
import subprocess
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# Installed files that start something: a system service or an init script.
SYSTEM_SERVICES = ("/lib/systemd/system/", "/usr/lib/systemd/system/", "/etc/init.d/")
# A session service that D-Bus would start on the user's desktop in place of
# the desktop's own (a notification daemon, say).
SESSION_SERVICES = ("/usr/share/dbus-1/services/",)
# Its boot script only makes the X socket folder; it runs no daemon.
NO_DAEMON = {"x11-common"}
# Files of the test and benchmark libraries and of the peers the tests use.
TEST_FILES = ("/usr/include/gtest/", "/usr/include/gmock/", "/usr/include/benchmark/",
              "/usr/include/httplib.h", "/usr/bin/minisign", "/usr/sbin/nginx",
              "/usr/bin/aria2c")


def listed(*options):
    out = subprocess.run([str(ROOT / "scripts" / "setup"), *options, "--list"],
                         check=True, capture_output=True, text=True).stdout
    return out.split()


def with_dependencies(packages):
    out = subprocess.run(
        ["apt-cache", "depends", "--recurse", "--installed", "--no-recommends", "--no-suggests",
         "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances", *packages],
        check=True, capture_output=True, text=True).stdout
    return {line for line in out.splitlines() if line and not line.startswith((" ", "<"))}


def package_facts(packages):
    """Each installed package's priority, in one query for them all; a package
    that is not installed (an alternative of a dependency that another package
    satisfied) is left out."""
    out = subprocess.run(
        ["dpkg-query", "-W", "-f=${Package}\t${Priority}\t${db:Status-Status}\n", *packages],
        capture_output=True, text=True).stdout
    facts = {}
    for line in out.splitlines():
        name, priority, status = line.split("\t")
        if status == "installed":
            facts[name] = priority
    return facts


def owners_of(prefixes):
    """The installed packages that own a file under any of the prefixes, with
    those files, in one search of the package database."""
    done = subprocess.run(["dpkg-query", "-S", *(prefix + "*" for prefix in prefixes)],
                          capture_output=True, text=True)
    owned = {}
    for line in done.stdout.splitlines():
        if line.startswith("diversion "):
            continue
        names, path = line.split(": ", 1)
        if not path.startswith(prefixes):
            continue
        for name in names.split(", "):
            # A package of the machine's own architecture is named without it.
            owned.setdefault(name.split(":")[0], []).append(path)
    return owned


class SetupPackages(unittest.TestCase):
    def test_running_and_the_demo_install_no_service_and_no_test_tool(self):
        named = set(listed("--demo"))
        packages = sorted(with_dependencies(named))
        facts = package_facts(packages)
        services, tests, session = owners_of(SYSTEM_SERVICES), owners_of(TEST_FILES), owners_of(
            SESSION_SERVICES)
        for package in packages:
            # Required and important packages are on every Debian machine already.
            if facts.get(package) in ("required", "important") or package in NO_DAEMON:
                continue
            with self.subTest(package=package):
                if package not in facts:
                    self.assertNotIn(package, named, "not installed")
                    continue
                self.assertEqual(services.get(package, []), [])
                self.assertEqual(tests.get(package, []), [])
                if package in named:
                    self.assertEqual(session.get(package, []), [])

    def test_lists_nest(self):
        run, demo, tests = set(listed()), set(listed("--demo")), set(listed("--tests"))
        self.assertLess(run, demo)
        self.assertLessEqual(demo, tests)
        self.assertEqual(set(listed("--demo", "--tests")), tests)
        for tool in ("libgtest-dev", "libbenchmark-dev", "libcpp-httplib-dev", "nginx-light",
                     "clang-format-16", "clang-tidy-16"):
            self.assertIn(tool, tests - run)


if __name__ == "__main__":
    unittest.main(verbosity=2)
