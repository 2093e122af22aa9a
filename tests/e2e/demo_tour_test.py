#!/usr/bin/env python3
"""The demo world's scripted tour (demo/run --tour) with the built launcher on
the test's X server: the page chooses the folder, checks, pauses, resumes,
cancels, runs a full check and plays; afterwards the game folder must hold the
whole distribution as the real program left it, and nothing may have been
written to the user's own folders.

    demo_tour_test.py --build BUILD_DIR --artifacts DIR
"""
import argparse
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DEMO = ROOT / "demo"
ARGS = None


def rfs_password(archive):
    text = (ROOT / "config" / "rfs_archive_passwords.inc").read_text(encoding="utf-8")
    found = re.search(r'\{"' + re.escape(archive) + r'", "([^"]*)"\}', text)
    return found.group(1).encode("ascii")


class DemoTour(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory(prefix="demo-tour-")
        temp = Path(cls.temp.name)
        cls.home = temp / "home"
        cls.home.mkdir()
        cls.root = temp / "demo"
        cls.artifacts = Path(ARGS.artifacts)
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        # Where the user's own store, autostart entry and log would go.
        env["HOME"] = str(cls.home)
        cls.tour = subprocess.run(
            [str(DEMO / "run"), "--build", ARGS.build, "--root", str(cls.root),
             "--artifacts", str(cls.artifacts), "--rate", "4194304", "--tour"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=800)
        sys.stdout.write(cls.tour.stdout)
        cls.game = cls.root / "game"
        cls.world = cls.root / "world"

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def test_tour_passes_and_saves_its_screenshots(self):
        self.assertEqual(self.tour.returncode, 0, self.tour.stdout)
        self.assertIn("тур пройден", self.tour.stdout)
        for name in ("1-folder-chosen", "2-check-in-progress", "5-check-finished", "6-play"):
            shot = self.artifacts / f"demo-{name}.png"
            self.assertTrue(shot.is_file(), shot)
            self.assertEqual(shot.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")

    def test_the_figures_name_a_pause_and_go_after_a_cancel(self):
        self.assertIn("на паузе осталось: пауза", self.tour.stdout)
        after = re.search(r"после отмены: ([^;]*)", self.tour.stdout)
        self.assertIsNotNone(after, self.tour.stdout)
        # A cancel that lands after the last byte leaves a finished transfer's
        # figures; one that stops the transfer clears them.
        done, _, rest = after.group(1).partition(" / ")
        self.assertTrue(after.group(1) == "— — —" or rest.startswith(done + " "), after.group(1))

    def test_game_folder_holds_the_distribution(self):
        source = self.world / "client"
        for file in (p for p in source.rglob("*") if p.is_file()):
            key = file.relative_to(source)
            # A patched game archive keeps its downloaded form as its backup.
            placed = self.game / "backups" / key if key.suffix == ".rfs" else self.game / key
            with self.subTest(key=str(key)):
                self.assertEqual(hashlib.md5(placed.read_bytes()).hexdigest(),
                                 hashlib.md5(file.read_bytes()).hexdigest())
        # The archive is unpacked beside itself.
        for name in ("theme.txt", "battle.txt"):
            self.assertEqual((self.game / "data" / "music" / name).read_bytes(),
                             (DEMO / "distribution" / "data" / "music.zip" / name).read_bytes())
        self.assertFalse(list(self.game.rglob("*.download")) + list(self.game.rglob("*.state")))

    def test_patch_and_configuration_archive_are_written_into_the_game_archives(self):
        cases = [
            ("gui/gui.rfs", "interface.txt",
             DEMO / "distribution" / "patches" / "1-interface.zip" / "gui" / "gui" / "interface.txt"),
            ("etc/etc.rfs", "client.txt", DEMO / "configs" / "etc" / "client.txt"),
            ("etc/etc.rfs", "world.txt", DEMO / "distribution" / "etc" / "etc.rfs" / "world.txt"),
        ]
        for archive, entry, expected in cases:
            with self.subTest(archive=archive, entry=entry):
                with zipfile.ZipFile(self.game / archive) as rfs:
                    rfs.setpassword(rfs_password(archive))
                    self.assertIsNone(rfs.testzip(), archive)
                    self.assertEqual(rfs.read(entry), expected.read_bytes())
        self.assertEqual((self.game / "gui" / "patch-notes.txt").read_bytes(),
                         (DEMO / "distribution" / "patches" / "1-interface.zip" / "gui" /
                          "patch-notes.txt").read_bytes())
        configs_md5 = hashlib.md5((self.world / "configs.zip").read_bytes()).hexdigest()
        self.assertEqual((self.game / ".cver").read_text(encoding="utf-8"), f'"{configs_md5}"')

    def test_play_wrote_the_server_from_the_ticket_into_tolm_cfg(self):
        lines = (self.game / "Tolm.cfg").read_text(encoding="utf-8").split("\n")
        self.assertIn("channelserverip = 127.0.0.1", lines)
        self.assertIn("channelserverport = 7001", lines)

    def test_the_users_own_folders_are_untouched(self):
        written = [str(p.relative_to(self.home)) for p in self.home.rglob("*")]
        self.assertEqual(written, [])
        # The first-run start-at-logon default went to the demo's own profile.
        autostart = self.root / "profile" / "config" / "autostart"
        self.assertTrue(list(autostart.glob("*.desktop")), autostart)

    def test_the_page_uses_only_the_page_globals(self):
        for page in (DEMO / "site").iterdir():
            with self.subTest(page=page.name):
                text = page.read_text(encoding="utf-8")
                self.assertNotIn("__TOLM__", text)
                self.assertNotIn(".invoke(", text)
        script = (DEMO / "site" / "demo.js").read_text(encoding="utf-8")
        for name in ("tolmlauncher.", "tolmapp.", "tolmnotify("):
            self.assertIn(name, script)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--artifacts", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
