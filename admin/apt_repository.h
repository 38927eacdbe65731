// The community's apt repository, from which Debian players' systems update the launcher: the
// packages in a pool, the index apt reads, and the Release file signed with the community's
// OpenPGP key. Made with Debian's own tools (dpkg-deb, apt-ftparchive, gzip, gpg), so what apt
// checks is what Debian's archive tools write.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace slv {

// Where the packages go: dists/SUITE/COMPONENT/binary-amd64 and pool/COMPONENT. A suite holds one
// component; its Release lists only that one.
struct AptRepositoryLayout {
    std::string suite = "stable";
    std::string component = "main";
};

// The OpenPGP key that signs, as gpg finds it: a key id or fingerprint in a GnuPG home folder
// (gpg's own default, GNUPGHOME or ~/.gnupg, when none is given). The secret key stays with gpg
// and its agent; this program never reads it.
struct AptSigningKey {
    std::string key_id;
    std::optional<std::filesystem::path> gnupg_home;
};

struct AptPublication {
    std::size_t packages = 0; // entries of the published index, the new and the earlier ones
    std::filesystem::path release_folder; // dists/SUITE
};

// Copies `packages` (.deb files for amd64 or all) into the repository at `root`, indexes every
// package of the component's pool, and signs the suite's Release (InRelease and Release.gpg). A
// file already in the pool under the same name must be the same file, since apt and its caches
// take a published version to never change. The published index is replaced only once all of
// the new one is written and signed; a failure is one message and leaves it as it was.
[[nodiscard]] Result<AptPublication> publish_apt_repository(const std::filesystem::path& root,
    const std::vector<std::filesystem::path>& packages, const AptRepositoryLayout& layout,
    const AptSigningKey& key);

} // namespace slv
