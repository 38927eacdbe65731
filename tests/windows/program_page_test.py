#!/usr/bin/env python3
"""The launcher program's page under Wine, with the test-only WebView2 runtime stand-in
(tests/windows/webview2_stand_in) beside a copy of the program: one program run per scenario, in
one fresh Wine prefix shared by the run's scenarios. The stand-in plays the page from a script,
writes down what the program does and adds "FAIL: ..." lines where it does not do what WebView2's
documentation asks of a host; this script drives the screen side (the message boxes, the window as
the window manager sees it, the browser links go to) and checks how each run ends.

    program_page_test.py PROGRAM.exe STAND_IN.dll GAME.exe PAGES_FOLDER PREFIX

GAME.exe is started under the game's name so that the program has a game event to send. Runs on
the display in DISPLAY, or on a virtual screen of its own (scripts/with-display.sh).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from wine_test_support import on_a_display, report, windows_path

TITLE = 'Solvane Roleplay Launcher'
LINK = 'https://forum.solvane.example/rules'
# How long a step of the program may take before the test stops waiting: Wine's first start of
# a program in a new prefix takes several seconds on a slow machine. No check here is about speed.
LIMIT = 60


def output_of(*command):
    return subprocess.run(command, capture_output=True, text=True).stdout


def titled_windows():
    return output_of('xdotool', 'search', '--name', f'^{TITLE}$').split()


def geometry_of(window):
    """X, Y, WIDTH and HEIGHT of an X window, as text."""
    shell = output_of('xdotool', 'getwindowgeometry', '--shell', window)
    return dict(line.split('=', 1) for line in shell.split() if '=' in line)


class Run:
    """One program run: its record, its output and its end."""

    def __init__(self, test, name, script):
        self.test = test
        self.name = name
        self.record_path = test.work / f'{name}.record'
        self.output_path = test.work / f'{name}.out'
        script_path = test.work / f'{name}.script'
        script_path.write_text('\n'.join(
            [f'pages {windows_path(test.pages)}', f'game {windows_path(test.game)}'] + script) + '\n')
        env = dict(test.env, SLV_WEBVIEW2_STAND_IN_SCRIPT=windows_path(script_path),
                   SLV_WEBVIEW2_STAND_IN_RECORD=windows_path(self.record_path))
        print(f'--- {name}', flush=True)
        with open(self.output_path, 'wb') as output:
            self.process = subprocess.Popen(['wine', str(test.program)], stdin=subprocess.DEVNULL,
                                            stdout=output, stderr=subprocess.STDOUT, env=env, cwd=test.work)

    def record(self):
        try:
            return self.record_path.read_text(errors='replace')
        except FileNotFoundError:
            return ''

    def output(self):
        return self.output_path.read_text(errors='replace')

    def fail(self, what):
        self.test.failures.append(f'{self.name}: {what}')
        print(f'FAIL: {self.name}: {what}', flush=True)

    def wait_record(self, text, limit=LIMIT):
        """Whether `text` appears in the record before the program ends or the limit passes."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if text in self.record():
                return True
            if self.process.poll() is not None:
                return text in self.record()
            time.sleep(0.1)
        return False

    def wait_exit(self, limit=LIMIT):
        try:
            return self.process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            return None

    def script_end(self):
        """Waits until the stand-in's script has run out; False when the program ended first."""
        end = time.monotonic() + 4 * LIMIT
        while time.monotonic() < end:
            record = self.record()
            if 'script done' in record or 'script stopped' in record:
                return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.1)
        return False

    def boxes(self):
        """The program's top-level X windows that are smaller than the screen: its message boxes."""
        boxes = []
        for window in titled_windows():
            size = geometry_of(window)
            width, height = int(size.get('WIDTH', 0)), int(size.get('HEIGHT', 0))
            if size and (width < self.test.screen[0] or height < self.test.screen[1]):
                boxes.append(window)
        return boxes

    def wait_box(self, limit=LIMIT):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            boxes = self.boxes()
            if boxes:
                return boxes[0]
            if self.process.poll() is not None:
                return None
            time.sleep(0.2)
        return None

    def close_box(self, box):
        """As the player does: Return on the focused box presses its OK button."""
        subprocess.run(['xdotool', 'windowactivate', '--sync', box], capture_output=True)
        subprocess.run(['xdotool', 'windowfocus', '--sync', box, 'key', 'Return'], capture_output=True)

    def finish(self, status_wanted):
        """Ends the run: checks the status (0, or 'non-zero'), reports the stand-in's FAIL lines, and
        ends whatever of the run is left."""
        # A script that stopped halfway never asked the program to end.
        status = self.wait_exit(limit=10 if 'script stopped' in self.record() else LIMIT)
        if status is None:
            box = self.wait_box(limit=1)
            if box:
                self.fail(f'a message box is left open: {self.output().strip()}')
                self.close_box(box)
                status = self.wait_exit(limit=10)
        if status is None:
            self.fail('the program did not end')
        elif status_wanted == 0 and status != 0:
            self.fail(f'the program ended with status {status}: {self.output().strip()[:300]}')
        elif status_wanted != 0 and status == 0:
            self.fail('the program ended with status 0')
        for line in self.record().splitlines():
            if line.startswith('FAIL: '):
                self.fail(line[6:])
        self.test.stop_wine()
        print(f'    exit status {status}', flush=True)
        return status


class Test:
    def __init__(self, program, stand_in, game, pages, prefix):
        self.failures = []
        self.work = Path(tempfile.mkdtemp(prefix='slv-page-'))
        self.pages = Path(pages).resolve()
        # The program and the stand-in together in a folder of their own, as the program looks for
        # its loader beside itself; the game stand-in under the game's name.
        self.program = self.work / 'SolvaneRoleplayLauncher.exe'
        shutil.copy(program, self.program)
        shutil.copy(stand_in, self.work / 'WebView2Loader.dll')
        self.game = self.work / 'gta_sa.exe'
        shutil.copy(game, self.game)
        self.links = self.work / 'links.txt'
        self.browser = self.work / 'browser.sh'
        self.browser.write_text(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{self.links}"\n')
        self.browser.chmod(0o755)
        prefix = Path(prefix).resolve()
        self.env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG='-all',
                        WINEDLLOVERRIDES='mscoree,mshtml=')
        root = subprocess.run(['xdpyinfo'], capture_output=True, text=True).stdout
        size = re.search(r'dimensions:\s+(\d+)x(\d+)', root)
        self.screen = (int(size.group(1)), int(size.group(2))) if size else (1920, 1080)
        # A fresh prefix for every run of the test, shared by its scenarios.
        shutil.rmtree(prefix, ignore_errors=True)
        prefix.mkdir(parents=True)
        subprocess.run(['wineboot', '-i'], env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                       check=True)
        # Links go to the recorder instead of a browser (winebrowser reads this list).
        subprocess.run(['wine', 'reg', 'add', r'HKCU\Software\Wine\WineBrowser', '/v', 'Browsers',
                        '/t', 'REG_SZ', '/d', str(self.browser), '/f'], env=self.env, capture_output=True,
                       check=True)
        self.stop_wine()

    def stop_wine(self):
        """Ends every process of the prefix (the program, the game stand-in, winebrowser)."""
        subprocess.run(['wineserver', '-k'], env=self.env, capture_output=True)
        subprocess.run(['wineserver', '-w'], env=self.env, capture_output=True)

    def close_handler_runs(self, run, after):
        # kill_game_processes, the close handler, looks at the process list twice on the window's
        # thread (before asking the game to end and before ending what is left); nothing else on
        # that thread does. Two looks are one run of the handler.
        record = run.record()
        tail = record[record.find(after):] if after in record else ''
        looks = tail.count("call process snapshot on the window's thread")
        if looks != 2:
            run.fail(f'the close handler looked at the process list {looks} times after the close, '
                     'not twice (one run)')

    # ---- scenarios ----------------------------------------------------------------------------

    def page(self):
        shown = self.work / 'screen-checked'
        run = Run(self, 'page', [
            'wait-ready',
            'check-resources',
            'check-window',
            f'wait-for-file {windows_path(shown)}',
            'send app {"kind":"invoke","id":1,"name":"get_saved_ucp","args":{}}',
            'expect-message "id":1',
            # A document of another origin (a frame, or a page the top frame was taken to) is not
            # the launcher's page and may not call commands.
            'send other {"kind":"invoke","id":2,"name":"get_saved_ucp","args":{}}',
            'send app {"kind":"invoke","id":3,"name":"get_saved_ucp","args":{}}',
            'expect-message "id":3',
            'expect-no-message "id":2',
            'navigate top https://elsewhere.example/ cancelled',
            'navigate frame https://elsewhere.example/frame.html cancelled',
            'navigate drop https://elsewhere.example/dropped.html cancelled',
            'navigate frame https://launcher.example/index.html allowed',
            'new-window https://elsewhere.example/popup.html handled',
            'new-window https://launcher.example/index.html handled',
            'permission 2 deny',
            'permission 3 deny',
            # The page still hears events after the refused navigations: the game's start.
            'start-game',
            'expect-message "gta_running"',
            'stop-game',
            f'send app {{"kind":"open_link","id":4,"url":"{LINK}"}}',
            'expect-message-later "id":4',
            'send app {"kind":"open_link","id":5,"url":"file:///C:/windows/system32/cmd.exe"}',
            'expect-message link not allowed',
            'syscommand minimize',
            'expect-visible no',
            'syscommand restore',
            'expect-visible yes',
            'expect-covers',
            'mark close',
            'syscommand close',
        ])
        if run.wait_record('step wait-for-file'):
            self.check_screen(run)
        shown.touch()
        run.script_end()
        # winebrowser runs the recorder on its own time; the link must arrive, and only once.
        end = time.monotonic() + LIMIT
        while time.monotonic() < end and not (self.links.exists() and LINK in self.links.read_text()):
            time.sleep(0.2)
        run.finish(0)
        self.close_handler_runs(run, 'mark close')
        record = run.record()
        # No white flash before the first paint, and nothing offered to fill in the name field.
        for call in ('call put_DefaultBackgroundColor 255,6,6,7', 'call setting IsGeneralAutofillEnabled=0',
                     'call setting IsPasswordAutosaveEnabled=0'):
            if call not in record:
                run.fail(f'the program never made "{call}"')
        opened = self.links.read_text().splitlines() if self.links.exists() else []
        if [line for line in opened if LINK in line] != opened or len(opened) != 1:
            run.fail(f'the browser was asked for {opened}, not once for {LINK}')

    def check_screen(self, run):
        """The window as the window manager sees it: the screen's size, in the taskbar, active."""
        windows = titled_windows()
        if not windows:
            run.fail('no window titled ' + TITLE)
            return
        window = windows[0]
        size = geometry_of(window)
        if (int(size.get('WIDTH', 0)), int(size.get('HEIGHT', 0))) != self.screen \
                or (size.get('X'), size.get('Y')) != ('0', '0'):
            run.fail(f'the window is not the screen: {size}')
        state = output_of('xprop', '-id', window, '_NET_WM_STATE', 'WM_TRANSIENT_FOR')
        if 'SKIP_TASKBAR' in state or 'window id' in state:
            run.fail(f'the window is not in the taskbar: {state.strip()}')
        active = output_of('xdotool', 'getactivewindow').strip()
        if active != window:
            run.fail(f'the window is not the active one ({active} is)')

    def display(self):
        run = Run(self, 'display', [
            'wait-ready',
            # A monitor's resolution changed under the window: it must cover the monitor again.
            'move-window 100 80 800 600',
            'display-change',
            'expect-covers',
            # Moved to a monitor of another scale.
            'move-window 50 40 900 700',
            'dpi-change 144',
            'expect-covers',
            'mark close',
            'send app {"kind":"close_window","id":1}',
        ])
        run.script_end()
        run.finish(0)
        self.close_handler_runs(run, 'mark close')
        if 'call PostWebMessageAsJson {"kind":"reply","id":1' not in run.record():
            run.fail('the page\'s close_window got no reply')

    def late_scripts(self):
        run = Run(self, 'late-scripts', [
            'scripts-complete-late',
            'wait-ready',
            'send app {"kind":"invoke","id":1,"name":"get_saved_ucp","args":{}}',
            'expect-message "id":1',
            'syscommand close',
        ])
        run.script_end()
        run.finish(0)

    def renderer(self):
        run = Run(self, 'renderer', [
            'wait-ready',
            'process-failed render',
            # The page comes back as a new document with its bridge.
            'wait-ready',
            'send app {"kind":"invoke","id":1,"name":"get_saved_ucp","args":{}}',
            'expect-message "id":1',
            'syscommand close',
        ])
        run.script_end()
        run.finish(0)

    def failed_load(self):
        # The first load of the page fails (the built-in error page is off): the page is opened
        # again rather than left blank.
        run = Run(self, 'failed-load', [
            'loads-fail 1',
            'wait-ready',
            'send app {"kind":"invoke","id":1,"name":"get_saved_ucp","args":{}}',
            'expect-message "id":1',
            'syscommand close',
        ])
        run.script_end()
        run.finish(0)

    def browser_process(self):
        run = Run(self, 'browser', ['wait-ready', 'process-failed browser'])
        run.script_end()
        self.expect_box(run)
        run.finish('non-zero')

    def expect_box(self, run, text=None):
        """A message box that stays until the player closes it."""
        if not run.wait_record('call MessageBoxW'):
            run.fail('no message box explains what happened')
            return
        box = run.wait_box()
        if 'MessageBoxW returned' in run.record():
            run.fail('the message box closed by itself before the player could read it')
            return
        if box is None:
            run.fail('the message box cannot be seen on the screen')
            return
        if text and text not in run.record():
            run.fail(f'the message does not say {text}: {run.output().strip()}')
        run.close_box(box)
        if not run.wait_record('MessageBoxW returned'):
            run.fail('the message box did not close on Return')

    def close_during_creation(self):
        run = Run(self, 'close-during-creation', [
            'controller-waits',
            'wait-controller-asked',
            'syscommand close',
        ])
        # The program ends at once; a message box instead is closed as the player would.
        if run.wait_record('call MessageBoxW'):
            run.fail('a message box was shown: ' + run.output().strip())
            box = run.wait_box()
            if box:
                run.close_box(box)
        run.finish(0)
        if 'completed E_ABORT' not in run.record():
            run.fail('the controller creation was not ended by the window\'s close')

    def environment_denied(self):
        run = Run(self, 'environment-denied', ['environment-fails-at-once E_ACCESSDENIED'])
        self.expect_box(run, '0x80070005')
        run.finish('non-zero')

    def second_start(self):
        # The player starts the launcher again while it runs minimised: the second one hands over
        # to the first, which comes back, and ends with status 0 without a window of its own.
        handed_over = self.work / 'handed-over'
        run = Run(self, 'second-start', [
            'wait-ready',
            'syscommand minimize',
            'expect-visible no',
            'mark second start',
            f'wait-for-file {windows_path(handed_over)}',
            'expect-visible yes',
            'expect-covers',
            'check-window',
            'syscommand close',
        ])
        if run.wait_record('mark second start'):
            second = subprocess.run(['wine', str(self.program)], stdin=subprocess.DEVNULL, capture_output=True,
                                    env=self.env, cwd=self.work, timeout=4 * LIMIT)
            if second.returncode != 0:
                run.fail(f'the second start ended with status {second.returncode}: {second.stdout[:300]!r}')
        else:
            run.fail('the first launcher never got to its second start')
        handed_over.touch()
        run.script_end()
        run.finish(0)

    def imports(self):
        # Windows 10 before 1703 has no SetProcessDpiAwarenessContext: a program that imports it
        # by name does not start there at all.
        objdump = shutil.which('x86_64-w64-mingw32-objdump') or shutil.which('objdump')
        table = subprocess.run([objdump, '-p', str(self.program)], capture_output=True, text=True).stdout
        if re.search(r'\bSetProcessDpiAwarenessContext\b', table):
            self.failures.append('imports: the program imports SetProcessDpiAwarenessContext by name')
            print('FAIL: imports: the program imports SetProcessDpiAwarenessContext by name', flush=True)


def main():
    on_a_display()
    test = Test(*sys.argv[1:6])
    try:
        for scenario in (test.imports, test.page, test.display, test.late_scripts, test.renderer,
                         test.browser_process, test.close_during_creation, test.environment_denied,
                         test.second_start, test.failed_load):
            scenario()
    finally:
        test.stop_wine()
        shutil.rmtree(test.work, ignore_errors=True)
    return report(test.failures)


if __name__ == '__main__':
    sys.exit(main())
