/* A debugger's stand-in for the anti-cheat tests: attaches to the process named by its first
   argument with ptrace, writes 'y' (or 'n') to the descriptor named by its second, and waits to be
   killed. Copied under other names (wineserver) to show that a name alone clears no one. */
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3) {
        return 2;
    }
    const pid_t target = (pid_t)atoi(argv[1]);
    const int report = atoi(argv[2]);
    const char ok = ptrace(PTRACE_SEIZE, target, NULL, NULL) == 0 ? 'y' : 'n';
    if (write(report, &ok, 1) != 1) {
        return 3;
    }
    close(report);
    for (;;) {
        pause();
    }
}
