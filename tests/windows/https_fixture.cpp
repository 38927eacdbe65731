#include "tests/windows/https_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/files.h"

namespace slv::test {
namespace {

namespace fs = std::filesystem;

std::vector<Json> read_json_lines(std::string_view name)
{
    std::vector<Json> lines;
    std::istringstream log(platform::read_file(https_server_dir() / name).value_or(""));
    for (std::string line; std::getline(log, line);) {
        lines.push_back(Json::parse(line));
    }
    return lines;
}

std::vector<Json> read_until(const std::function<std::vector<Json>()>& read, std::size_t at_least)
{
    auto lines = read();
    for (int attempt = 0; attempt < 200 && lines.size() < at_least; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        lines = read();
    }
    return lines;
}

} // namespace

fs::path https_server_dir()
{
    const char* dir = std::getenv("SLV_WINDOWS_HTTPS_DIR");
    if (dir == nullptr) {
        ADD_FAILURE() << "SLV_WINDOWS_HTTPS_DIR is not set; run the tests through CTest";
        return {};
    }
    return fs::u8path(dir);
}

std::string https_server_host()
{
    auto port = platform::read_file(https_server_dir() / "port");
    EXPECT_TRUE(port) << port.error();
    std::string text = port.value_or("0");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return "localhost:" + text;
}

std::string https_server_url()
{
    return "https://" + https_server_host();
}

std::string https_server_ca_file()
{
    return (https_server_dir() / "ca.pem").string();
}

DeploymentSettings https_server_settings()
{
    DeploymentSettings settings;
    settings.update_host = https_server_host();
    settings.extra_ca_file = https_server_ca_file();
    return settings;
}

fs::path https_update_files()
{
    return https_server_dir() / "www" / "PC-Update1.5";
}

std::vector<Json> logged_json_lines(std::string_view name, std::size_t at_least)
{
    return read_until([name] { return read_json_lines(name); }, at_least);
}

std::vector<Json> logged_registrations(std::string_view ucp, std::size_t at_least)
{
    const std::string named = R"("ucp_name":")" + std::string(ucp) + '"';
    return read_until(
        [&named] {
            std::vector<Json> matching;
            for (Json& request : read_json_lines("registrations.jsonl")) {
                if (request["body"].get<std::string>().find(named) != std::string::npos) {
                    matching.push_back(std::move(request));
                }
            }
            return matching;
        },
        at_least);
}

} // namespace slv::test
