// A launcher reduced to its package update, for the crash test to kill: one download_gta_sa
// over the folders and the update server named on its command line, its answer on standard
// output. The exit status tells the test how the update ended. With RELEASE_KEY_FILE it checks
// the signed release with that public key, as a deployment with a release key does.
//
//     update_crash_helper LAUNCHER_DIR LOCAL_APP_DATA UPDATE_HOST CA_FILE [RELEASE_KEY_FILE]
#include <cstdio>
#include <string>

#include "core/deployment_settings.h"
#include "install/package_update.h"

namespace {

class NoWindow : public slv::EventSink {
public:
    void emit(std::string_view, const slv::Json&) override { }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 6) {
        std::fprintf(
            stderr, "usage: %s LAUNCHER_DIR LOCAL_APP_DATA UPDATE_HOST CA_FILE [RELEASE_KEY_FILE]\n", argv[0]);
        return 64;
    }
    const slv::LauncherFolders folders(argv[1], slv::fs::path(argv[2]), slv::fs::path(argv[2]) / "tmp");
    slv::DeploymentSettings settings;
    settings.update_host = argv[3];
    settings.extra_ca_file = argv[4];
    if (argc == 6) {
        settings.release_public_key_file = argv[5];
    }
    NoWindow window;
    slv::GameFolderGate gate;

    const auto outcome = slv::download_gta_sa(settings, folders, window, gate);
    if (!outcome) {
        std::puts("no result");
        return 2;
    }
    std::puts(outcome->has_value() ? outcome->value().c_str() : outcome->error().c_str());
    return outcome->has_value() ? 0 : 1;
}
