/*
 * Recognises unwanted programs by their process name and ends them. A fixed table maps lower-case
 * names to a short reason; a snapshot of the running processes is filtered against it, and the
 * matches are first asked to end and then, after a short pause, terminated directly. The lookup
 * and the filter work on the data they are given, while the kill functions act on the system.
 * Nothing here changes after start-up, so the functions share no mutable state.
 */
#include "process/forbidden_tools.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "core/text.h"

namespace slv {
namespace {

// Names as the process table shows them. Windows programs keep their ".exe" under Wine; Linux
// programs have none.
constexpr std::array tools{
    // Memory scanners and editors.
    ForbiddenTool{"cheatengine-x86_64.exe", "Cheat Engine"},
    ForbiddenTool{"cheatengine-x86_64-sse4-avx2.exe", "Cheat Engine"},
    ForbiddenTool{"cheatengine-i386.exe", "Cheat Engine"},
    ForbiddenTool{"cheatengine.exe", "Cheat Engine"},
    ForbiddenTool{"cheat engine.exe", "Cheat Engine"},
    ForbiddenTool{"artmoney.exe", "ArtMoney"},
    ForbiddenTool{"artmoney se.exe", "ArtMoney"},
    ForbiddenTool{"artmoney pro.exe", "ArtMoney"},
    ForbiddenTool{"tsearch.exe", "TSearch memory scanner"},
    ForbiddenTool{"gamegrabber.exe", "memory scanner"},
    ForbiddenTool{"scanmem", "scanmem memory scanner"},
    ForbiddenTool{"gameconqueror", "GameConqueror memory scanner"},
    ForbiddenTool{"pince", "PINCE memory scanner"},
    ForbiddenTool{"pince.sh", "PINCE memory scanner"},
    // Debuggers and tracers.
    ForbiddenTool{"x64dbg.exe", "x64dbg debugger"},
    ForbiddenTool{"x32dbg.exe", "x32dbg debugger"},
    ForbiddenTool{"x96dbg.exe", "x64dbg debugger"},
    ForbiddenTool{"ollydbg.exe", "OllyDbg debugger"},
    ForbiddenTool{"windbg.exe", "WinDbg debugger"},
    ForbiddenTool{"ida.exe", "IDA disassembler"},
    ForbiddenTool{"ida64.exe", "IDA disassembler"},
    ForbiddenTool{"idaq.exe", "IDA disassembler"},
    ForbiddenTool{"idaq64.exe", "IDA disassembler"},
    ForbiddenTool{"winedbg", "winedbg debugger"},
    ForbiddenTool{"winedbg.exe", "winedbg debugger"},
    ForbiddenTool{"gdb", "gdb debugger"},
    ForbiddenTool{"gdbserver", "gdb debugger"},
    ForbiddenTool{"lldb", "lldb debugger"},
    ForbiddenTool{"lldb-server", "lldb debugger"},
    ForbiddenTool{"edb", "edb debugger"},
    ForbiddenTool{"radare2", "radare2 debugger"},
    ForbiddenTool{"r2", "radare2 debugger"},
    ForbiddenTool{"strace", "strace tracer"},
    ForbiddenTool{"ltrace", "ltrace tracer"},
    // Process inspectors that read and write other processes' memory.
    ForbiddenTool{"processhacker.exe", "Process Hacker"},
    ForbiddenTool{"systeminformer.exe", "System Informer"},
    ForbiddenTool{"reclass.net.exe", "ReClass memory inspector"},
    ForbiddenTool{"reclassex64.exe", "ReClass memory inspector"},
    // Injectors and instrumentation.
    ForbiddenTool{"extreme injector v3.exe", "DLL injector"},
    ForbiddenTool{"extreme injector.exe", "DLL injector"},
    ForbiddenTool{"xenos.exe", "DLL injector"},
    ForbiddenTool{"xenos64.exe", "DLL injector"},
    ForbiddenTool{"injector.exe", "DLL injector"},
    ForbiddenTool{"remotedll.exe", "DLL injector"},
    ForbiddenTool{"frida", "Frida instrumentation"},
    ForbiddenTool{"frida-server", "Frida instrumentation"},
    ForbiddenTool{"frida-inject", "Frida instrumentation"},
    // Cheat front-ends and their launchers.
    ForbiddenTool{"sobeit.exe", "s0beit cheat menu"},
    ForbiddenTool{"s0beit.exe", "s0beit cheat menu"},
    ForbiddenTool{"samphack.exe", "SA-MP cheat front-end"},
    ForbiddenTool{"sampfuncs.exe", "SAMPFUNCS"},
    ForbiddenTool{"speedhack.exe", "speed hack"},
    ForbiddenTool{"wpe pro.exe", "WPE packet editor"},
    ForbiddenTool{"wpepro.exe", "WPE packet editor"},
};

// Time the kill requests get to take effect before the direct termination.
constexpr std::chrono::milliseconds tool_kill_request_pause{150};

} // namespace

// The span refers to a constant table with static storage, so it stays valid for the life of the
// process.
std::span<const ForbiddenTool> forbidden_tools()
{
    return tools;
}

// The whole name has to match, not a part of it: "CheatEngine.EXE" is lowered to "cheatengine.exe"
// and found, while "gdb-wrapper" does not match "gdb". Since the input is lowered and the table is
// not, an entry with an upper-case letter would never be found. The result points into the table,
// not into the name passed in, so it may be kept.
const ForbiddenTool* forbidden_tool_named(std::string_view process_name)
{
    const std::string lower = to_lower_unicode(process_name);
    // A linear search over the name field; if two entries had the same name, the first would win.
    const auto found = std::ranges::find(tools, std::string_view(lower), &ForbiddenTool::name);
    return found == tools.end() ? nullptr : &*found;
}

// Matching entries are copied, so the result does not depend on the snapshot passed in. Two
// processes of the same name are both kept, each with its own pid.
ProcessSnapshot forbidden_tool_processes(const ProcessSnapshot& snapshot)
{
    ProcessSnapshot found;
    for (const auto& process : snapshot) {
        if (forbidden_tool_named(process.name) != nullptr) {
            found.push_back(process);
        }
    }
    return found;
}

void kill_cheat_tools()
{
    kill_cheat_tools(platform::process_snapshot);
}

void kill_cheat_tools(const ProcessSnapshotSource& snapshot)
{
    // The source is called once and must hold a callable, as an empty std::function throws. Both
    // rounds below use this one list, unlike kill_game_processes, which takes a fresh snapshot for
    // its second round; a tool that starts during the pause is left for the next call.
    const ProcessSnapshot targets = forbidden_tool_processes(snapshot());
    if (targets.empty()) {
        return;
    }
    for (const auto& process : targets) {
        // The outcome does not matter: the direct termination below catches what remains.
        (void)platform::kill_process(process.pid);
    }
    // One pause serves the whole list: three targets cost 150 ms together, not 450. The calling
    // thread is blocked meanwhile.
    std::this_thread::sleep_for(tool_kill_request_pause);
    // Runs over all targets, including those that have already ended, because the first round's
    // results are not kept.
    for (const auto& process : targets) {
        (void)platform::terminate_process(process.pid);
    }
}

} // namespace slv
