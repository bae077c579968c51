// KeyScanner: the configuration reader as tables, the scan against keys made by ssh-keygen.
#include "ssh/KeyScanner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/SshTools.h"
#include "support/TempDir.h"

namespace vantorelle {
namespace {

using KeyScanner::ConfigBlock;
using Status = SSHKey::Status;
using test::KeySpec;

struct BlocksCase
{
    std::string name;
    std::string config;
    std::vector<ConfigBlock> blocks;
};

TEST(KeyScannerConfig, ParsesBlocksKeywordsValuesAndTildes)
{
    const std::string home = "/home/u";
    const std::vector<BlocksCase> cases{
        {"empty", "", {{}}},
        {"global only", "IdentityFile ~/.ssh/a\nIdentityAgent /run/other", {{{"/home/u/.ssh/a"}, "/run/other"}}},
        {"host and match open blocks",
         "IdentityFile /g\nHost x\n  IdentityFile /x\nMatch host y\n  IdentityFile /y\n",
         {{{"/g"}, {}}, {{"/x"}, {}}, {{"/y"}, {}}}},
        {"= and quotes and case",
         "identityfile=/a\nIDENTITYFILE = \"/b c\"\nIdentityFile \"~/q\"\nIdentityFile\t=\t/d\n",
         {{{"/a", "/b c", "/home/u/q", "/d"}, {}}}},
        {"tilde forms",
         "IdentityFile ~\nIdentityFile ~/\nIdentityFile ~user/k\nIdentityFile %d/.ssh/k\nIdentityFile rel",
         {{{"/home/u", "/home/u/", "~user/k", "%d/.ssh/k", "rel"}, {}}}},
        {"first IdentityAgent per block wins",
         "IdentityAgent /first\nIdentityAgent /second\nHost h\nIdentityAgent none\nIdentityAgent /later",
         {{{}, "/first"}, {{}, "none"}}},
        {"agent value stays unexpanded", "IdentityAgent ~/agent.sock", {{{}, "~/agent.sock"}}},
        {"comments blanks and bare keywords",
         "# IdentityFile /commented\n   \n\tHost\nIdentityFile /kept # not a comment\n",
         {{{"/kept # not a comment"}, {}}}},
        {"every kind of line break",
         "IdentityFile /a\rIdentityFile /b\r\nIdentityFile /c\vIdentityFile /d\fIdentityFile /e"
         "\xC2\x85IdentityFile /f\xE2\x80\xA8IdentityFile /g\xE2\x80\xA9IdentityFile /h",
         {{{"/a", "/b", "/c", "/d", "/e", "/f", "/g", "/h"}, {}}}},
        {"unicode spaces are trimmed", "\xC2\xA0\xE3\x80\x80IdentityFile /u\xE2\x80\x83", {{{"/u"}, {}}}},
        {"a lone quote is kept", "IdentityFile \"", {{{"\""}, {}}}},
        {"other keywords ignored", "Include other\nUser me\nIdentitiesOnly yes", {{}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KeyScanner::parseBlocks(c.config, home), c.blocks) << c.name;
    }
}

TEST(KeyScannerConfig, IdentityFilesAreInOrderWithLaterDuplicatesRemoved)
{
    const std::string config = "IdentityFile ~/.ssh/a\nHost x\nIdentityFile /b\nIdentityFile /home/u/.ssh/a\n"
                               "Host y\nIdentityFile /b\nIdentityFile ~/.ssh/c\n";
    EXPECT_EQ(KeyScanner::identityFiles(config, "/home/u"),
              (std::vector<std::string>{"/home/u/.ssh/a", "/b", "/home/u/.ssh/c"}));
}

TEST(KeyScannerConfig, OnlyAnotherAgentPointsElsewhere)
{
    const std::vector<std::pair<std::optional<std::string>, bool>> cases{
        {std::nullopt, false},
        {"", false},
        {"none", false},
        {"NONE", false},
        {"NoNe", false},
        {"SSH_AUTH_SOCK", false},
        {"$SSH_AUTH_SOCK", false},
        {"ssh_auth_sock", true},
        {"$ssh_auth_sock", true},
        {"/run/user/1/other.sock", true},
        {"~/.1password/agent.sock", true},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(KeyScanner::pointsToOtherAgent(value), expected) << value.value_or("<absent>");
    }
}

TEST(KeyScannerListing, ParsesFingerprintCommentAndType)
{
    using KeyScanner::Listing;
    const std::vector<std::pair<std::string, std::optional<Listing>>> cases{
        {"256 SHA256:abc me@host (ED25519)\n", Listing{"SHA256:abc", "me@host", "(ED25519)"}},
        {"256 SHA256:abc no comment (ED25519)", Listing{"SHA256:abc", "", "(ED25519)"}},
        {"3072 SHA256:abc  my   work key (RSA)", Listing{"SHA256:abc", "my work key", "(RSA)"}},
        {"256 SHA256:abc (ED25519-SK)", Listing{"SHA256:abc", "", "(ED25519-SK)"}},
        {"256 SHA256:abc no comment here (ECDSA)", Listing{"SHA256:abc", "no comment here", "(ECDSA)"}},
        {"256 MD5:ab:cd me (RSA)", std::nullopt},
        {"256 SHA256:abc me RSA", std::nullopt},
        {"SHA256:abc (RSA)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [output, expected] : cases) {
        EXPECT_EQ(KeyScanner::parseListing(output), expected) << output;
    }
}

TEST(KeyScannerHeader, OnlyReadableRegularFilesStartingWithTheArmourPass)
{
    TempDir dir("vt-scan");
    test::writeFile(dir.path() / "key", "-----BEGIN OPENSSH PRIVATE KEY-----\nxyz\n");
    test::writeFile(dir.path() / "exact", "-----BEGIN ");
    test::writeFile(dir.path() / "nospace", "-----BEGIN\n");
    test::writeFile(dir.path() / "short", "-----");
    test::writeFile(dir.path() / "late", "\n-----BEGIN OPENSSH PRIVATE KEY-----\n");
    test::writeFile(dir.path() / "binary", std::string("\xFF\xFE-----BEGIN ", 13));
    std::filesystem::create_directory(dir.path() / "adir");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir.path() / "key", dir.path() / "link");

    EXPECT_TRUE(KeyScanner::looksLikePrivateKey(dir.path() / "key"));
    EXPECT_TRUE(KeyScanner::looksLikePrivateKey(dir.path() / "exact"));
    EXPECT_TRUE(KeyScanner::looksLikePrivateKey(dir.path() / "link"));
    for (const char* name : {"nospace", "short", "late", "binary", "adir", "fifo", "missing"}) {
        // The FIFO has no writer: a blocking open would hang here.
        EXPECT_FALSE(KeyScanner::looksLikePrivateKey(dir.path() / name)) << name;
    }
}

class KeyScannerScan : public ::testing::Test
{
protected:
    TempDir home{"vt-scan"};
    std::filesystem::path ssh = home.path() / ".ssh";

    void SetUp() override { std::filesystem::create_directory(ssh); }

    std::vector<SSHKey> scan(const std::string& config = "") { return KeyScanner::scan(ssh, config, home.path()); }

    static std::map<std::string, Status> statuses(const std::vector<SSHKey>& keys)
    {
        std::map<std::string, Status> result;
        for (const auto& key : keys) {
            result[key.displayName()] = key.status;
        }
        return result;
    }

    // A security-key entry: a private file that passes the header test and a real sk .pub line.
    std::filesystem::path makeSecurityKey(const std::string& name)
    {
        test::writeFile(ssh / name,
                        "-----BEGIN OPENSSH PRIVATE KEY-----\nnot really\n-----END OPENSSH PRIVATE KEY-----\n");
        test::writeFile(ssh / (name + ".pub"), test::securityKeyLine("token@desk"));
        return ssh / name;
    }
};

TEST_F(KeyScannerScan, ClassifiesEveryKindOfKeyFile)
{
    const auto withPub = test::makeKey(ssh / "id_ed25519", {.passphrase = "pw123", .comment = "my laptop key"});
    test::makeKey(ssh / "id_plain", {});
    test::makeKey(ssh / "id_rsa_pem", {.type = "rsa", .passphrase = "pw123", .pem = true});
    test::makeKey(ssh / "id_rsa_pem_plain_nopub", {.type = "rsa", .pem = true, .keepPublic = false});
    test::makeKey(ssh / "id_ecdsa_nopub", {.type = "ecdsa", .passphrase = "pw123", .keepPublic = false});
    // Encrypted PEM without .pub: ssh-keygen cannot list it without the passphrase, so it drops out.
    test::makeKey(ssh / "id_ecdsa_pem_nopub",
                  {.type = "ecdsa", .passphrase = "pw123", .pem = true, .keepPublic = false});
    makeSecurityKey("id_sk");
    test::writeFile(ssh / "cert.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    test::writeFile(ssh / "config", "Host x\n");
    test::writeFile(ssh / "known_hosts", "");

    const auto keys = scan();
    EXPECT_EQ(statuses(keys),
              (std::map<std::string, Status>{{"id_ecdsa_nopub", Status::usable},
                                             {"id_ed25519", Status::usable},
                                             {"id_plain", Status::noPassphrase},
                                             {"id_rsa_pem", Status::usable},
                                             {"id_rsa_pem_plain_nopub", Status::noPassphrase},
                                             {"id_sk", Status::hardwareToken}}));
    // Directory entries in name order.
    EXPECT_EQ(keys[0].displayName() + keys[5].displayName(), "id_ecdsa_nopubid_sk");

    const auto& ed = keys[1];
    EXPECT_EQ(ed.path, withPub);
    EXPECT_EQ(ed.publicKeyPath, withPub.string() + ".pub");
    EXPECT_EQ(ed.fingerprint, test::fingerprintOf(withPub.string() + ".pub"));
    EXPECT_TRUE(ed.fingerprint.starts_with("SHA256:"));
    EXPECT_EQ(ed.comment, "my laptop key");
    // No .pub file: the public key path is still path + ".pub".
    EXPECT_EQ(keys[0].publicKeyPath, (ssh / "id_ecdsa_nopub.pub"));
    EXPECT_EQ(keys[5].comment, "token@desk");
}

TEST_F(KeyScannerScan, FingerprintAndCommentComeFromThePublicFile)
{
    const auto key = test::makeKey(ssh / "id", {.passphrase = "pw123", .comment = "inside the key"});
    // A .pub of another key beside it wins: the private key is not listed when a .pub exists.
    const auto other = test::makeKey(home.path() / "other", {.comment = "from the pub file"});
    std::filesystem::copy_file(other.string() + ".pub", key.string() + ".pub",
                               std::filesystem::copy_options::overwrite_existing);
    const auto keys = scan();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].fingerprint, test::fingerprintOf(other));
    EXPECT_EQ(keys[0].comment, "from the pub file");
}

TEST_F(KeyScannerScan, ConfigurationAddsKeysAndDuplicatesCollapse)
{
    test::makeKey(ssh / "id_ed25519", {.passphrase = "pw123"});
    const auto elsewhere = home.path() / "keys";
    std::filesystem::create_directory(elsewhere);
    test::makeKey(elsewhere / "work", {.passphrase = "pw123"});
    const std::string config = "IdentityFile ~/.ssh/id_ed25519\n"
                               "IdentityFile ~/.ssh/../.ssh/./id_ed25519\n"
                               "IdentityFile ~/keys/work\n"
                               "IdentityFile ~/keys/work.pub\n"
                               "IdentityFile ~/keys/missing\n";
    const auto keys = scan(config);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].path, ssh / "id_ed25519");
    EXPECT_EQ(keys[1].path, elsewhere / "work");
}

TEST_F(KeyScannerScan, MissingDirectoryStillYieldsConfiguredKeys)
{
    const auto key = test::makeKey(home.path() / "k", {.passphrase = "pw123"});
    EXPECT_TRUE(scan().empty());
    const auto keys = KeyScanner::scan(home.path() / "no-such-dir", "IdentityFile ~/k\n", home.path());
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].path, key);
}

TEST_F(KeyScannerScan, GlobalAgentElsewhereMarksEveryKeyButSecurityKeys)
{
    test::makeKey(ssh / "a", {.passphrase = "pw123"});
    test::makeKey(ssh / "b", {});
    makeSecurityKey("sk");
    EXPECT_EQ(statuses(scan("IdentityAgent ~/.1password/agent.sock\n")),
              (std::map<std::string, Status>{
                  {"a", Status::otherAgent}, {"b", Status::otherAgent}, {"sk", Status::hardwareToken}}));
    for (const std::string agent : {"none", "None", "SSH_AUTH_SOCK", "$SSH_AUTH_SOCK"}) {
        EXPECT_EQ(statuses(scan("IdentityAgent " + agent + "\n")),
                  (std::map<std::string, Status>{
                      {"a", Status::usable}, {"b", Status::noPassphrase}, {"sk", Status::hardwareToken}}))
            << agent;
    }
}

TEST_F(KeyScannerScan, BlockAgentMarksOnlyThatBlocksFilesWhereverTheyAreFound)
{
    test::makeKey(ssh / "work", {.passphrase = "pw123"});
    test::makeKey(ssh / "personal", {.passphrase = "pw123"});
    test::makeKey(ssh / "third", {.passphrase = "pw123"});
    const std::string config = "Host work\n"
                               "  IdentityFile ~/.ssh/./work\n"
                               "  IdentityAgent /run/other.sock\n"
                               "  IdentityAgent none\n"
                               "Host third\n"
                               "  IdentityAgent none\n"
                               "  IdentityAgent /run/other.sock\n"
                               "  IdentityFile ~/.ssh/third\n"
                               "Host personal\n"
                               "  IdentityFile ~/.ssh/personal\n";
    EXPECT_EQ(statuses(scan(config)),
              (std::map<std::string, Status>{
                  {"personal", Status::usable}, {"third", Status::usable}, {"work", Status::otherAgent}}));
}

} // namespace
} // namespace vantorelle
