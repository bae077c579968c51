// The ssh area's pure pieces: the key record's JSON form, the configuration and listing parsers,
// lifetimes and new passphrases, and the scan cache with a counting scan.
#include <cmath>
#include <gtest/gtest.h>

#include "ssh/AgentClient.h"
#include "ssh/KeyPassphrase.h"
#include "ssh/KeyScanCache.h"
#include "ssh/KeyScanner.h"
#include "support/TempDir.h"
#include "support/TestFiles.h"
#include "support/WaitFor.h"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;

const auto sec = [](std::string_view text) { return SecretString(text); };

TEST(SSHKey, JsonFormKeepsTheFieldOrderRoundTripsAndRefusesDamage)
{
    const SSHKey key{"/h/.ssh/k", "/h/.ssh/k.pub", "SHA256:abc", "a@b", SSHKey::Status::otherAgent};
    const std::string json = R"({"path":"/h/.ssh/k","publicKeyPath":"/h/.ssh/k.pub",)"
                             R"("fingerprint":"SHA256:abc","comment":"a@b","status":"otherAgent"})";
    EXPECT_EQ(encodeSSHKey(key), json);
    EXPECT_EQ(decodeSSHKey(json), key);
    for (const char* bad :
         {"", "[]", "null", "{", R"({"path":"/k"})",
          R"({"path":"/k","publicKeyPath":"/k.pub","fingerprint":"f","comment":"c","status":"lost"})",
          R"({"path":1,"publicKeyPath":"/k.pub","fingerprint":"f","comment":"c","status":"usable"})"}) {
        EXPECT_FALSE(decodeSSHKey(bad)) << bad;
    }
    // A comment read from a key file may not be UTF-8: it is replaced, not thrown.
    EXPECT_EQ(decodeSSHKey(encodeSSHKey({"/k", "/k.pub", "SHA256:x", "caf\xE9", SSHKey::Status::usable}))->comment,
              "caf\xEF\xBF\xBD");
}

TEST(KeyScannerConfig, ParsesBlocksKeywordsValuesAndTildesListsIdentityFilesOnceAndReadsKeygenListings)
{
    using Blocks = std::vector<KeyScanner::ConfigBlock>;
    // clang-format off
    const std::vector<std::pair<std::string, Blocks>> cases{
        {"", {{}}}, {"Include other\nUser me\nIdentitiesOnly yes", {{}}}, {"IdentityFile \"", {{{"\""}, {}}}},
        {"IdentityFile ~/.ssh/a\nIdentityAgent /run/other", {{{"/h/.ssh/a"}, "/run/other"}}},
        {"IdentityFile /g\nHost x\n IdentityFile /x\nMatch y\nIdentityFile /y", {{{"/g"}, {}}, {{"/x"}, {}}, {{"/y"}, {}}}},
        {"identityfile=/a\nIDENTITYFILE = \"/b c\"\nIdentityFile \"~/q\"\nIdentityFile\t=\t/d",
         {{{"/a", "/b c", "/h/q", "/d"}, {}}}},
        {"IdentityFile ~\nIdentityFile ~/\nIdentityFile ~u/k\nIdentityFile %d/k\nIdentityFile k",
         {{{"/h", "/h/", "~u/k", "%d/k", "k"}, {}}}},
        // A block's first IdentityAgent counts, as written.
        {"IdentityAgent ~/a\nIdentityAgent /b\nHost h\nIdentityAgent none\nIdentityAgent /c", {{{}, "~/a"}, {{}, "none"}}},
        {"# IdentityFile /commented\n   \n\tHost\nIdentityFile /kept # not a comment\n", {{{"/kept # not a comment"}, {}}}},
        // Every line break, and Unicode spaces trimmed.
        {"IdentityFile /a\rIdentityFile /b\r\nIdentityFile /c\vIdentityFile /d\fIdentityFile /e\xC2\x85IdentityFile /f"
         "\xE2\x80\xA8IdentityFile /g\xE2\x80\xA9\xC2\xA0\xE3\x80\x80IdentityFile /h\xE2\x80\x83",
         {{{"/a", "/b", "/c", "/d", "/e", "/f", "/g", "/h"}, {}}}}};
    // clang-format on
    for (const auto& [config, blocks] : cases) {
        EXPECT_EQ(KeyScanner::parseBlocks(config, "/h"), blocks) << config;
    }
    EXPECT_EQ(KeyScanner::identityFiles(
                  "IdentityFile ~/a\nHost x\nIdentityFile /b\nIdentityFile /h/a\nIdentityFile /b\n", "/h"),
              (std::vector<std::string>{"/h/a", "/b"}));
    // clang-format off
    for (const auto& [value, other] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {std::nullopt, false}, {"", false}, {"none", false}, {"NoNe", false}, {"SSH_AUTH_SOCK", false},
             {"$SSH_AUTH_SOCK", false}, {"ssh_auth_sock", true}, {"$ssh_auth_sock", true}, {"/run/other.sock", true}}) {
        // clang-format on
        EXPECT_EQ(KeyScanner::pointsToOtherAgent(value), other) << value.value_or("<absent>");
    }
    // ssh-keygen -l lines give fingerprint, comment and type; the real keys cover the usual shapes.
    using KeyScanner::Listing;
    // clang-format off
    const std::pair<std::string, std::optional<Listing>> listings[] = {
        {"256 SHA256:abc no comment (ED25519)", Listing{"SHA256:abc", "", "(ED25519)"}},
        {"3072 SHA256:abc  my   work key (RSA)", Listing{"SHA256:abc", "my work key", "(RSA)"}},
        {"256 MD5:ab:cd me (RSA)", {}}, {"256 SHA256:abc me RSA", {}}, {"SHA256:abc (RSA)", {}}};
    // clang-format on
    for (const auto& [output, expected] : listings) {
        EXPECT_EQ(KeyScanner::parseListing(output), expected) << output;
    }
}

TEST(AgentClient, InputsAreCheckedBeforeAnythingRunsAndSshAddGetsOnlyTheMinimalEnvironment)
{
    for (const auto& [lifetime, text] : std::vector<std::pair<double, std::string>>{
             {0.5, "0.5"}, {0, "0"}, {-10, "-10"}, {INFINITY, "inf"}, {NAN, "nan"}}) {
        const auto added = AgentClient("/nonexistent/agent.sock").add("/nonexistent/key", sec("pw"), lifetime);
        EXPECT_EQ(added ? "added" : added.error().description(), "invalid key lifetime: " + text);
    }
    // Valid ones are passed as whole seconds.
    for (const auto& [lifetime, text] : std::vector<std::pair<double, std::string>>{
             {1, "1"}, {1.9, "1"}, {10800.9, "10800"}, {2147483647.5, "2147483647"}, {1e12, "2147483647"}}) {
        EXPECT_EQ(AgentClient::lifetimeArgument(lifetime), text);
    }
    using enum KeyPassphraseError::Kind;
    EXPECT_EQ(KeyPassphrase::add(sec(""), sec(""), "/nonexistent/k").error().kind, empty);
    EXPECT_EQ(KeyPassphrase::add(sec(""), sec("x"), "/nonexistent/k").error().kind, empty);
    EXPECT_EQ(KeyPassphrase::add(sec("Secret"), sec("secret"), "/nonexistent/k").error().kind, mismatch);
    Environment app;
    app.set("HOME", "/home/someone");
    app.set("SSH_ASKPASS", "/usr/bin/askpass");
    EXPECT_EQ(AgentClient("/run/agent.sock", app).childEnvironment().entries(),
              (std::vector<std::string>{"HOME=/home/someone", "LANG=C", "PATH=/usr/bin:/bin",
                                        "SSH_ASKPASS_REQUIRE=never", "SSH_AUTH_SOCK=/run/agent.sock"}));
    EXPECT_FALSE(AgentClient("/run/agent.sock", Environment{}).childEnvironment().get("HOME"));
}

TEST(KeyScanCache, ScansOnceWhileNothingItReadChangesAndAgainAfterAnyChange)
{
    TempDir dir;
    const fs::path ssh = dir.path() / ".ssh", outside = dir.path() / "elsewhere/work_key";
    int scans = 0;
    std::string config;
    KeyScanCache cache([&](const fs::path& at, std::string_view text, const std::string&) {
        config = text;
        return std::vector<SSHKey>{SSHKey{.path = at / std::to_string(++scans)}};
    });
    const auto scanned = [&] { return cache.keys(ssh, dir.path()).at(0).path.filename().string(); };
    test::writeFile(ssh / "id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    test::writeFile(ssh / "id_ed25519.pub", "ssh-ed25519 AAAA one\n");
    test::writeFile(ssh / "config", "Host x\n");
    EXPECT_EQ(scanned() + scanned() + scanned(), "111");
    EXPECT_EQ(config, "Host x\n");
    // clang-format off
    const std::vector<std::pair<const char*, std::function<void()>>> changes{
        {"a .pub rewritten, same size", [&] { test::writeFile(ssh / "id_ed25519.pub", "ssh-ed25519 AAAA two\n"); }},
        {"a key file's mode changed", [&] { fs::permissions(ssh / "id_ed25519", fs::perms(0400)); }},
        {"a new file in the directory", [&] { test::writeFile(ssh / "id_rsa", "x"); }},
        {"a file removed", [&] { fs::remove(ssh / "id_rsa"); }},
        {"the config rewritten", [&] { test::writeFile(ssh / "config", "IdentityFile ~/elsewhere/work_key\n"); }},
        {"a key named by the config appears", [&] { test::writeFile(outside, "x"); }},
        {"its .pub appears", [&] { test::writeFile(outside.string() + ".pub", "x"); }},
        {"the config removed", [&] { fs::remove(ssh / "config"); }},
        {"the directory removed", [&] { fs::remove_all(ssh); }}};
    // clang-format on
    // Timestamps are in nanoseconds, but the file system clock is coarse: each change waits until it moves on.
    const auto clock = [&] {
        test::writeFile(dir.path() / "clock", "");
        return fs::last_write_time(dir.path() / "clock");
    };
    for (int expected = 2; const auto& [what, change] : changes) {
        ASSERT_TRUE(test::waitFor([&, before = clock()] { return clock() != before; }));
        change();
        EXPECT_EQ(scanned() + scanned(), std::to_string(expected) + std::to_string(expected)) << what;
        ++expected;
    }
    EXPECT_EQ(config, "");
}

} // namespace
} // namespace vantorelle
