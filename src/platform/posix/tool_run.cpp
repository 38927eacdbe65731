/*
 * Runs a program to its end and returns its exit status with all it wrote to standard output and
 * standard error. Each stream goes to its own temporary file, which spawn_program hands to the
 * child; wait_for_exit then bounds the run, and the files are read back only once the child is
 * gone. A non-zero exit status still counts as a successful run here.
 */
#include "platform/tool_run.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/spawn.h"
#include "platform/system_error.h"

namespace slv::platform {

namespace {

using posix::FileDescriptor;

// An unnamed file in the temporary folder. Files rather than pipes take the tool's output, so a
// tool that fills one stream while nobody reads the other can never stall, and nothing is left
// behind however the run ends.
Result<FileDescriptor> anonymous_file()
{
    // mkostemp writes the chosen name over the six X's in place, and unlink needs that final name.
    std::string name = (temp_dir() / "slv-tool-XXXXXX").string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return fail(last_os_error_text());
    }
    (void)::unlink(name.c_str());
    return FileDescriptor(fd);
}

Result<std::string> read_from_start(int fd)
{
    // The child writes through a duplicate of this descriptor, and duplicates share one file
    // offset. After the run it stands behind the last byte written, so reading without the rewind
    // would find nothing.
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        return fail(last_os_error_text());
    }
    std::string out;
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(last_os_error_text());
        }
        if (n == 0) {
            return out;
        }
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

} // namespace

Result<ToolRun> run_tool(const std::vector<std::string>& argv, const ToolOptions& options)
{
    auto output = anonymous_file();
    auto errors = anonymous_file();
    if (!output || !errors) {
        return fail(!output ? output.error() : errors.error());
    }
    posix::SpawnOptions spawn;
    spawn.working_dir = options.working_dir;
    // input_fd stays at -1, so the tool reads /dev/null and meets the end of input at once.
    spawn.output_fd = output->get();
    spawn.error_fd = errors->get();
    auto pid = posix::spawn_program(argv, spawn);
    if (!pid) {
        return fail(pid.error());
    }
    const auto status = posix::wait_for_exit(*pid, options.limit);
    // The limit passed and the process was killed and reaped; what it had written until then is
    // dropped.
    if (!status) {
        return fail(os_error_text(ETIMEDOUT));
    }
    ToolRun run;
    run.exit_status = *status;
    auto out = read_from_start(output->get());
    auto err = read_from_start(errors->get());
    if (!out || !err) {
        return fail(!out ? out.error() : err.error());
    }
    run.output = std::move(*out);
    run.errors = std::move(*err);
    return run;
}

} // namespace slv::platform
