// The ssh area against the real OpenSSH tools: PTYRunner on real pseudo-terminals, AgentClient
// against a private ssh-agent, PassphraseVerifier and KeyPassphrase through ssh-keygen, KeyScanner
// over a home with every kind of key file, and listing over the agent protocol giving the same
// result or failure as the real ssh-add for every damaged answer a fake agent serves to both.
// Keys that nothing changes are made once. The pure pieces (configuration and listing parsers,
// lifetimes, new passphrases) sit with their real-tool walks; the scan cache runs a counting scan.
#include "support/SshTools.h"

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "ipc/SocketIO.h"
#include "ssh/AgentClient.h"
#include "ssh/AgentProtocol.h"
#include "ssh/KeyPassphrase.h"
#include "ssh/KeyScanCache.h"
#include "ssh/KeyScanner.h"
#include "ssh/PTYRunner.h"
#include "ssh/PassphraseVerifier.h"
#include "ssh/ToolText.h"
#include "support/TempDir.h"
#include "sys/Sha256.h"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using enum SSHKey::Status;
using test::fingerprintOf;

const auto sec = [](std::string_view text) { return SecretString(text); };

// The home: its .ssh holds keys of every kind, which the agent and the verifier only read, and
// files that only look like keys.
const fs::path& home()
{
    static const TempDir dir("vt-keys");
    [[maybe_unused]] static const bool made = [] {
        const auto ssh = dir.path() / ".ssh";
        fs::create_directories(ssh / "adir");
        test::makeKey(ssh / "id_ed25519", {.passphrase = "right one"});
        test::makeKey(ssh / "id_rsa", {.type = "rsa", .passphrase = "pw123", .pem = true});
        test::makeKey(ssh / "id_rsa_plain", {.type = "rsa", .pem = true, .keepPublic = false});
        test::makeKey(ssh / "id_ecdsa", {.type = "ecdsa", .passphrase = "pw123", .keepPublic = false});
        // Encrypted PEM without .pub: ssh-keygen cannot list it without the passphrase, so it drops out.
        test::makeKey(ssh / "id_ecdsa_pem", {.type = "ecdsa", .passphrase = "pw123", .pem = true, .keepPublic = false});
        test::makeKey(ssh / "plain", {.keepPublic = false});
        test::makeKey(ssh / "-D");
        // ssh-add loads "<key>-cert.pub" beside the key as a second identity.
        test::makeKey(ssh / "ca");
        test::makeKey(ssh / "certified", {.passphrase = "pw123"});
        test::runTool("/usr/bin/ssh-keygen", {"-q", "-s", ssh / "ca", "-I", "me", ssh / "certified.pub"});
        // A .pub of another key beside it wins: the private key is not listed when a .pub exists.
        test::makeKey(ssh / "id_foreign", {.passphrase = "pw123", .comment = "inside the key"});
        test::makeKey(dir.path() / "work", {.passphrase = "pw123", .comment = "from the pub file"});
        fs::copy_file(dir.path() / "work.pub", ssh / "id_foreign.pub", fs::copy_options::overwrite_existing);
        // A security key: a private file that passes the header test and a real sk .pub line.
        test::writeFile(ssh / "id_sk", "-----BEGIN OPENSSH PRIVATE KEY-----\nnot really\n");
        test::writeFile(ssh / "id_sk.pub", test::securityKeyLine("token@desk"));
        // clang-format off
        for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
                 {"cert.pem", "-----BEGIN CERTIFICATE-----\n"}, {"exact", "-----BEGIN "}, {"nospace", "-----BEGIN\n"},
                 {"short", "-----"}, {"late", "\n-----BEGIN "}, {"binary", "\xFF\xFE-----BEGIN "}}) {
            // clang-format on
            test::writeFile(ssh / name, text);
        }
        fs::create_symlink(ssh / "plain", ssh / "link");
        return ::mkfifo((ssh / "fifo").c_str(), 0600) == 0; // no writer: a blocking open would hang the scan
    }();
    return dir.path();
}
const auto key = [](const std::string& name) { return home() / ".ssh" / name; };

// "<status> <output>" of a finished run (carriage returns dropped), or the error.
const auto outcome = [](const std::expected<PTYRunner::Result, PTYRunnerError>& run) {
    std::string text = run ? std::to_string(run->status) + " " + run->output : run.error().description();
    return std::erase(text, '\r'), text;
};
const PTYRunner::Answer never = [](std::string_view) { return std::nullopt; };
auto runShell(const std::string& script, const PTYRunner::Answer& answer = never, double timeout = 20)
{
    return PTYRunner::run("/bin/sh", {"-c", script}, test::minimalEnvironment(), answer, timeout);
}

// The record's coded form (the keys and their order are what stored data relies on).
TEST(SSHKey, JsonFormKeepsTheFieldOrderRoundTripsAndRefusesDamage)
{
    const SSHKey record{"/h/.ssh/k", "/h/.ssh/k.pub", "SHA256:abc", "a@b", otherAgent};
    const std::string json = R"({"path":"/h/.ssh/k","publicKeyPath":"/h/.ssh/k.pub",)"
                             R"("fingerprint":"SHA256:abc","comment":"a@b","status":"otherAgent"})";
    EXPECT_EQ(encodeSSHKey(record), json);
    EXPECT_EQ(decodeSSHKey(json), record);
    for (const char* bad :
         {"[]", "{", R"({"path":"/k","publicKeyPath":"/k.pub","fingerprint":"f","comment":"c","status":"lost"})",
          R"({"path":1,"publicKeyPath":"/k.pub","fingerprint":"f","comment":"c","status":"usable"})"}) {
        EXPECT_FALSE(decodeSSHKey(bad)) << bad;
    }
    // A comment read from a key file may not be UTF-8: it is replaced, not thrown.
    EXPECT_EQ(decodeSSHKey(encodeSSHKey({"/k", "/k.pub", "SHA256:x", "caf\xE9", usable}))->comment, "caf\xEF\xBF\xBD");
}

// Typed byte for byte once, then an empty line, never echoed; its own session, exactly the given
// environment, no leaked descriptor, and a deadline that holds.
TEST(PTYRunner, TypesThePassphraseAndRunsInASessionOfItsOwnWithExactlyTheGivenEnvironmentUntilTheDeadline)
{
    // Line editing, signal and flow-control characters must arrive as typed: a passphrase holding
    // ^U would otherwise put an empty passphrase on a key. The prompt may come in pieces, in any case.
    const std::string answer{'a', '\x7f', 'b', '\x15', 'c', '\x17', 'd', '\x16', 'e', '\x12', 'f', '\x03',
                             'g', '\x1c', 'h', '\x1a', 'i', '\x04', 'j', '\x13', 'k', '\x0f', 'l'};
    EXPECT_EQ(
        outcome(runShell("printf 'Enter Pass'; sleep 0.2; printf 'Phrase: '; IFS= read -r got < /dev/tty;"
                         "printf 'Bad passphrase, try again: '; read second < /dev/tty;"
                         "printf '%s' \"$got\" | od -An -v -tx1 | tr -d ' \\n'; echo \" second=${#second}\"",
                         PTYRunner::passphraseResponder(SecretString(answer)))),
        "0 Enter PassPhrase: Bad passphrase, try again: 617f62156317641665126603671c681a69046a136b0f6c second=0\n");
    const int leaky = ::open("/dev/null", O_RDONLY); // as another thread might, without close-on-exec
    const int before = test::openDescriptorCount(); // and none left open on any path below
    EXPECT_EQ(outcome(runShell("echo out; echo err >&2; exit 2")), "2 out\nerr\n");
    EXPECT_EQ(outcome(runShell("kill -TERM $$")), "143 ");
    EXPECT_EQ(PTYRunner::run("/nonexistent/tool", {}, {}, never, 5).error(), PTYRunnerError::spawnFailed(ENOENT));
    EXPECT_EQ(outcome(runShell("s=$(ps -o sid= -p $$); t=$(ps -o tty= -p $$); [ $s = $$ ] && echo ${t%%/*}")),
              "0 pts\n");
    // "Name:" is no passphrase prompt, so nothing is typed and the read waits forever.
    EXPECT_EQ(outcome(runShell("printf 'Name: '; read name; echo never", never, 3)), "timed out: Name: ");
    for (const double timeout : {0.0, -5.0, std::nan("")}) {
        EXPECT_EQ(outcome(runShell("sleep 60", never, timeout)), "timed out: ");
    }
    Environment env;
    env.set("ONLY_THIS", "1");
    env.set("SSH_ASKPASS", "/usr/bin/evil-askpass");
    env.set("SSH_ASKPASS_REQUIRE", "force");
    // Nothing of this process's own environment (PATH at least) may get through.
    EXPECT_EQ(outcome(PTYRunner::run("/usr/bin/env", {}, env, never, 20)),
              "0 ONLY_THIS=1\nSSH_ASKPASS_REQUIRE=never\n");
    // The three standard streams on the terminal, plus the directory ls is listing.
    EXPECT_EQ(outcome(PTYRunner::run("/bin/ls", {"-1", "/proc/self/fd"}, {}, never, 20)), "0 0\n1\n2\n3\n");
    EXPECT_EQ(test::openDescriptorCount(), before);
    ::close(leaky);
    test::expectNoChildren();
}

// One private agent for the whole walk: bad lifetimes refused before ssh-add runs, adding by private
// file (even one named like an option), listing, removing, a wrong passphrase, certificates and
// short lifetimes; ssh-add gets only the minimal environment.
TEST(AgentClient, RefusesBadLifetimesAndAddsListsAndRemovesKeysByTheirPrivateFilesOnARealAgent)
{
    TempDir dir("vt-agent");
    test::TestAgent agent(dir.path() / "agent.sock");
    AgentClient client(agent.socket().string());
    const auto loaded = [&] { return client.loadedFingerprints().value_or(std::set<std::string>{"failed"}); };
    // A key without a passphrase would load at once if these reached ssh-add.
    for (const auto& [lifetime, text] : std::vector<std::pair<double, std::string>>{
             {0.5, "0.5"}, {0, "0"}, {-10, "-10"}, {INFINITY, "inf"}, {NAN, "nan"}}) {
        const auto added = client.add(key("plain"), SecretString(), lifetime);
        EXPECT_EQ(added ? "added" : added.error().description(), "invalid key lifetime: " + text);
    }
    const auto wrong = client.add(key("id_ed25519"), sec("wrong"), 60);
    ASSERT_FALSE(wrong); // ssh-add's own failure, not the deadline of the run
    EXPECT_EQ(wrong.error().description(), "ssh-add exited with status 1: " + wrong.error().output);
    EXPECT_EQ(wrong.error().output.find("wrong"), std::string::npos);
    ASSERT_TRUE(client.add(key("id_ed25519"), sec("right one"), 3600));
    ASSERT_TRUE(client.add(key("plain"), sec("ignored"), 60)); // no passphrase: no prompt
    ASSERT_TRUE(client.add(key("id_ecdsa"), sec("pw123"), 60));
    // ssh-add loads "certified-cert.pub" too, under the key's fingerprint.
    ASSERT_TRUE(client.add(key("certified"), sec("pw123"), 60));
    // "ssh-add -t 60 -D" would delete every identity and succeed; the key must be added instead.
    const auto cwd = fs::current_path();
    fs::current_path(key("."));
    const auto added = client.add("-D", SecretString(), 60);
    fs::current_path(cwd);
    ASSERT_TRUE(added) << added.error().description();
    EXPECT_EQ(loaded(),
              (std::set{fingerprintOf(key("id_ed25519")), fingerprintOf(key("plain")), fingerprintOf(key("id_ecdsa")),
                        fingerprintOf(key("certified")), fingerprintOf(key("-D"))}));
    for (const char* name : {"id_ed25519", "plain", "certified", "id_ecdsa", "-D"}) { // "plain" has no .pub
        EXPECT_TRUE(client.remove(key(name))) << name;
    }
    // Removing what is not there is ssh-add's failure, reported with its status and words.
    const auto again = client.remove(key("id_ed25519"));
    EXPECT_TRUE(!again && again.error().kind == AgentClientError::Kind::commandFailed && again.error().status != 0);
    ASSERT_TRUE(client.add(key("id_rsa"), sec("pw123"), 1.9)); // runs "-t 1"
    // A certificate left behind would still list under its key's fingerprint.
    EXPECT_TRUE(test::waitFor([&] { return loaded().empty(); }));
    // Valid lifetimes are passed as whole seconds.
    for (const auto& [lifetime, text] : std::vector<std::pair<double, std::string>>{
             {1.9, "1"}, {10800.9, "10800"}, {2147483647.5, "2147483647"}, {1e12, "2147483647"}}) {
        EXPECT_EQ(AgentClient::lifetimeArgument(lifetime), text);
    }
    Environment app;
    app.set("HOME", "/home/someone");
    app.set("SSH_ASKPASS", "/usr/bin/askpass");
    EXPECT_EQ(AgentClient("/run/agent.sock", app).childEnvironment().entries(),
              (std::vector<std::string>{"HOME=/home/someone", "LANG=C", "PATH=/usr/bin:/bin",
                                        "SSH_ASKPASS_REQUIRE=never", "SSH_AUTH_SOCK=/run/agent.sock"}));
}

TEST(PassphraseOps, VerifierAcceptsOnlyTheRightPassphraseAndAddPutsExactlyTheNewOneOnAKeyWithoutOne)
{
    EXPECT_TRUE(PassphraseVerifier::isValid(sec("pw123"), key("id_rsa"))
                && !PassphraseVerifier::isValid(sec("pw12"), key("id_rsa")));
    EXPECT_TRUE(PassphraseVerifier::isValid(sec("any"), key("plain"))
                && !PassphraseVerifier::isValid(sec("any"), key("missing")));
    using enum KeyPassphraseError::Kind;
    EXPECT_EQ(KeyPassphrase::add(sec(""), sec("x"), "/nonexistent/k").error().kind, empty);
    EXPECT_EQ(KeyPassphrase::add(sec("Secret"), sec("secret"), "/nonexistent/k").error().kind, mismatch);
    // A key that has a passphrase is left alone.
    EXPECT_EQ(KeyPassphrase::add(sec("new"), sec("new"), key("id_ed25519")).error().kind, failed);
    EXPECT_TRUE(PassphraseVerifier::isValid(sec("right one"), key("id_ed25519")));
    // Typed on a terminal with line editing, "abc^U" would reach ssh-keygen as an empty line twice,
    // and add would "succeed" leaving the key unprotected.
    const std::string passphrase = "pass\x15word\x7f!";
    TempDir dir("vt-pass");
    // ssh-keygen shows "Key has comment '...'" before it asks: prompt words in a comment are no prompt.
    for (const test::KeySpec& spec :
         {test::KeySpec{}, test::KeySpec{.type = "rsa", .pem = true}, test::KeySpec{.comment = "again"},
          test::KeySpec{.comment = "new passphrase"}, test::KeySpec{.comment = "passphrase again"}}) {
        const auto path = test::makeKey(dir.path() / (spec.type + spec.comment), spec);
        const auto opens = [&](const std::string& candidate) {
            return test::runTool("/usr/bin/ssh-keygen", {"-y", "-P", candidate, "-f", path}).status == 0;
        };
        ASSERT_TRUE(KeyPassphrase::add(SecretString(passphrase), SecretString(passphrase), path)) << path;
        EXPECT_TRUE(opens(passphrase) && !opens("") && !opens("word!")) << path;
        EXPECT_TRUE(PassphraseVerifier::isValid(SecretString(passphrase), path)) << path;
        EXPECT_EQ(KeyScanner::describeKey(path, false).value_or(SSHKey{}).status, usable) << path;
    }
}

using Listed = std::vector<std::pair<std::string, SSHKey::Status>>;
// clang-format off
const Listed kListed{{"-D", noPassphrase}, {"ca", noPassphrase}, {"certified", usable}, {"id_ecdsa", usable},
                     {"id_ed25519", usable}, {"id_foreign", usable}, {"id_rsa", usable}, {"id_rsa_plain", noPassphrase},
                     {"id_sk", hardwareToken}, {"link", noPassphrase}, {"plain", noPassphrase}};
// clang-format on
Listed scan(const std::string& config, const fs::path& directory = home() / ".ssh")
{
    Listed result;
    std::ranges::transform(KeyScanner::scan(directory, config, home()), std::back_inserter(result),
                           [](const SSHKey& found) { return std::pair(found.displayName(), found.status); });
    return result;
}

TEST(KeyScanner, ClassifiesEveryKindOfKeyFileInNameOrderAndParsesTheConfigurationAndKeygenListings)
{
    for (const std::string name :
         {"plain", "exact", "link", "nospace", "short", "late", "binary", "adir", "fifo", "missing"}) {
        EXPECT_EQ(KeyScanner::looksLikePrivateKey(key(name)), name == "plain" || name == "exact" || name == "link")
            << name;
    }
    const auto keys = KeyScanner::scan(key(""), "", home());
    ASSERT_EQ(scan(""), kListed);
    EXPECT_EQ(keys[5],
              (SSHKey{key("id_foreign"), key("id_foreign.pub"), fingerprintOf(home() / "work"), "from the pub file",
                      usable}));
    EXPECT_EQ(keys[3].publicKeyPath, key("id_ecdsa.pub")); // path + ".pub" though there is none
    EXPECT_EQ(keys[8].comment, "token@desk");
    EXPECT_EQ(KeyScanCache().keys(key(""), home()), keys); // the cache scans with the scanner by default
    // The configuration adds keys and sends some to other agents.
    Listed elsewhere = kListed;
    for (auto& [name, status] : elsewhere) {
        status = status == hardwareToken ? hardwareToken : otherAgent;
    }
    EXPECT_EQ(scan("IdentityAgent ~/.1password/agent.sock\n"), elsewhere);
    // A block's agent marks only that block's files, wherever they are found; its first one counts.
    Listed blocked = kListed;
    blocked.back().second = otherAgent;
    EXPECT_EQ(scan("Host work\n  IdentityFile ~/.ssh/./plain\n  IdentityAgent /run/other.sock\n  IdentityAgent none\n"
                   "Host third\n  IdentityAgent none\n  IdentityAgent /run/other.sock\n  IdentityFile ~/.ssh/id_rsa\n"),
              blocked);
    // Configured keys follow the directory's; duplicates, .pub files and missing files drop out.
    Listed added = kListed;
    added.emplace_back("work", usable);
    EXPECT_EQ(scan("IdentityFile ~/.ssh/plain\nIdentityFile ~/.ssh/../.ssh/./plain\nIdentityFile ~/work\n"
                   "IdentityFile ~/work.pub\nIdentityFile ~/keys/missing\n"),
              added);
    EXPECT_EQ(scan("IdentityFile ~/work\n", home() / "no-such-dir"), (Listed{{"work", usable}}));
    // The configuration's blocks, keywords, values and tildes.
    using Blocks = std::vector<KeyScanner::ConfigBlock>;
    // clang-format off
    const std::vector<std::pair<std::string, Blocks>> cases{
        {"Include other\nUser me\nIdentitiesOnly yes", {{}}}, {"IdentityFile \"\nIdentityFile \"\"", {{{"\"", ""}, {}}}},
        {"", {{}}}, {"IdentityFile ~/.ssh/a\nIdentityAgent /run/other", {{{"/h/.ssh/a"}, "/run/other"}}},
        {"IdentityFile /g\nHost x\n IdentityFile /x\nMatch y\nIdentityFile /y", {{{"/g"}, {}}, {{"/x"}, {}}, {{"/y"}, {}}}},
        {"identityfile=/a\nIDENTITYFILE\t= \"/b c\"\nIdentityFile \"~/q\"", {{{"/a", "/b c", "/h/q"}, {}}}},
        {"IdentityFile ~\nIdentityFile ~u/k\nIdentityFile %d/k", {{{"/h", "~u/k", "%d/k"}, {}}}},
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
    // clang-format off
    for (const auto& [value, other] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {std::nullopt, false}, {"", false}, {"NoNe", false}, {"SSH_AUTH_SOCK", false}, {"$SSH_AUTH_SOCK", false},
             {"$ssh_auth_sock", true}, {"/run/other.sock", true}}) {
        // clang-format on
        EXPECT_EQ(KeyScanner::pointsToOtherAgent(value), other) << value.value_or("<absent>");
    }
    // ssh-keygen -l lines give fingerprint, comment and type; the real keys cover the usual shapes.
    // clang-format off
    const std::pair<std::string, std::optional<KeyScanner::Listing>> listings[] = {
        {"256 SHA256:abc no comment (ED25519)", KeyScanner::Listing{"SHA256:abc", "", "(ED25519)"}},
        {"3072 SHA256:abc  my   work key (RSA)", KeyScanner::Listing{"SHA256:abc", "my work key", "(RSA)"}},
        {"256 MD5:ab:cd me (RSA)", {}}, {"256 SHA256:abc me RSA", {}}, {"SHA256:abc (RSA)", {}}};
    // clang-format on
    for (const auto& [output, expected] : listings) {
        EXPECT_EQ(KeyScanner::parseListing(output), expected) << output;
    }
}

std::string u32(std::uint32_t n)
{
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}
// A string, and a whole message, go with their length first.
const auto str = [](std::string_view s) { return u32(static_cast<std::uint32_t>(s.size())) + std::string(s); };

// What ssh-add -l -E sha256 makes of the agent on `socket`, as the client's result.
std::expected<std::set<std::string>, AgentClientError> sshAddListing(const fs::path& socket)
{
    const auto run = test::runTool(ToolText::kSshAdd, {"-l", "-E", "sha256"}, socket);
    if (run.status == 0 || run.output.find("no identities") != std::string::npos) {
        return run.status == 0 ? AgentClient::parseFingerprints(run.output) : std::set<std::string>{};
    }
    return std::unexpected(AgentClientError::commandFailed(run.status, run.output));
}

const auto after = [](std::chrono::milliseconds limit) { return std::chrono::steady_clock::now() + limit; };

// Serves `reply` to the two connections of a case (ssh-add's and the client's), each after its request.
struct FakeAgent
{
    FakeAgent(const fs::path& path, std::string reply)
    {
        const auto address = SocketIO::socketAddress(path).value();
        EXPECT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length), 0);
        EXPECT_EQ(::listen(listener.get(), 4), 0);
        thread = std::jthread([this, reply = std::move(reply)] {
            for (int served = 0; served < 2 && io::pollOne(listener.get(), POLLIN, after(20s)) > 0; ++served) {
                Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
                std::array<char, 5> request{};
                if (io::readExactly(peer.get(), request, after(10s))) {
                    (void)io::writeAll(peer.get(), reply);
                }
            }
        });
    }
    Fd listener{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::jthread thread;
};

TEST(AgentProtocol, EveryDamagedAnswerEndsAsSshAddEndsOnItAndFingerprintsAreSha256)
{
    TempDir dir("vt-proto");
    const std::string ed = str("ssh-ed25519") + str(std::string(32, 'k'));
    const std::string rsaN = std::string(1, '\x01') + std::string(255, '\x33');
    const std::string answer = "\x0c" + u32(1) + str(ed) + str("c");
    const auto keys = [](std::uint32_t count, const std::string& blobs) { return str("\x0c" + u32(count) + blobs); };
    const std::string cert = str("ssh-ed25519-cert-v01@openssh.com") + str("n") + str(std::string(32, 'k'));
    // clang-format off
    const std::pair<const char*, std::string> cases[] = {{"one key", str(answer)}, {"no keys", keys(0, "")},
        {"rsa, integers with needless leading zeros",
         keys(1, str(str("ssh-rsa") + str(std::string(3, '\0') + "\x01\x00\x01") + str('\0' + rsaN)) + str(""))},
        {"unknown key type skipped", keys(2, str(str("ssh-foo") + str("x")) + str("") + str(ed) + str(""))},
        {"certificate type with a key only", keys(1, str(cert) + str(""))},
        {"short ed25519 key", keys(1, str(str("ssh-ed25519") + str(std::string(31, 'k'))) + str(""))},
        {"bytes after the key", keys(1, str(ed + "z") + str(""))},
        {"negative integer", keys(1, str(str("ssh-rsa") + str("\x81") + str(rsaN)) + str(""))},
        {"refused", str("\x05")}, {"refused (protocol 2)", str("\x1e")}, {"other message type", str("\x63")},
        {"zero length", str("")}, {"no count", str("\x0c")}, {"too many keys", keys(2049, "")},
        {"count above the keys sent", keys(2, str(ed) + str("c"))}, {"cut inside a key", str(answer.substr(0, 20))},
        {"cut off by the agent", str(answer).substr(0, 30)}, {"header only", u32(10)}, {"closed at once", ""},
        {"longer than allowed", u32(AgentProtocol::kMaxMessageBytes + 1) + "\x0c"},
        {"trailing bytes after the keys", str(answer + "junk")}};
    // clang-format on
    for (const auto& [name, reply] : cases) {
        SCOPED_TRACE(name);
        const auto path = dir.path() / name;
        FakeAgent agent(path, reply);
        const auto expected = sshAddListing(path);
        EXPECT_EQ(AgentClient(path.string()).loadedFingerprints(), expected)
            << (expected ? "listed" : expected.error().description());
    }
    for (const auto& path : {fs::path(), dir.path() / "none.sock"}) { // no agent at all
        EXPECT_EQ(AgentClient(path.string()).loadedFingerprints(), sshAddListing(path)) << path;
    }
    // The digest around the block and padding boundaries, which the keys above do not reach.
    // clang-format off
    for (const auto& [length, digest] : std::vector<std::pair<int, std::string>>{
             {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
             {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
             {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"}}) {
        // clang-format on
        std::string hex;
        for (const std::uint8_t b : sha256(std::string(length, 'a'))) {
            hex += {"0123456789abcdef"[b >> 4], "0123456789abcdef"[b & 15]};
        }
        EXPECT_EQ(hex, digest) << length;
    }
}

TEST(KeyScanCache, ScansOnceWhileNothingItReadChangesAndAgainAfterAnyChange)
{
    TempDir dir;
    const fs::path ssh = dir.path() / ".ssh", outside = dir.path() / "elsewhere/work_key";
    int scans = 0;
    KeyScanCache cache([&](const fs::path& at, std::string_view config, const std::string&) {
        return std::vector<SSHKey>{SSHKey{.path = at / std::to_string(++scans), .comment = std::string(config)}};
    });
    const auto scanned = [&] { return cache.keys(ssh, dir.path()).at(0).path.filename().string(); };
    test::writeFile(ssh / "id_ed25519.pub", "ssh-ed25519 AAAA one\n");
    test::writeFile(ssh / "config", "Host x\n");
    EXPECT_EQ(scanned() + scanned() + scanned(), "111");
    EXPECT_EQ(cache.keys(ssh, dir.path()).at(0).comment, "Host x\n");
    // clang-format off
    const std::vector<std::pair<const char*, std::function<void()>>> changes{
        {"a .pub rewritten, same size", [&] { test::writeFile(ssh / "id_ed25519.pub", "ssh-ed25519 AAAA two\n"); }},
        {"a file's mode changed", [&] { fs::permissions(ssh / "id_ed25519.pub", fs::perms(0400)); }},
        {"a new file in the directory", [&] { test::writeFile(ssh / "id_rsa", "x"); }},
        {"the config rewritten", [&] { test::writeFile(ssh / "config", "IdentityFile ~/elsewhere/work_key\n"); }},
        {"a key named by the config appears", [&] { test::writeFile(outside, "x"); }},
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
}

} // namespace
} // namespace vantorelle
