/*
 * Generates a repeatable ZIP package and measures other programs working on it. write_package
 * streams text-like files and one random entry into a ZipWriter and returns the totals against
 * which callers check an extracted tree from tree_size. run_child wraps a command in GNU time,
 * takes the wall time itself and reads the peak memory back from a temporary file. Failures in
 * writing, starting or waiting end the whole process through die, so callers get no error value
 * from these functions; a measured program's own failure comes back as an exit code.
 */
#include "bench/extract_package.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

namespace slv::bench {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(1);
}

// xorshift64*: fast enough to make a gigabyte of incompressible bytes in well under a second.
class RandomFill {
public:
    // The state must not be zero, because shifts and xors of zero stay zero forever. Setting the
    // lowest bit rules that out, at the price that seeds 6 and 7 give the same bytes.
    explicit RandomFill(std::uint64_t seed)
        : m_state(seed | 1)
    {
    }
    void operator()(std::span<char> out)
    {
        std::size_t i = 0;
        for (; i + 8 <= out.size(); i += 8) {
            const std::uint64_t v = next();
            std::memcpy(out.data() + i, &v, 8);
        }
        // Covers the last 0 to 7 bytes: a span of 20 takes two whole words and 4 bytes of a third.
        // A word is drawn even when nothing is left, so the byte stream depends on how the output
        // is split into spans.
        const std::uint64_t v = next();
        std::memcpy(out.data() + i, &v, out.size() - i);
    }

private:
    std::uint64_t next()
    {
        m_state ^= m_state >> 12;
        m_state ^= m_state << 25;
        m_state ^= m_state >> 27;
        // The multiplication scrambles only the returned value; the stored state stays the plain
        // xorshift result.
        return m_state * 0x2545F4914F6CDD1Dull;
    }
    std::uint64_t m_state;
};

std::string small_file(std::mt19937& random, std::size_t size)
{
    static constexpr const char* words[] = {"vehicle ", "handling ", "weapon ", "ped ", "grove ", "street ",
        "1.000 ", "0.250 ", "\r\n", "model "};
    std::string out;
    while (out.size() < size) {
        // The divisor must equal the number of words above. Drawing from so few words makes the
        // text repetitive, so deflate has something to compress.
        out += words[random() % 10];
    }
    out.resize(size);
    return out;
}

} // namespace

PackageFacts write_package(const fs::path& path, ZipMethod method, const PackageShape& shape)
{
    auto writer = ZipWriter::create_file(path);
    if (!writer) {
        die("cannot create " + path.string() + ": " + writer.error());
    }
    ZipEntryOptions options;
    options.method = method;
    options.level = 1; // generation time only; inflating is as fast either way
    PackageFacts facts;
    // Fixed seeds here and for the big entry make the content the same on every run with the same
    // shape, so timings can be compared.
    std::mt19937 random(42);
    for (int i = 0; i < shape.small_files; ++i) {
        // Puts the big entry in the middle: with 1000 small files it comes just before number 500.
        // It is written inside this loop, so it needs at least one small file.
        if (i == shape.small_files / 2) {
            RandomFill fill(7);
            auto ok = writer->add_generated(
                "models/gta3.img", shape.big_entry_bytes, [&fill](std::span<char> out) { fill(out); },
                options);
            if (!ok) {
                die("cannot write the package: " + ok.error());
            }
            facts.content_bytes += shape.big_entry_bytes;
            ++facts.entries;
        }
        char name[64];
        // Spreads the files over 40 folders: number 41 becomes data/set01/file0041.dat.
        std::snprintf(name, sizeof name, "data/set%02d/file%04d.dat", i % 40, i);
        // Sizes run from 1,000 to 60,999 bytes.
        const std::string content = small_file(random, 1000 + random() % 60000);
        if (auto ok = writer->add(name, content, options); !ok) {
            die("cannot write the package: " + ok.error());
        }
        facts.content_bytes += content.size();
        ++facts.entries;
    }
    if (auto ok = writer->finish(); !ok) {
        die("cannot finish the package: " + ok.error());
    }
    // Read only after finish(), since a ZIP file's central directory is written at the end and
    // belongs to the size.
    facts.file_bytes = fs::file_size(path);
    return facts;
}

ChildRun run_child(const std::vector<std::string>& argv)
{
    // GNU time measures the peak memory. A child's peak as the kernel reports it also counts the
    // memory of the process it was forked from, so the program must be started from a small one;
    // starting it from this benchmark would count the benchmark's own memory (and its server's).
    const fs::path rss_file = fs::temp_directory_path() / ("slv-bench-peak-" + std::to_string(::getpid()));
    std::vector<std::string> command = {"/usr/bin/time", "-f", "%M", "-o", rss_file.string()};
    command.insert(command.end(), argv.begin(), argv.end());
    // The pointers refer to the strings in `command`, which must therefore stay unchanged until
    // the process has been started.
    std::vector<char*> args;
    args.reserve(command.size() + 1);
    for (const std::string& a : command) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // posix_spawn returns the error number itself, which is why `rc` and not errno goes to
    // strerror. Only the path of GNU time is fixed here; GNU time looks up the measured program in
    // PATH.
    const int rc = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (rc != 0) {
        die("cannot start /usr/bin/time: " + std::string(std::strerror(rc))
            + " (install the Debian package time)");
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
        die("cannot wait for " + argv[0]);
    }
    ChildRun run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Death by a signal is mapped as shells do it: signal 9 becomes 137.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // GNU time exits with 127 when it cannot find the command, so this ends the benchmark instead
    // of counting a failed run.
    if (run.exit_code == 127) {
        die(argv[0] + " is not installed (see scripts/install-deps.sh --all)");
    }
    // The last line holds the figure, in kilobytes; a failed command adds a line before it.
    std::ifstream in(rss_file);
    std::string line;
    std::string last;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            last = line;
        }
    }
    // 12288 kB becomes 12. If no line could be read, strtod gets an empty text and the peak is 0.
    run.peak_rss_mb = std::strtod(last.c_str(), nullptr) / 1024.0;
    in.close();
    fs::remove(rss_file);
    return run;
}

std::string self_path()
{
    // The kernel's link names the running executable whatever argv[0] says, so the child is the
    // same program from any working folder.
    return fs::read_symlink("/proc/self/exe").string();
}

fs::path make_temp_folder(const std::string& prefix)
{
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and `pattern`
    // holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        die("cannot create a temporary folder");
    }
    return pattern;
}

void settle_disk()
{
    ::sync();
}

std::pair<std::uint64_t, int> tree_size(const fs::path& folder)
{
    std::uint64_t bytes = 0;
    int files = 0;
    std::error_code ec;
    // With the error code form a missing folder gives zero bytes and zero files instead of an
    // exception, so a failed extraction shows up as a mismatch at the caller. An error on the way
    // ends the walk with the totals so far.
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file()) {
            bytes += it->file_size();
            ++files;
        }
    }
    return {bytes, files};
}

bool read_package_options(int argc, char** argv, const char* usage, PackageShape& shape, int& runs)
{
    // Options come in pairs, so the step is 2 and a name without a value is refused. Options not
    // given keep the caller's defaults.
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "usage: %s\n", usage);
            return false;
        }
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (option == "--big-mb") {
            // Megabytes are decimal here: 945 becomes 945,000,000 bytes.
            shape.big_entry_bytes = static_cast<std::uint64_t>(value) * 1000 * 1000;
        } else if (option == "--small-files") {
            shape.small_files = static_cast<int>(value);
        } else if (option == "--runs") {
            runs = static_cast<int>(value);
        } else {
            std::fprintf(stderr, "usage: %s\n", usage);
            return false;
        }
    }
    return true;
}

} // namespace slv::bench
