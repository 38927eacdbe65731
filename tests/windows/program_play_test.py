#!/usr/bin/env python3
"""PLAY in the Windows program, from the page's messages to the game ending over a plugin: a copy
of the real program under Wine in a fresh prefix, with the test-only WebView2 runtime stand-in
(tests/windows/webview2_stand_in) playing the page as ui/index.html does, against the local
development stack (devstack/) on the fixed loopback ports this build's deployment names.

    program_play_test.py --program EXE --stand-in DLL --plugin-loader EXE --plugin DLL
                         --pages UI_FOLDER --stack DEVSTACK --stack-state DIR --prefix PREFIX

DIR is the build's stack state, where the deployment reads the stack's CA and release key; it is
made with `devstack prepare` when missing. Runs on the display in DISPLAY, or on a virtual screen
of its own (scripts/with-display.sh).
"""
import json
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

from wine_test_support import QUERY_PORT, ROOT, Failed, ProgramTest, run_program_test, windows_path

NAME = 'Ali_Baba'
PLUGIN = 'aimbot.asi'
# How long a step of the program may take before the test stops waiting: a first start in a new
# prefix, the install under Wine and two program starts on a busy machine. No check is about speed.
LIMIT = 120
# The stand-in's own waits: longer than any of the test's, so that the test is the one that says
# what did not happen.
STAND_IN_LIMIT = 400


class Test(ProgramTest):
    name = 'play'

    def __init__(self, args):
        super().__init__(args)
        self.launcher_dir = self.work / 'launcher'
        self.game = self.launcher_dir / 'Game Files'

    # ---- reporting and waiting ------------------------------------------------------------------

    def wait(self, what, check, limit=LIMIT):
        """Waits until check() holds; stops the test when the limit passes or the program ends."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if check():
                self.say(f'seen: {what}')
                return
            if self.program is not None and self.program.poll() is not None and not check():
                raise Failed(f'the program ended (status {self.program.returncode}) before {what}')
            time.sleep(0.2)
        raise Failed(f'no {what} within {limit} s')

    def wine(self, *command):
        return subprocess.run(['wine', *command], env=self.env, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)

    def game_processes(self):
        return subprocess.run(['pgrep', '-x', 'gta_sa.exe'], capture_output=True, text=True).stdout.split()

    def alerts(self):
        path = self.state / 'discord-messages.jsonl'
        return path.read_text().splitlines() if path.exists() else []

    # ---- the stack --------------------------------------------------------------------------------

    def check_deployments(self):
        """The Windows build's file is the stack's own with the host named, nothing else: its
        releases are still the ones the stack signs, for the stack's own address."""
        stack = (ROOT / 'deploy' / 'devstack.json').read_text()
        windows = json.loads((ROOT / 'deploy' / 'devstack-windows.json').read_text())
        channel = windows.pop('release_channel', None)
        if channel != json.loads(stack)['update_host'] + '/PC-Update1.5':
            raise Failed(f'deploy/devstack-windows.json names the release channel {channel!r}, not the stack\'s')
        if json.loads(stack.replace('127.0.0.1:', 'localhost:')) != windows:
            raise Failed('deploy/devstack-windows.json differs from deploy/devstack.json in more than '
                         'the host name: the stack serves what devstack.json says')

    # ---- Wine and the program ---------------------------------------------------------------------

    def start_program(self, script):
        # The program and the stand-in loader together in a folder of their own: the game is
        # installed beside them, and the folder watch deletes the program's file.
        self.launcher_dir.mkdir()
        program = self.launcher_dir / 'SolvaneRoleplayLauncher.exe'
        shutil.copy(self.args.program, program)
        shutil.copy(self.args.stand_in, self.launcher_dir / 'WebView2Loader.dll')
        script_path = self.work / 'page.script'
        script_path.write_text('\n'.join([f'pages {windows_path(Path(self.args.pages).resolve())}',
                                          f'wait-limit {STAND_IN_LIMIT}'] + script) + '\n')
        env = dict(self.env, SLV_WEBVIEW2_STAND_IN_SCRIPT=windows_path(script_path),
                   SLV_WEBVIEW2_STAND_IN_RECORD=windows_path(self.record_path))
        with open(self.output_path, 'wb') as output:
            self.program = subprocess.Popen(['wine', str(program)], stdin=subprocess.DEVNULL, stdout=output,
                                            stderr=subprocess.STDOUT, env=env, cwd=self.work)

    def reply(self, message_id):
        """The program's reply to the page's command `message_id`, as the page received it."""
        for line in self.record().splitlines():
            if line.startswith('call PostWebMessageAsJson '):
                message = json.loads(line[len('call PostWebMessageAsJson '):].split(' [inside ')[0])
                if message.get('kind') == 'reply' and message.get('id') == message_id:
                    return message
        return None

    def wait_reply(self, message_id, what):
        self.wait(f'the reply to {what}', lambda: self.reply(message_id) is not None, limit=3 * LIMIT)
        answer = self.reply(message_id)
        if not answer.get('ok'):
            raise Failed(f'{what} failed: {answer.get("error")}\n--- stack\n{self.stack.tail()}')

    # ---- the checks -------------------------------------------------------------------------------

    def check_install(self):
        self.wait('the version check, the signed release and the package fetched', lambda: all(
            re.search(rf'^update GET /PC-Update1\.5/{name}(\?\S*)? 20[06]$', self.stack.log(), re.M)
            for name in (r'version_gta\.txt', r'release\.json', r'release\.json\.minisig', r'gtasa\.zip')))
        tree = self.state / 'package' / 'tree'
        for path in sorted(tree.rglob('*')):
            if path.is_file() and path.name not in ('samp.dll',):
                installed = self.game / path.relative_to(tree)
                if not installed.is_file() or installed.stat().st_size != path.stat().st_size:
                    self.fail(f'the package\'s {path.relative_to(tree)} is not installed as published')
        version = (self.state / 'package' / 'published' / 'version_gta.txt').read_text().strip()
        records = list(self.prefix.glob('drive_c/users/*/AppData/Local/SolvaneRoleplayLauncher/'
                                        'gta_installed_version.cfg'))
        if not records or records[0].read_text().strip() != version:
            self.fail(f'no installed version {version} recorded: {[r.read_text() for r in records]}')

    def check_registration(self):
        guid = self.wine('reg', 'query', r'HKLM\Software\Microsoft\Cryptography', '/v', 'MachineGuid').stdout
        found = re.search(r'MachineGuid\s+REG_SZ\s+(\S+)', guid)
        hwid = found.group(1).replace('-', '') if found else '(no MachineGuid)'
        registrations = self.state / 'registrations.jsonl'
        wanted = {'ucp_name': NAME, 'hwid': hwid, 'ok': True}
        lines = registrations.read_text().splitlines() if registrations.exists() else []
        if [json.loads(line) for line in lines] != [wanted]:
            self.fail(f'the launcher service saw {lines}, not one registration {wanted}')

    def check_client(self):
        settings = self.wine('reg', 'query', r'HKCU\Software\SAMP', '/v', 'PlayerName').stdout
        if not re.search(rf'PlayerName\s+REG_SZ\s+{NAME}\s*$', settings, re.M):
            self.fail(f'Wine\'s registry holds no PlayerName {NAME}: {settings.strip()}')
        report = self.game / 'samp-report.txt'
        self.wait('the client started through Wine', lambda: report.exists() and 'game=started' in report.read_text())
        text = report.read_text()
        for line in (f'PlayerName={NAME}', f'arg=127.0.0.1:{QUERY_PORT}', 'arg=-zdevstack1', 'samp.dll=genuine'):
            if line not in text.splitlines():
                self.fail(f'the client\'s report has no "{line}": {text}')
        game_report = self.game / 'game-report.txt'
        self.wait('the game connected to the game server', lambda: game_report.exists()
                  and f'{NAME} connected to ' in game_report.read_text())
        self.wait('the game running as a Windows process', lambda: self.game_processes())

    def check_progress(self):
        """The page hears the download's progress, and never the same value twice in a row."""
        values = []
        for line in self.record().splitlines():
            if line.startswith('call PostWebMessageAsJson '):
                message = json.loads(line[len('call PostWebMessageAsJson '):].split(' [inside ')[0])
                if message.get('kind') == 'event' and message.get('event') == 'gta_progress':
                    values.append(message.get('payload'))
        if not values:
            self.fail('no progress event reached the page')
        repeats = [values[i] for i in range(1, len(values)) if values[i] == values[i - 1]]
        if repeats:
            self.fail(f'progress values repeated in a row: {repeats} in {values}')
        self.say(f'{len(values)} progress events, {values[0] if values else "-"} to {values[-1] if values else "-"}')

    def check_anticheat(self):
        """A cheat's loader puts an unlisted plugin into the game: the anti-cheat watch ends the
        game and sends one alert. The plugin comes from a folder of the loader's own, so that the
        folder watch, which would end the game too, cannot be the first to see it."""
        cheat = self.work / 'cheat'
        cheat.mkdir()
        shutil.copy(self.args.plugin, cheat / PLUGIN)
        shutil.copy(self.args.plugin_loader, cheat / 'loader.exe')
        loaded = subprocess.run(['wine', str(cheat / 'loader.exe'), 'gta_sa.exe', windows_path(cheat / PLUGIN)],
                                env=self.env, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if loaded.returncode != 0:
            raise Failed(f'the plugin could not be loaded into the game: {loaded.stdout}{loaded.stderr}')
        self.wait('the game ended by the anti-cheat watch', lambda: not self.game_processes(), limit=30)
        self.wait('the alert at the Discord stand-in', lambda: self.alerts(), limit=30)
        # The watch looks every second and alerts at once: a second alert for the same finding
        # would come within a few seconds of the first.
        time.sleep(5)
        alerts = self.alerts()
        if len(alerts) != 1:
            self.fail(f'{len(alerts)} alerts for one plugin: {alerts}')
        elif NAME not in alerts[0] or PLUGIN not in alerts[0]:
            self.fail(f'the alert names neither the player nor the plugin: {alerts[0]}')
        if 'forbidden module' not in self.output() or PLUGIN not in self.output():
            self.fail(f'the program wrote no anti-cheat line for the plugin: {self.output()[-1500:]}')

    def check_folder_watch(self):
        """An unlisted plugin dropped into the game folder: the folder watch ends the game."""
        shutil.copy(self.args.plugin, self.game / PLUGIN)
        line = f"Security violation (files): ASI '{PLUGIN}' tidak dibenarkan."
        self.wait('the folder watch\'s violation line', lambda: line in self.output(), limit=30)
        self.wait('the game ended by the folder watch', lambda: not self.game_processes(), limit=30)
        (self.game / PLUGIN).unlink()
        alerts = self.alerts()
        if len(alerts) != 1:
            self.fail(f'{len(alerts)} alerts in all, not the anti-cheat\'s one: {alerts}')

    # ---- the run ------------------------------------------------------------------------------------

    def run(self):
        self.check_deployments()
        self.stack.prepare()
        self.stack.start()
        self.make_prefix()
        second_play = self.work / 'second-play'
        close = self.work / 'close'
        # The page's messages as ui/index.html sends them: the saved name at start, then PLAY with
        # the typed name (the download, then the launch once the download has answered).
        self.start_program([
            'wait-ready',
            'send app {"kind":"invoke","name":"get_saved_ucp","args":{},"id":1}',
            'expect-message "kind":"reply","id":1,',
            'mark play',
            'send app {"kind":"invoke","name":"download_gta_sa","args":{},"id":2}',
            'expect-message "kind":"reply","id":2,',
            f'send app {{"kind":"invoke","name":"launch_samp","args":{{"playerName":"{NAME}"}},"id":3}}',
            'expect-message "kind":"reply","id":3,',
            f'wait-for-file {windows_path(second_play)}',
            'mark play again',
            'send app {"kind":"invoke","name":"download_gta_sa","args":{},"id":4}',
            'expect-message "kind":"reply","id":4,',
            f'send app {{"kind":"invoke","name":"launch_samp","args":{{"playerName":"{NAME}"}},"id":5}}',
            'expect-message "kind":"reply","id":5,',
            f'wait-for-file {windows_path(close)}',
            'mark close',
            'syscommand close',
        ])
        self.wait_reply(2, 'download_gta_sa')
        self.check_install()
        self.wait_reply(3, 'launch_samp')
        played = time.monotonic()
        self.check_registration()
        self.check_client()
        self.check_progress()
        self.check_anticheat()

        # The second PLAY after the launcher's cooldown (10 s from the launch), as the page allows.
        while time.monotonic() - played < 11:
            time.sleep(0.2)
        (self.game / 'game-report.txt').unlink(missing_ok=True)
        second_play.touch()
        self.wait_reply(5, 'the second launch_samp')
        self.wait('the game running again', lambda: self.game_processes())
        self.check_folder_watch()

        close.touch()
        try:
            status = self.program.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            raise Failed('the program did not end after the window\'s close')
        if status != 0:
            self.fail(f'the program ended with status {status}')
        for line in self.record().splitlines():
            if line.startswith('FAIL: '):
                self.fail(f'stand-in: {line[6:]}')


def dump(test):
    for report_file in ('samp-report.txt', 'game-report.txt'):
        path = test.game / report_file
        print(f'--- {report_file}\n{path.read_text(errors="replace") if path.exists() else "(none)"}')
    processes = subprocess.run(['ps', '-eo', 'pid,stat,args'], capture_output=True, text=True).stdout
    print('--- Windows processes\n' + '\n'.join(
        line for line in processes.splitlines() if '.exe' in line or 'wine' in line))


def main():
    return run_program_test(
        Test, ('program', 'stand-in', 'plugin-loader', 'plugin', 'pages', 'stack', 'stack-state', 'prefix'), dump)


if __name__ == '__main__':
    sys.exit(main())
