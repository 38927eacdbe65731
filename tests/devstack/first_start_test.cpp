// What the stack makes on a first start in an empty state folder: its CA and server certificate,
// the page's media, and a demo package that the launcher's own extraction unpacks into a game
// folder the community's rules accept.
#include <gtest/gtest.h>

#include <memory>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/text.h"
#include "install/game_package.h"
#include "install/zip_reader.h"
#include "tests/devstack/child_process.h"
#include "validate/folder_policy.h"
#include "validate/folder_size.h"
#include "validate/modloader_pack.h"

namespace slv::test {
namespace {

namespace fs = std::filesystem;

struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

Certificate load_certificate(const fs::path& path)
{
    const std::string pem = read_file(path);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Certificate cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return cert;
}

TEST(StackFirstStart, MakesCertificatesMediaAndAnAcceptableDemoPackage)
{
    TempFolder dir;
    const fs::path state = dir / "state";
    {
        StackProcess stack(state);
        const std::string log = stack.log();
        EXPECT_NE(log.find("made a new local CA and server certificate"), std::string::npos) << log;
        EXPECT_NE(log.find("drew the page's images and video"), std::string::npos) << log;
        EXPECT_NE(log.find("made the demo game package"), std::string::npos) << log;
        EXPECT_EQ(stack.stop(), 0);
    }

    // The server certificate is for 127.0.0.1, for serving, and signed by the CA beside it.
    const Certificate ca = load_certificate(state / "ca.pem");
    const Certificate server = load_certificate(state / "server.pem");
    ASSERT_TRUE(ca && server);
    EXPECT_EQ(X509_check_ca(ca.get()), 1);
    EXPECT_EQ(X509_check_ca(server.get()), 0);
    EXPECT_EQ(X509_check_ip_asc(server.get(), "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_purpose(server.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
    EVP_PKEY* ca_key = X509_get0_pubkey(ca.get());
    EXPECT_EQ(X509_verify(server.get(), ca_key), 1);
    EXPECT_EQ(fs::status(state / "server-key.pem").permissions() & fs::perms::others_read, fs::perms::none);

    const std::string video = read_file(state / "media" / "webvideo.mp4");
    EXPECT_EQ(video.substr(4, 4), "ftyp");
    EXPECT_EQ(read_file(state / "media" / "background.jpg").substr(0, 3), "\xFF\xD8\xFF");
    for (int i = 1; i <= 6; ++i) {
        EXPECT_EQ(read_file(state / "media" / "gallery" / (std::to_string(i) + ".png")).substr(0, 4), "\x89PNG") << i;
    }

    // The package is deflated and unpacks, with the launcher's own code, into a game folder
    // that meets the community's figures.
    const fs::path published = state / "package" / "published";
    EXPECT_EQ(trim_unicode(read_file(published / "version_gta.txt")), "demo-1");
    auto archive = ZipArchive::open(published / "gtasa.zip");
    ASSERT_TRUE(archive) << archive.error();
    for (std::size_t i = 0; i < archive->entry_count(); ++i) {
        EXPECT_EQ(archive->entry(i).method, 8) << archive->entry(i).name;
    }
    const fs::path game = dir / "Game Files";
    const auto extracted = extract_game_package(published / "gtasa.zip", game);
    ASSERT_TRUE(extracted) << extracted.error();

    const auto custom = folder_total_size(game / "CustomSAA2");
    ASSERT_TRUE(custom);
    EXPECT_EQ(*custom, 10469934U);
    const auto pack = folder_total_size(game / "modloader" / "SLV Mod");
    ASSERT_TRUE(pack);
    EXPECT_GT(*pack, 0U);
    const std::string figure_text = read_file(published / "modloader.txt");
    const auto figure = parse_modloader_size(figure_text);
    ASSERT_TRUE(figure) << figure_text;
    EXPECT_EQ(*figure, *pack);
    // Written as a maintainer would: a comment and a digit-grouped number.
    EXPECT_TRUE(figure_text.starts_with("#")) << figure_text;
    EXPECT_NE(figure_text.find(','), std::string::npos) << figure_text;

    const std::string library = read_file(game / "samp.dll");
    EXPECT_GE(library.size(), 2199552U);
    EXPECT_EQ(library.substr(0, 2), "MZ");
    EXPECT_EQ(read_file(published / "samp.dll"), library);
    EXPECT_EQ(fs::file_size(game / "data" / "pedstats.dat"), 3604U);
    // The client and the game are Windows programs too.
    EXPECT_EQ(read_file(game / "samp.exe").substr(0, 2), "MZ");
    EXPECT_EQ(read_file(game / "gta_sa.exe").substr(0, 2), "MZ");

    // The community's folder rules accept what was installed.
    ModLoaderSizeCache cache([&figure]() -> Result<std::uint64_t> { return figure; });
    const auto accepted = validate_game_folder(game, cache);
    EXPECT_TRUE(accepted) << accepted.error();
}

} // namespace
} // namespace slv::test
