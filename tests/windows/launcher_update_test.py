#!/usr/bin/env python3
"""The Windows launcher updating itself, under Wine, in a fresh prefix: this version is installed
with its installer, the local development stack publishes the next version's installer in its
signed release, and the installed launcher (its page played by the test-only WebView2 stand-in)
fetches it in the background and installs it as the player closes the launcher.

First the stack serves an installer whose bytes are not the signed ones: it is fetched, refused,
and nothing is installed. Then the genuine one: after the close the installed version is the next
one, the program is the next one's, "Game Files", the saved name and the data folder are as they
were, and the new launcher started (it settles the update, which only a launcher of the new
version does). Last, the installer of a third version is killed in the middle of its work: the
launcher still starts.

    launcher_update_test.py --current SETUP.exe --next SETUP.exe --version V --next-version V
                            --stack DEVSTACK --stack-state DIR --prefix PREFIX

Both installers pack the stand-in as their WebView2 loader. Runs on the display in DISPLAY, or on
a virtual screen of its own (scripts/with-display.sh).
"""
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

from wine_test_support import ROOT, Failed, ProgramTest, read_text, run_program_test, windows_path

NAME = 'Ali_Baba'
# How long a step may take before the test stops waiting: a first start in a new prefix and an
# install under Wine on a busy machine. No check is about speed.
LIMIT = 180
UNINSTALL_KEY = r'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\SolvaneRoleplayLauncher'


def windows_processes(wanted):
    """The Windows processes whose program's file name, in lower case, `wanted` accepts. Wine shows
    the program's path (a Windows or a Linux one) as a process's first argument; the test's own
    command lines name the installers only further on."""
    found = []
    for entry in Path('/proc').iterdir():
        if not entry.name.isdigit():
            continue
        try:
            first = (entry / 'cmdline').read_bytes().split(b'\0')[0].decode(errors='replace')
        except OSError:
            continue
        if wanted(re.split(r'[\\/]', first)[-1].lower()):
            found.append(int(entry.name))
    return found


class Test(ProgramTest):
    name = 'update'

    def __init__(self, args):
        super().__init__(args)
        self.runs = 0

    def wait(self, what, check, limit=LIMIT):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if check():
                self.say(f'seen: {what}')
                return
            time.sleep(0.2)
        raise Failed(f'no {what} within {limit} s')

    # ---- the stack ---------------------------------------------------------------------------------

    def publish_launcher(self, version, installer):
        self.stack.run('publish', '--state', str(self.state), '--launcher-version', version,
                       '--launcher-windows', str(installer))
        self.say(f'the stack\'s release names launcher {version}')

    def published(self, installer):
        return self.state / 'package' / 'published' / Path(installer).name

    def start_stack(self, rate_kib=0):
        self.stack.start('--package-rate', str(rate_kib))

    def fetches(self, installer):
        name = re.escape(Path(installer).name)
        return re.findall(rf'^update GET /PC-Update1\.5/{name}\S* (\d+)$', self.stack.log(), re.M)

    # ---- Wine, the installed launcher and its data --------------------------------------------------

    def user_dir(self):
        found = list(self.prefix.glob('drive_c/users/*/AppData/Local'))
        if not found:
            raise Failed('the prefix has no per-user AppData folder')
        return [path for path in found if path.parent.parent.name != 'Public'][0]

    def install_dir(self):
        return self.user_dir() / 'Programs' / 'Solvane Roleplay Launcher'

    def data_dir(self):
        return self.user_dir() / 'SolvaneRoleplayLauncher'

    def update_dir(self):
        return self.data_dir() / 'launcher-update'

    def installed_version(self):
        query = subprocess.run(['wine', 'reg', 'query', UNINSTALL_KEY, '/v', 'DisplayVersion'], env=self.env,
                               capture_output=True, text=True, stdin=subprocess.DEVNULL).stdout
        found = re.search(r'DisplayVersion\s+REG_SZ\s+(\S+)', query)
        return found.group(1) if found else None

    def install(self, installer):
        done = subprocess.run(['wine', str(installer), '/S'], env=self.env, capture_output=True,
                              stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            raise Failed(f'{Path(installer).name} /S ended with status {done.returncode}')

    def start_launcher(self, close_file):
        """The installed program, started as the Start menu does, its page played by the stand-in:
        the page comes up, and the window is closed once the test makes `close_file`."""
        self.runs += 1
        script = self.work / f'page-{self.runs}.script'
        script.write_text('\n'.join([f'pages {windows_path(ROOT / "ui")}', 'wait-limit 400', 'wait-ready',
                                     f'wait-for-file {windows_path(close_file)}', 'mark close',
                                     'syscommand close', 'end']) + '\n')
        env = dict(self.env, SLV_WEBVIEW2_STAND_IN_SCRIPT=windows_path(script),
                   SLV_WEBVIEW2_STAND_IN_RECORD=windows_path(self.record_path))
        with open(self.output_path, 'ab') as output:
            self.program = subprocess.Popen(['wine', str(self.install_dir() / 'SolvaneRoleplayLauncher.exe')],
                                            stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                                            env=env, cwd=self.install_dir())

    def close_launcher(self, close_file):
        close_file.touch()
        try:
            status = self.program.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            raise Failed('the launcher did not end after its window was closed')
        if status != 0:
            self.fail(f'the launcher ended with status {status}')
        self.program = None

    def page_ready(self, close_file):
        """The run that waits for `close_file` has its page up: the stand-in has gone past the page's
        "ready" to the step that waits for the close."""
        return f'step wait-for-file {windows_path(close_file)}' in self.record()

    def update_files(self):
        folder = self.update_dir()
        return sorted(path.name for path in folder.iterdir()) if folder.is_dir() else []

    def setup_processes(self):
        return windows_processes(lambda name: name.endswith('-setup.exe'))

    def player_files(self):
        """What the player has that no update may touch."""
        return {
            'game': read_text(self.install_dir() / 'Game Files' / 'gta_sa.exe'),
            'name': read_text(self.data_dir() / 'saved_ucp.cfg'),
            'data': read_text(self.data_dir() / 'player-notes.txt'),
        }

    # ---- the run ------------------------------------------------------------------------------------

    def run(self):
        current, following = Path(self.args.current), Path(self.args.next)
        self.stack.prepare()
        self.make_prefix()
        self.install(current)
        if self.installed_version() != self.args.version:
            raise Failed(f'the installed version is {self.installed_version()}, not {self.args.version}')
        (self.install_dir() / 'Game Files').mkdir()
        (self.install_dir() / 'Game Files' / 'gta_sa.exe').write_text('the game')
        self.data_dir().mkdir(parents=True, exist_ok=True)
        (self.data_dir() / 'saved_ucp.cfg').write_text(NAME)
        (self.data_dir() / 'player-notes.txt').write_text('kept')
        kept = self.player_files()

        # An installer that is not the one the release signed: fetched, refused, never run.
        self.publish_launcher(self.args.next_version, following)
        genuine = self.published(following).read_bytes()
        tampered = bytearray(genuine)
        tampered[len(tampered) // 2] ^= 0x01
        self.published(following).write_bytes(bytes(tampered))
        self.start_stack()
        close = self.work / 'close-1'
        self.start_launcher(close)
        self.wait('the page ready', lambda: self.page_ready(close))
        self.wait('the tampered installer fetched', lambda: '200' in self.fetches(following))
        self.wait('nothing kept of it', lambda: set(self.update_files()) <= {'seen.json', 'seen.json.minisig'})
        self.close_launcher(close)
        time.sleep(2)
        if self.setup_processes():
            self.fail('an installer runs after the launcher refused the download')
        if self.installed_version() != self.args.version:
            self.fail(f'a refused installer was installed: version {self.installed_version()}')

        # The genuine installer, slowly: the launcher is killed in the middle of the download.
        self.published(following).write_bytes(genuine)
        self.stack.stop()
        self.start_stack(rate_kib=1024)
        close = self.work / 'close-killed'
        self.start_launcher(close)
        self.wait('the page ready', lambda: self.page_ready(close))
        part = self.update_dir() / (hashlib.sha256(genuine).hexdigest() + '.part')
        self.wait('the download under way', lambda: part.is_file() and part.stat().st_size > 0)
        time.sleep(random.uniform(0, 3))
        for pid in self.windows_programs():
            os.kill(pid, signal.SIGKILL)
        self.program.wait(timeout=LIMIT)
        self.program = None
        self.say(f'killed the launcher with {part.stat().st_size if part.exists() else 0} bytes of the installer')
        self.stack.stop()
        self.start_stack()

        # Fetched on in the background from where it broke off, installed as the launcher closes,
        # and the new launcher started by it.
        close = self.work / 'close-2'
        self.start_launcher(close)
        self.wait('the page ready', lambda: self.page_ready(close))
        waiting = self.update_dir() / following.name
        self.wait('the next installer downloaded and kept',
                  lambda: waiting.is_file() and waiting.stat().st_size == len(genuine))
        if waiting.read_bytes() != genuine:
            self.fail('the kept installer is not the published one')
        if '206' not in self.fetches(following):
            self.fail(f'the broken download was not resumed: the installer was asked for with {self.fetches(following)}')
        self.close_launcher(close)
        self.wait(f'the installed version {self.args.next_version}',
                  lambda: self.installed_version() == self.args.next_version)
        program = self.install_dir() / 'SolvaneRoleplayLauncher.exe'
        built = Path(self.args.next).parent / 'next' / 'SolvaneRoleplayLauncher.exe'
        if program.read_bytes() != built.read_bytes():
            self.fail('the installed program is not the next version\'s')
        # Only a launcher of the new version settles the update by removing its files: the new
        # launcher started. Its page closes at once (its close file is there already).
        self.wait('the new launcher settling the update',
                  lambda: set(self.update_files()) <= {'seen.json', 'seen.json.minisig'})
        if self.player_files() != kept:
            self.fail(f'the player\'s files changed: {self.player_files()} != {kept}')
        self.wait('every launcher and installer ended', lambda: not self.windows_programs(), limit=60)

        # A third version whose installer is killed in the middle of its work: whatever it had
        # done, the installed launcher starts.
        third = self.work / 'third' / following.name.replace(self.args.next_version, 'third')
        third.parent.mkdir()
        shutil.copy(following, third)
        self.stack.stop()
        major, minor, patch = self.args.next_version.split('.')
        self.publish_launcher(f'{major}.{minor}.{int(patch) + 1}', third)
        self.start_stack()
        close = self.work / 'close-3'
        self.start_launcher(close)
        self.wait('the page ready', lambda: self.page_ready(close))
        self.wait('the third installer downloaded', lambda: (self.update_dir() / third.name).is_file())
        close.touch()
        self.wait('the installer started', lambda: self.setup_processes(), limit=60)
        time.sleep(random.uniform(0, 2.5))
        for pid in self.setup_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.say('killed the installer')
        self.program.wait(timeout=LIMIT)
        self.program = None
        self.stop_wine()
        close = self.work / 'close-4'
        self.start_launcher(close)
        self.wait('the launcher starting after the killed update', lambda: self.page_ready(close))
        self.close_launcher(close)
        if self.player_files() != kept:
            self.fail(f'the player\'s files changed: {self.player_files()} != {kept}')
        for line in self.record().splitlines():
            if line.startswith('FAIL: '):
                self.fail(f'stand-in: {line[6:]}')

    def windows_programs(self):
        return windows_processes(lambda name: name.endswith('-setup.exe') or name == 'solvaneroleplaylauncher.exe')


def dump(test):
    try:
        print(f'--- update folder: {test.update_files()}')
    except Failed:
        pass


def main():
    return run_program_test(Test, ('current', 'next', 'version', 'next-version', 'stack', 'stack-state', 'prefix'),
                            dump)


if __name__ == '__main__':
    sys.exit(main())
