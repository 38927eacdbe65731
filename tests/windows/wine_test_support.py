"""What the Windows program's tests under Wine share: paths as Wine shows them, a display, the
local development stack on the fixed loopback ports this build's deployment names, and the
report at the end."""
import argparse
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PORTS = (47443, 47444, 47445)
QUERY_PORT = 47777
PR_SET_PDEATHSIG = 1


class Failed(Exception):
    pass


def windows_path(path):
    return 'Z:' + str(path).replace('/', '\\')


def die_with_parent():
    """A child ends with the test however the test ends, even killed at CTest's time limit."""
    ctypes.CDLL('libc.so.6', use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def port_taken(port, kind):
    """Whether something listens on the port (TCP) or holds it (UDP); connections of a stack that
    has just ended, waiting out their close, do not keep the next stack from listening."""
    with socket.socket(socket.AF_INET, kind) as probe:
        if kind == socket.SOCK_STREAM:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(('127.0.0.1', port))
        except OSError:
            return True
    return False


def wine_environment(prefix):
    """The environment of Wine programs in `prefix`, quiet, without Mono and Gecko."""
    return dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG='-all', WINEDLLOVERRIDES='mscoree,mshtml=')


def make_prefix(prefix, env):
    """A fresh Wine prefix, as a player's first start of Wine makes it."""
    shutil.rmtree(prefix, ignore_errors=True)
    Path(prefix).mkdir(parents=True)
    subprocess.run(['wineboot', '-i'], env=env, stdin=subprocess.DEVNULL, capture_output=True, check=True)


def stop_wine(env):
    """Ends every Wine process of the prefix and waits for its server."""
    subprocess.run(['wineserver', '-k'], env=env, capture_output=True)
    subprocess.run(['wineserver', '-w'], env=env, capture_output=True)


def on_a_display():
    """Runs this script again on a virtual screen of its own when there is no display. CTest ends a
    test that runs out of time with SIGTERM first: the caller's cleanup still runs."""
    if not os.environ.get('DISPLAY'):
        display = str(ROOT / 'scripts' / 'with-display.sh')
        os.execv(display, [display, sys.executable] + sys.argv)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))


def report(failures):
    """The test's exit status, with its failures listed."""
    if failures:
        print(f'{len(failures)} checks failed:')
        for failure in failures:
            print(f'  {failure}')
        return 1
    print('every check held')
    return 0


class LocalStack:
    """The local development stack (devstack/) serving a state folder of the test's own, made from
    the build's: the program trusts the CA and the release key there, and the stack makes the rest
    (the package, the records) afresh. The media are kept: the stack draws them only when missing,
    which takes a while."""

    KEYS = ['ca.pem', 'ca-key.pem', 'server.pem', 'server-key.pem', 'release.pub', 'release.key']

    def __init__(self, program, built_state, work):
        self.program = Path(program)
        self.built_state = Path(built_state)
        self.state = Path(work) / 'state'
        self.log_path = Path(work) / 'stack.log'
        self.process = None

    def prepare(self):
        if not os.access(self.program, os.X_OK):
            raise Failed(f'no local stack at {self.program}: build the dev preset\'s devstack target first '
                         '(cmake --preset dev && cmake --build --preset dev --target devstack)')
        for port in PORTS:
            if port_taken(port, socket.SOCK_STREAM):
                raise Failed(f'port {port} is taken: stop the local stack (scripts/run.sh) before this test')
        if port_taken(QUERY_PORT, socket.SOCK_DGRAM):
            raise Failed(f'UDP port {QUERY_PORT} is taken: stop the local stack before this test')
        built = self.built_state
        if not all((built / key).exists() for key in self.KEYS) or not (built / 'media').is_dir():
            print(f'preparing the stack\'s state in {built}', flush=True)
            self.run('prepare', '--state', str(built))
        self.state.mkdir()
        for key in self.KEYS:
            shutil.copy(built / key, self.state / key)
        shutil.copytree(built / 'media', self.state / 'media')

    def run(self, command, *args):
        """A command of the stack that runs to its end (prepare, publish)."""
        done = subprocess.run([str(self.program), command, *args], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            raise Failed(f'devstack {command} failed: {done.stdout[-2000:]}{done.stderr[-2000:]}')

    def start(self, *options):
        """Serves the state folder and returns once every server listens."""
        (self.state / 'endpoints.json').unlink(missing_ok=True)
        with open(self.log_path, 'ab') as log:
            self.process = subprocess.Popen([str(self.program), 'serve', '--state', str(self.state), *options],
                                            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                            preexec_fn=die_with_parent)
        end = time.monotonic() + 300
        while not (self.state / 'endpoints.json').exists():
            if self.process.poll() is not None:
                raise Failed(f'the stack ended: {self.log()[-2000:]}')
            if time.monotonic() > end:
                raise Failed('the stack did not get ready within 300 s')
            time.sleep(0.1)

    def stop(self):
        if self.process is None:
            return
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process = None

    def log(self):
        try:
            return self.log_path.read_text(errors='replace')
        except FileNotFoundError:
            return ''

    def tail(self, lines=25):
        """The log's last lines, without the page's media and fonts."""
        kept = [line for line in self.log().splitlines()
                if not line.startswith('update GET /media') and not line.startswith('update GET /fonts')]
        return '\n'.join(kept[-lines:])


def read_text(path):
    """A file's text, or '' while there is no such file."""
    try:
        return Path(path).read_text(errors='replace')
    except FileNotFoundError:
        return ''


class ProgramTest:
    """What a test of the installed or copied Windows program keeps: its options, a work folder
    with the local stack's state, the stand-in runtime's record and the program's output, and a
    Wine prefix. `name` begins each line the test prints."""

    name = 'program'

    def __init__(self, args):
        self.args = args
        self.failures = []
        self.program = None
        self.work = Path(tempfile.mkdtemp(prefix=f'slv-{self.name}-'))
        self.stack = LocalStack(args.stack, args.stack_state, self.work)
        self.state = self.stack.state
        self.record_path = self.work / 'page.record'
        self.output_path = self.work / 'program.out'
        self.prefix = Path(args.prefix).resolve()
        self.env = wine_environment(self.prefix)

    def fail(self, what):
        self.failures.append(what)
        print(f'FAIL: {what}', flush=True)

    def say(self, what):
        print(f'{self.name}: {what}', flush=True)

    def record(self):
        return read_text(self.record_path)

    def output(self):
        return read_text(self.output_path)

    def make_prefix(self):
        make_prefix(self.prefix, self.env)

    def stop_wine(self):
        stop_wine(self.env)

    def finish(self):
        if self.program is not None and self.program.poll() is None:
            self.program.kill()
        self.stop_wine()
        self.stack.stop()
        shutil.rmtree(self.work, ignore_errors=True)


def run_program_test(test_class, options, dump):
    """Runs a ProgramTest whose command line gives each of `options` as --OPTION VALUE; when a check
    failed, dump(test) prints what shows why, before the test's processes and files go."""
    parser = argparse.ArgumentParser()
    for option in options:
        parser.add_argument(f'--{option}', required=True)
    args = parser.parse_args()
    on_a_display()
    test = test_class(args)
    started = time.monotonic()
    try:
        test.run()
    except Failed as failure:
        test.fail(str(failure))
    finally:
        if test.failures:
            print(f'--- stand-in record (last lines)\n{chr(10).join(test.record().splitlines()[-40:])}')
            print(f'--- program output (last lines)\n{test.output()[-3000:]}')
            print(f'--- stack (last lines)\n{test.stack.tail()}')
            dump(test)
        test.finish()
    print(f'{test.name}: {time.monotonic() - started:.0f} s')
    return report(test.failures)
