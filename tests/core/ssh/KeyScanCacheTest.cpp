// KeyScanCache: one scan while nothing it read changes, a rescan after any change.
#include "ssh/KeyScanCache.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "support/TempDir.h"
#include "support/TestFiles.h"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

class KeyScanCacheTest : public ::testing::Test
{
protected:
    KeyScanCacheTest()
        : m_cache([this](const fs::path& dir, std::string_view config, const std::string& home) {
            ++m_scans;
            m_lastConfig = std::string(config);
            EXPECT_EQ(m_home.string(), home);
            EXPECT_EQ(sshDir(), dir);
            SSHKey key;
            key.path = (dir / ("key" + std::to_string(m_scans))).string();
            return std::vector<SSHKey>{key};
        })
    {
        writeFile(sshDir() / "id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
        writeFile(sshDir() / "id_ed25519.pub", "ssh-ed25519 AAAA one\n");
    }

    fs::path sshDir() const { return m_home / ".ssh"; }
    std::vector<SSHKey> keys() { return m_cache.keys(sshDir(), m_home.string()); }

    TempDir m_dir;
    fs::path m_home = m_dir.path();
    int m_scans = 0;
    std::string m_lastConfig;
    KeyScanCache m_cache;
};

TEST_F(KeyScanCacheTest, ReusesTheScanWhileNothingChanged)
{
    const auto first = keys();
    ASSERT_EQ(1u, first.size());
    EXPECT_EQ(first, keys());
    EXPECT_EQ(first, keys());
    EXPECT_EQ(1, m_scans);
}

TEST_F(KeyScanCacheTest, EveryKindOfChangeRescans)
{
    const fs::path outside = m_home / "elsewhere/work_key";
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"a .pub rewritten in place with the same size",
         [&] { writeFile(sshDir() / "id_ed25519.pub", "ssh-ed25519 AAAA two\n"); }},
        {"a key file's mode changed", [&] { ::chmod((sshDir() / "id_ed25519").c_str(), 0400); }},
        {"a new key in the directory", [&] { writeFile(sshDir() / "id_rsa", "-----BEGIN RSA PRIVATE KEY-----\n"); }},
        {"a file removed", [&] { fs::remove(sshDir() / "id_rsa"); }},
        {"the config written", [&] { writeFile(sshDir() / "config", "IdentityFile ~/elsewhere/work_key\n"); }},
        {"a key named by the config appears", [&] { writeFile(outside, "-----BEGIN OPENSSH PRIVATE KEY-----\n"); }},
        {"its .pub appears", [&] { writeFile(outside.string() + ".pub", "ssh-ed25519 AAAA w\n"); }},
        {"the config removed", [&] { fs::remove(sshDir() / "config"); }},
    };
    keys();
    int expected = 1;
    for (const auto& [what, change] : changes) {
        // Timestamps are in nanoseconds, but a coarse file system clock could still repeat one.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        change();
        keys();
        ++expected;
        EXPECT_EQ(expected, m_scans) << what;
        keys();
        EXPECT_EQ(expected, m_scans) << what << ": a second call without change must not rescan";
    }
}

TEST_F(KeyScanCacheTest, PassesTheConfigTextAndCopesWithAMissingDirectory)
{
    writeFile(sshDir() / "config", "Host x\n  IdentityFile ~/k\n");
    keys();
    EXPECT_EQ("Host x\n  IdentityFile ~/k\n", m_lastConfig);
    fs::remove_all(sshDir());
    keys();
    EXPECT_EQ(2, m_scans);
    EXPECT_EQ("", m_lastConfig);
    keys();
    EXPECT_EQ(2, m_scans);
}

TEST(KeyScanCacheReal, MatchesAPlainScan)
{
    TempDir dir;
    const auto ssh = dir.path() / ".ssh";
    fs::create_directories(ssh);
    ASSERT_EQ(0,
              std::system(("/usr/bin/ssh-keygen -q -t ed25519 -N pw -C cached -f " + (ssh / "id").string()
                           + " </dev/null >/dev/null 2>&1")
                              .c_str()));
    KeyScanCache cache;
    const auto cached = cache.keys(ssh, dir.path().string());
    ASSERT_EQ(1u, cached.size());
    EXPECT_EQ("cached", cached[0].comment);
    EXPECT_EQ(SSHKey::Status::usable, cached[0].status);
    EXPECT_EQ(cached, cache.keys(ssh, dir.path().string()));
}

} // namespace
} // namespace vantorelle
