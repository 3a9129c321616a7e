// The updater against keys and signatures made by Debian's minisign, an
// in-memory transfer for the download and install flow, and libcurl against the
// fake server for the https-only rule and against openssl's test server for
// certificate verification.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "fake_server/fake_server.hpp"
#include "shell/fake_shell.hpp"
#include "shell/updater.hpp"
#include "shell/updater_service.hpp"
#include "unit/error_of.hpp"

// POSIX leaves the declaration of this variable to the program. It hands the test's own
// environment on to the programs it starts.
extern char** environ;

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace updater;
using testing::error_of;

std::string read_file(const fs::path& path) {
    // A file that cannot be opened reads as an empty string, so a comparison of contents fails
    // without an exception.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Starts a program found on PATH with its output silenced; its process id, or -1.
pid_t spawn_quiet(std::vector<std::string> args, const std::string& out = "/dev/null") {
    // posix_spawnp wants a null-terminated array of writable strings. The pointers lead into
    // `args`, which is taken by value and so stays alive and unchanged until the call is over.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 0, 1 and 2 are the child's input, output and error output. Reading from
    // /dev/null gives a program that prompts the end of input at once, so it cannot hold up the
    // test run.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // The call returns an error number and does not set the pid to -1 itself, so its result
    // decides what the caller gets.
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Runs a program to its end; true when it succeeded.
bool run_quiet(std::vector<std::string> args) {
    pid_t pid = spawn_quiet(std::move(args));
    if (pid < 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    // A program ended by a signal did not exit, and so counts as failed just like one with a
    // nonzero exit code.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool minisign(std::vector<std::string> args) {
    // The program name goes first because the list becomes the child's whole argument vector.
    args.insert(args.begin(), "minisign");
    return run_quiet(std::move(args));
}

// The key setting for a minisign public key file: its whole text as one Base64 line.
std::string key_setting(const fs::path& pub) {
    std::string text = read_file(pub);
    // The encoded length counts the closing zero that libsodium writes. Three bytes, for example,
    // need 4 characters and the zero, so the string is made 5 long and then cut to 4.
    std::string encoded(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(text.data()),
                      text.size(), sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(encoded.size() - 1);
    return encoded;
}

// Swaps the third line (the trusted comment) of a .minisig text.
std::string with_trusted_comment(const std::string& minisig, const std::string& comment) {
    // A .minisig text has four lines: untrusted comment, signature, trusted comment and the
    // signature over that comment. Changing just the third leaves the file's signature intact
    // while the fourth line no longer matches. A text of fewer than three lines makes at() throw.
    std::vector<std::string> lines;
    std::istringstream in(minisig);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    lines.at(2) = "trusted comment: " + comment;
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// The defaults describe a proper release of 0.8.0, so a test names only the field in which its
// signature departs from one.
struct SignOptions {
    std::string key = "release";
    std::optional<std::string> comment = "vantrel 0.8.0";  // none: minisign's own
    bool legacy = false;                                    // minisign -l
};

// A folder with two minisign key pairs, removed at the end.
class SigningTest : public ::testing::Test {
public:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a literal.
        char pattern[] = "/tmp/vantrel-updater-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // -W makes keys without a password; otherwise minisign would ask for one.
        for (const char* name : {"release", "other"}) {
            ASSERT_TRUE(minisign({"-G", "-W", "-p", (dir / (std::string(name) + ".pub")).string(), "-s",
                                  (dir / (std::string(name) + ".key")).string()}))
                << "minisign could not make a key pair";
        }
        // Only the "release" key becomes the configured one. It goes through parse_public_key as a
        // setting would, so the tests depend on that format too. The "other" key signs files that
        // have to be refused.
        setting = key_setting(dir / "release.pub");
        auto parsed = parse_public_key(setting);
        ASSERT_TRUE(parsed) << parsed.error();
        key = *parsed;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Signs the file as minisign signs a release.
    std::string sign(const fs::path& file, const SignOptions& options = {}) {
        // The signature is written beside the file, and signing the same file again overwrites it.
        // Tests that need several signatures of one file keep the returned texts.
        fs::path sig = file.string() + ".minisig";
        std::vector<std::string> args = {"-S", "-W", "-s", (dir / (options.key + ".key")).string(), "-m",
                                         file.string(), "-x", sig.string()};
        // Without -t minisign writes a comment of its own with a timestamp and the file name.
        if (options.comment) args.insert(args.end(), {"-t", *options.comment});
        if (options.legacy) args.push_back("-l");
        // A fatal assertion cannot be used in a function that returns a value, so a failure is
        // only recorded here and the text is returned all the same.
        EXPECT_TRUE(minisign(args)) << "minisign could not sign";
        return read_file(sig);
    }

    static FileHash hash_of(const fs::path& file) {
        std::string bytes = read_file(file);
        FileHash hash;
        // An unkeyed BLAKE2b hash over the whole file, the same prehash that minisign signs when
        // -l is absent.
        crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                           nullptr, 0);
        return hash;
    }

    fs::path dir;
    std::string setting;
    PublicKey key;
};

// --- signatures ----------------------------------------------------------

TEST_F(SigningTest, VerifiesWhatMinisignSignedAndRefusesEveryTampering) {
    fs::path file = dir / "vantrel-0.8.0";
    write_file(file, std::string(100000, 'x') + "release");
    std::string good = sign(file);

    // A signature is checked in two steps that do not depend on each other. signed_version needs
    // only the key and the signature, so it can run before anything is downloaded;
    // verify_file_hash needs the hash of the finished file.
    auto signature = parse_signature(good);
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(signature->trusted_comment, "vantrel 0.8.0");
    auto version = signed_version(key, *signature);
    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ(*version, (SemVer{0, 8, 0}));
    auto verified = verify_file_hash(key, *signature, hash_of(file));
    EXPECT_TRUE(verified) << verified.error();

    auto by_other = parse_signature(sign(file, {.key = "other"}));
    ASSERT_TRUE(by_other);
    EXPECT_EQ(error_of(signed_version(key, *by_other)), "the update is signed with another key");
    EXPECT_EQ(error_of(verify_file_hash(key, *by_other, hash_of(file))), "the update is signed with another key");

    // Another key's signature relabelled with our key id still fails on the signature itself.
    Signature relabelled = *by_other;
    // The key id is just a label that is compared first. Once it matches, both checks reach the
    // cryptographic part and give their own messages instead of the one about another key.
    relabelled.key_id = key.key_id;
    EXPECT_EQ(error_of(signed_version(key, relabelled)), "the trusted comment of the update signature is not valid");
    EXPECT_EQ(error_of(verify_file_hash(key, relabelled, hash_of(file))),
              "the update signature does not match the downloaded file");

    // The file's own signature is still good here. The comment has its own signature, so a version
    // cannot be raised by editing the text.
    auto moved_comment = parse_signature(with_trusted_comment(good, "vantrel 9.9.9"));
    ASSERT_TRUE(moved_comment);
    EXPECT_EQ(error_of(signed_version(key, *moved_comment)),
              "the trusted comment of the update signature is not valid");

    // Only the last of 100007 bytes differs, which shows that the hash covers the file to its end.
    write_file(file, std::string(100000, 'x') + "releasE");
    EXPECT_EQ(error_of(verify_file_hash(key, *signature, hash_of(file))),
              "the update signature does not match the downloaded file");

    // Whole-file signatures would have to be checked with the file in memory.
    EXPECT_EQ(error_of(parse_signature(sign(file, {.legacy = true}))),
              "the update signature is not prehashed (minisign -l); sign releases without -l");
}

// Only a comment that names this program and a whole version is a release's.
TEST_F(SigningTest, TheSignedCommentMustNameVantrelAndAVersion) {
    // The file's content plays no part in this test: signed_version looks at the comment alone,
    // and each case signs the same file again.
    fs::path file = dir / "notes.txt";
    write_file(file, "Faster uploads");
    // An empty `version` means that the comment has to be refused. The match is exact: a capital
    // letter, a second blank, a word after the version or a version of two parts is enough to fail
    // it.
    struct Case {
        std::optional<std::string> comment;
        std::optional<SemVer> version;
    } cases[] = {
        {"vantrel 1.2.3", SemVer{1, 2, 3}},
        {std::nullopt, std::nullopt},  // minisign's "timestamp:... file:notes.txt hashed"
        {"otherapp 1.2.3", std::nullopt},
        {"vantrel-helper 1.2.3", std::nullopt},
        {"vantrel 1.2.3 notes", std::nullopt},
        {"vantrel 1.2", std::nullopt},
        {"Vantrel 1.2.3", std::nullopt},
        {"vantrel  1.2.3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment.value_or("minisign's default comment"));
        auto signature = parse_signature(sign(file, {.comment = c.comment}));
        ASSERT_TRUE(signature) << signature.error();
        auto version = signed_version(key, *signature);
        if (c.version) {
            ASSERT_TRUE(version) << version.error();
            EXPECT_EQ(*version, *c.version);
        } else {
            EXPECT_EQ(error_of(version), "the update signature is not for a release of vantrel");
        }
    }
}

TEST_F(SigningTest, SignatureAndKeyTextsThatCannotBeRead) {
    EXPECT_EQ(error_of(parse_signature("")), "the update has no signature");
    fs::path file = dir / "f";
    write_file(file, "x");
    std::string good = sign(file);
    // The search starts before the final newline and so finds the one that ends the third line.
    // What remains is the first three lines, without the signature over the comment.
    std::string no_global = good.substr(0, good.rfind('\n', good.size() - 2) + 1);
    // The four broken texts are a single line of prose, one without the last line, one without the
    // first line, and one whose second line is not Base64. All give the same message.
    for (const std::string& broken :
         {std::string("not a signature"), no_global, good.substr(good.find('\n') + 1), "untrusted comment: x\n!!!\n" + good.substr(good.find("\ntrusted comment") + 1)}) {
        EXPECT_EQ(error_of(parse_signature(broken)), "the update signature is malformed") << broken;
    }
    // CRLF line ends, as a file saved on Windows has them, read the same.
    std::string crlf;
    // Each "\n" becomes "\r\n", so the comment line ends in "\r" as well. That character must be
    // dropped before the comment is verified, because it was not part of the signed text.
    for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    auto signature = parse_signature(crlf);
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_TRUE(signed_version(key, *signature));
    EXPECT_TRUE(verify_file_hash(key, *signature, hash_of(file)));

    EXPECT_EQ(error_of(parse_public_key("")), "no update signing key is configured");
    // This takes the second line of the key file alone. The setting is the Base64 form of the
    // whole file, so the bare key line is refused although it is a valid minisign key. The last
    // case is a setting cut off after 100 characters.
    std::string key_line = read_file(dir / "release.pub");
    key_line = key_line.substr(key_line.find('\n') + 1);
    key_line.pop_back();
    for (const std::string& bad : {std::string("bm90IGEga2V5"), key_line, setting.substr(0, 100)})
        EXPECT_EQ(error_of(parse_public_key(bad)), "the update signing key is not valid") << bad;
}

// --- versions and the manifest --------------------------------------------

TEST(UpdaterVersion, ReadsOnlyPlainThreePartVersions) {
    // An empty `expected` marks a text that must be refused. That includes a leading zero, as in
    // "1.02.3", and a number too large for its field.
    struct Case {
        const char* text;
        std::optional<SemVer> expected;
    } cases[] = {
        {"0.7.1", SemVer{0, 7, 1}},   {"10.20.300", SemVer{10, 20, 300}}, {"0.0.0", SemVer{0, 0, 0}},
        {"1.2", std::nullopt},        {"1.2.3.4", std::nullopt},          {"v1.2.3", std::nullopt},
        {"1.02.3", std::nullopt},     {"1.2.3-beta", std::nullopt},       {"1..3", std::nullopt},
        {"", std::nullopt},           {" 1.2.3", std::nullopt},           {"1.2.99999999999999999999", std::nullopt},
        {"-1.2.3", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_semver(c.text);
        if (c.expected) {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(*parsed, *c.expected) << c.text;
            // A version that is read prints back as the same text, which holds only because forms
            // such as leading zeros are refused.
            EXPECT_EQ(format_version(*parsed), c.text);
        } else {
            EXPECT_FALSE(parsed) << c.text;
        }
    }
}

TEST(UpdaterVersion, OnlyAStrictlyHigherVersionIsNewer) {
    SemVer running{0, 7, 1};
    // The parts compare as numbers from left to right. 0.10.0 is newer than 0.7.1 although it
    // sorts lower as text, and 0.6.99 is older because the middle part decides before the last
    // one.
    struct Case {
        SemVer offered;
        bool newer;
    } cases[] = {
        {{0, 7, 2}, true},  {{0, 8, 0}, true},  {{1, 0, 0}, true},   {{0, 10, 0}, true},
        {{0, 7, 1}, false}, {{0, 7, 0}, false}, {{0, 6, 99}, false}, {{0, 0, 9}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_newer(c.offered, running), c.newer) << format_version(c.offered);
}

TEST(UpdaterManifest, ReadsTheFieldsAndRefusesUnusableAnswers) {
    // The field "extra" is unknown and is ignored, so a manifest may carry more than this program
    // reads.
    auto full = parse_manifest(
        R"({"version":"0.8.0","notes":"Faster uploads","pub_date":"2026-12-01T10:00:00Z",
            "url":"https://updates.example/vantrel-0.8.0","signature":"sig text","extra":1})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->version, "0.8.0");
    EXPECT_EQ(full->notes, "Faster uploads");
    EXPECT_EQ(full->pub_date, "2026-12-01T10:00:00Z");
    EXPECT_EQ(full->url, "https://updates.example/vantrel-0.8.0");
    EXPECT_EQ(full->signature, "sig text");

    // Null notes and an absent signature both read as empty texts. Parsing lets the absent
    // signature through; check then reports it as "the update has no signature".
    auto minimal = parse_manifest(R"({"version":"0.8.0","url":"https://u.example/f","notes":null})");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(minimal->notes, "");
    EXPECT_EQ(minimal->signature, "");

    // Only `version` and `url` are required. A field of the wrong type gets a message different
    // from an absent one, and the form of the version is already checked while the manifest is
    // read.
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"url":"https://u.example/f"})", "the update manifest is not valid: `version` is missing"},
        {R"({"version":"0.8.0"})", "the update manifest is not valid: `url` is missing"},
        {R"({"version":"0.8.0","url":"https://u.example/f","signature":5})",
         "the update manifest is not valid: `signature` is not a text"},
        {R"({"version":"0.8","url":"https://u.example/f"})", "the update manifest is not valid: invalid version: 0.8"},
        {R"(["0.8.0"])", "the update manifest is not valid: it is not an object"},
        {"<html>", "the update manifest is not valid: expected value at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(parse_manifest(c.json)), c.error) << c.json;
}

// --- check, download and install ------------------------------------------

// Serves fixed bodies from memory and records what was asked for.
class MemoryTransfer : public Transfer {
public:
    struct Reply {
        // The constructor is not explicit, so `replies[url] = {body}` sets a new reply and puts
        // all the other fields back to their defaults. Assigning to `.body` keeps them.
        Reply(std::string body = {}) : body(std::move(body)) {}
        std::string body;
        bool announce_length = true;
        // Lets the announced length disagree with what is sent, so a size limit can be tested
        // without sending that much.
        std::optional<uint64_t> announced_length;  // in place of the body's own
        // Adds length to a reply without holding it in the body, for downloads that pass the size
        // limit.
        uint64_t zeros_after = 0;                  // zero bytes sent after the body
        std::optional<std::string> error;          // the transfer fails with it after half the body
    };

    Result<void> get(const std::string& url, const TimeLimit& limit,
                     const std::function<Result<void>(std::optional<uint64_t>)>& started,
                     const std::function<Result<void>(std::string_view)>& piece) override {
        // The request is recorded before the lookup, so an address without a reply counts as asked
        // for. A test that expects no request can rely on an empty list.
        requested.push_back(url);
        limits.push_back(limit);
        auto it = replies.find(url);
        if (it == replies.end()) return fail(url + " answered with HTTP status 404");
        const Reply& reply = it->second;
        std::optional<uint64_t> announced;
        if (reply.announce_length) announced = reply.announced_length.value_or(reply.body.size() + reply.zeros_after);
        // A handler that returns an error ends the transfer at once, and its error becomes the
        // result. This is how the code under test stops a download that is too large.
        if (auto taken = started(announced); !taken) return taken;
        // A reply with an error first delivers half its body, so that a partly written file exists
        // when the failure comes.
        size_t end = reply.error ? reply.body.size() / 2 : reply.body.size();
        // The body goes out in pieces of 4096 bytes, and an empty body gives no piece at all. The
        // count of progress messages in the service test depends on this size.
        for (size_t at = 0; at < end; at += 4096) {
            std::string_view bytes = std::string_view(reply.body).substr(at, std::min<size_t>(4096, end - at));
            if (auto taken = piece(bytes); !taken) return taken;
            // Counted after the handler has accepted the piece, so a refused piece is not
            // included.
            taken_bytes += bytes.size();
        }
        // The same 1 MiB block is sent again and again, with a shorter piece at the end, so even a
        // reply over the download limit needs little memory.
        const std::string zeros(1 << 20, '\0');
        for (uint64_t left = reply.zeros_after; left > 0;) {
            std::string_view bytes = std::string_view(zeros).substr(0, std::min<uint64_t>(zeros.size(), left));
            if (auto taken = piece(bytes); !taken) return taken;
            taken_bytes += bytes.size();
            left -= bytes.size();
        }
        if (reply.error) return fail(*reply.error);
        return {};
    }

    std::map<std::string, Reply> replies;
    std::vector<std::string> requested;
    std::vector<TimeLimit> limits;
    uint64_t taken_bytes = 0;  // accepted by the piece handler
};

constexpr SemVer kRunning{0, 7, 1};
const std::string kEndpoint = "https://updates.example/updates/latest.json";
const std::string kReleaseUrl = "https://updates.example/vantrel-0.8.0";

TEST_F(SigningTest, CheckAnswersOnlyNewerSignedReleasesAndFailsOnUnusableAnswers) {
    MemoryTransfer transfer;
    fs::path file = dir / "release";
    write_file(file, "release");
    // A manifest that offers `version` with a signature made for `signed_as`.
    auto manifest_of = [&](const std::string& version, const std::string& signed_as) {
        // The offered and the signed version are separate parameters, so a manifest can contradict
        // its own signature.
        return nlohmann::json{{"version", version},
                              {"url", "https://updates.example/f"},
                              {"signature", sign(file, {.comment = "vantrel " + signed_as})}}
            .dump();
    };
    // An equal or older version is not a failure: the check succeeds and its optional result is
    // empty.
    for (const char* version : {"0.7.1", "0.7.0", "0.6.9"}) {
        transfer.replies[kEndpoint] = {manifest_of(version, version)};
        auto found = check(transfer, {kEndpoint}, setting, kRunning);
        ASSERT_TRUE(found) << found.error();
        EXPECT_FALSE(*found) << version;
    }
    transfer.replies[kEndpoint] = {manifest_of("0.8.0", "0.8.0")};
    auto found = check(transfer, {kEndpoint}, setting, kRunning);
    // The outer value says that the check worked, the inner one that it found an update. Both are
    // needed before the manifest can be read.
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->version, "0.8.0");

    // An old signed release offered as a new one is not reported at all.
    transfer.replies[kEndpoint] = {manifest_of("9.9.9", "0.6.0")};
    EXPECT_EQ(error_of(check(transfer, {kEndpoint}, setting, kRunning)),
              "the update signature is for version 0.6.0, not 9.9.9");
    transfer.replies[kEndpoint] = {R"({"version":"0.8.0","url":"https://updates.example/f"})"};
    EXPECT_EQ(error_of(check(transfer, {kEndpoint}, setting, kRunning)), "the update has no signature");
    transfer.replies[kEndpoint] = {manifest_of("0.8.0", "0.8.0")};
    EXPECT_EQ(error_of(check(transfer, {kEndpoint}, "", kRunning)), "no update signing key is configured");

    // The text is 11 characters long and ends where a value should begin, hence column 11 in the
    // message.
    transfer.replies[kEndpoint] = {"{\"version\":"};
    EXPECT_EQ(error_of(check(transfer, {kEndpoint}, setting, kRunning)),
              "the update manifest is not valid: EOF while parsing a value at line 1 column 11");
    // Two MiB of blanks would fail as JSON too. The message about the size shows that the limit is
    // applied before the text is parsed.
    transfer.replies[kEndpoint] = {std::string(2 * 1024 * 1024, ' ')};
    EXPECT_EQ(error_of(check(transfer, {kEndpoint}, setting, kRunning)), "the update manifest is too large");
    EXPECT_EQ(error_of(check(transfer, {"https://elsewhere.example/latest.json"}, setting, kRunning)),
              "https://elsewhere.example/latest.json answered with HTTP status 404");
    EXPECT_EQ(error_of(check(transfer, {}, setting, kRunning)), "no update endpoint is configured");

    // A failing endpoint hands over to the next one.
    transfer.replies[kEndpoint] = {manifest_of("0.9.0", "0.9.0")};
    // The first address has no reply and answers 404, so the update can only have come from the
    // second endpoint.
    found = check(transfer, {"https://down.example/latest.json", kEndpoint}, setting, kRunning);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->version, "0.9.0");

    // Clearing the list first makes its emptiness afterwards prove that the address was refused
    // before the transfer was called.
    transfer.requested.clear();
    EXPECT_EQ(error_of(check(transfer, {"http://updates.example/updates/latest.json"}, setting, kRunning)),
              "update addresses must use https: http://updates.example/updates/latest.json");
    EXPECT_TRUE(transfer.requested.empty());
}

// A "program" file in the test folder that updates replace.
class InstallTest : public SigningTest {
public:
    void SetUp() override {
        SigningTest::SetUp();
        // The program gets a folder of its own, away from the keys and signatures. Whatever else
        // appears in it was put there by an install.
        program = dir / "bin" / "vantrel";
        fs::create_directories(program.parent_path());
        write_file(program, "old program");
        fs::permissions(program, fs::perms(0755));
        fs::path release = dir / "vantrel-0.8.0";
        write_file(release, release_bytes);
        // The fields go in order: version, notes, date, address and signature. The signature is
        // made over the same bytes that the transfer serves, so an install succeeds unless a test
        // changes something.
        manifest = {"0.8.0", "notes", "2026-12-01", kReleaseUrl, sign(release)};
        transfer.replies[kReleaseUrl] = {release_bytes};
    }

    Result<void> install() {
        events.clear();
        DownloadEvents handlers{
            [&](std::optional<uint64_t> length) {
                events.push_back("started " + (length ? std::to_string(*length) : std::string("-")));
            },
            [&](uint64_t chunk) {
                // All pieces in a row are added up in one entry, so the expected list does not
                // depend on the piece size: two pieces of 4096 leave "progress 8192". The 9 skips
                // "progress " to reach the number.
                if (events.empty() || !events.back().starts_with("progress"))
                    events.push_back("progress 0");
                events.back() = "progress " + std::to_string(std::stoull(events.back().substr(9)) + chunk);
            },
            [&] { events.push_back("finished"); },
        };
        return download_and_install(transfer, manifest, setting, kRunning, program, handlers);
    }

    // The files beside the program: only the program itself once an install has ended.
    std::vector<std::string> program_folder() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(program.parent_path()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // 50000 and 11 bytes make 50011, the length that the expected events name. It spans 13 pieces
    // of 4096 bytes, so an install has to join several of them.
    const std::string release_bytes = std::string(50000, 'n') + "new program";
    fs::path program;
    Manifest manifest;
    MemoryTransfer transfer;
    std::vector<std::string> events;
};

TEST_F(InstallTest, AGoodSignatureReplacesTheProgramWithAnExecutableFile) {
    for (bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "length announced" : "no length");
        // The second round starts from the old program again; otherwise it would find the new
        // bytes even if nothing were installed.
        write_file(program, "old program");
        transfer.replies[kReleaseUrl].announce_length = announced;
        auto installed = install();
        ASSERT_TRUE(installed) << installed.error();
        // Compared outside EXPECT_EQ so that a failure does not print 50 KB of text.
        EXPECT_TRUE(read_file(program) == release_bytes);
        EXPECT_EQ(events, (std::vector<std::string>{announced ? "started 50011" : "started -", "progress 50011", "finished"}));
        // The download begins as a new file, so the execute permission has to be set on it before
        // it takes the program's place.
        EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);
        EXPECT_EQ(program_folder(), std::vector<std::string>{"vantrel"});
    }
    // The allowance grows by one second for each 32 KiB: 50011 / 32768 is 1.5 and counts as 1.
    EXPECT_EQ(transfer.limits.back().total(50011), kDownloadTime.base + std::chrono::seconds(1));
}

TEST_F(InstallTest, EveryRefusalLeavesTheProgramUntouchedAndNoFileBehind) {
    fs::path release = dir / "vantrel-0.8.0";
    // The signatures are all made before the loop and kept as texts, since each one for the same
    // file overwrites the .minisig of the one before.
    std::string other_signature = sign(release, {.key = "other"});
    // Files that the release key signed, but that are not the offered release.
    fs::path old_release = dir / "vantrel-0.6.0";
    write_file(old_release, "old release");
    std::string old_signature = sign(old_release, {.comment = "vantrel 0.6.0"});
    fs::path notes = dir / "notes.txt";
    write_file(notes, "Faster uploads");
    std::string notes_signature = sign(notes, {.comment = std::nullopt});
    std::string other_program_signature = sign(release, {.comment = "otherapp 0.8.0"});
    std::string running_signature = sign(release, {.comment = "vantrel 0.7.1"});
    std::string legacy_signature = sign(release, {.legacy = true});
    const std::string too_large = "the update is larger than 128 MiB";
    // `arrange` spoils one aspect of a good install, and `downloads` says whether the release may
    // be requested at all. Refusals that follow from the manifest, signature comment or key must
    // come before any request; only faults of the file itself show after one.
    struct Case {
        const char* name;
        std::function<void(InstallTest&)> arrange;
        std::string error;
        bool downloads;
        // An announced length over the limit allows 0 bytes, because the refusal has to come from
        // the length alone. Without an announcement the bytes must be counted as they arrive, and
        // no more than the limit may be accepted.
        uint64_t most_taken = kDownloadLimit;  // bytes that may reach the file before the refusal
    } cases[] = {
        {"tampered file", [](InstallTest& t) { t.transfer.replies[kReleaseUrl].body.back() = 'X'; },
         "the update signature does not match the downloaded file", true},
        {"tampered trusted comment",
         [](InstallTest& t) {
             // The version and the comment are raised together so that they agree. Only the
             // signature over the comment can then give the change away.
             t.manifest.version = "0.9.0";
             t.manifest.signature = with_trusted_comment(t.manifest.signature, "vantrel 0.9.0");
         },
         "the trusted comment of the update signature is not valid", false},
        {"download cut short", [](InstallTest& t) { t.transfer.replies[kReleaseUrl].error = "connection reset"; },
         "connection reset", true},
        {"other key", [&](InstallTest& t) { t.manifest.signature = other_signature; },
         "the update is signed with another key", false},
        {"no signature", [](InstallTest& t) { t.manifest.signature.clear(); }, "the update has no signature", false},
        {"no key configured", [](InstallTest& t) { t.setting.clear(); }, "no update signing key is configured", false},
        {"same version",
         [&](InstallTest& t) {
             // The comment is properly signed for 0.7.1 and matches the manifest, so the refusal
             // rests on the comparison with the running version.
             t.manifest.version = "0.7.1";
             t.manifest.signature = running_signature;
         },
         "version 0.7.1 is not newer than the running version 0.7.1", false},
        {"older release offered as newer",
         [&](InstallTest& t) {
             // 9.9.9 would pass as newer, so what must stop this case is the comparison of the
             // offered version with the signed one.
             t.manifest.version = "9.9.9";
             t.manifest.signature = old_signature;
             t.transfer.replies[kReleaseUrl] = {"old release"};
         },
         "the update signature is for version 0.6.0, not 9.9.9", false},
        {"older release under its own version",
         [&](InstallTest& t) {
             // Offer and signature agree here, and the file matches its signature. Just the rule
             // against going back to an older version refuses it.
             t.manifest.version = "0.6.0";
             t.manifest.signature = old_signature;
             t.transfer.replies[kReleaseUrl] = {"old release"};
         },
         "version 0.6.0 is not newer than the running version 0.7.1", false},
        {"signed notes offered as the release",
         [&](InstallTest& t) {
             // The release key did sign these notes, and the file matches. The comment that
             // minisign wrote by itself is what shows that they are no release.
             t.manifest.signature = notes_signature;
             t.transfer.replies[kReleaseUrl] = {"Faster uploads"};
         },
         "the update signature is not for a release of vantrel", false},
        {"signature naming another program", [&](InstallTest& t) { t.manifest.signature = other_program_signature; },
         "the update signature is not for a release of vantrel", false},
        {"legacy signature", [&](InstallTest& t) { t.manifest.signature = legacy_signature; },
         "the update signature is not prehashed (minisign -l); sign releases without -l", false},
        {"announced length over the limit",
         [](InstallTest& t) { t.transfer.replies[kReleaseUrl].announced_length = kDownloadLimit + 1; }, too_large,
         true, 0},
        {"unannounced length over the limit",
         [](InstallTest& t) {
             auto& reply = t.transfer.replies[kReleaseUrl];
             reply.announce_length = false;
             // Body and zeros together come to the limit plus one byte, the smallest download that
             // must be refused.
             reply.zeros_after = kDownloadLimit - reply.body.size() + 1;
         },
         too_large, true},
        {"plain http", [](InstallTest& t) { t.manifest.url = "http://updates.example/vantrel-0.8.0"; },
         "update addresses must use https: http://updates.example/vantrel-0.8.0", false},
    };
    // Each case changes the fixture's own members, so they are put back from these copies at the
    // start of every round.
    const Manifest good_manifest = manifest;
    const std::string good_setting = setting;
    const auto good_replies = transfer.replies;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manifest = good_manifest;
        setting = good_setting;
        transfer.replies = good_replies;
        transfer.requested.clear();
        transfer.taken_bytes = 0;
        c.arrange(*this);
        auto installed = install();
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), c.error);
        EXPECT_LE(transfer.taken_bytes, c.most_taken);
        EXPECT_EQ(read_file(program), "old program");
        EXPECT_EQ(program_folder(), std::vector<std::string>{"vantrel"});
        EXPECT_EQ(transfer.requested.size(), c.downloads ? 1u : 0u);
    }
}

// A killed program leaves its download beside the program: the next start removes it.
TEST_F(InstallTest, AStartRemovesTheDownloadsThatAnEarlierRunLeft) {
    // A download's name is the program's name with a dot before it and ".update-" and six
    // characters after it. The files that stay each break one part of that: five characters,
    // another program's name, or no leading dot.
    for (const char* name : {".vantrel.update-Ab3x9Q", ".vantrel.update-zzzzzz"}) write_file(dir / "bin" / name, "partial");
    // Not what a download writes: left alone.
    for (const char* name : {".vantrel.update-short", ".other.update-Ab3x9Q", "vantrel.update-Ab3x9Q"})
        write_file(dir / "bin" / name, "kept");
    (void)updater_service(std::make_shared<MemoryTransfer>(), program);
    // Building the service is what removes the leftovers, so its return value is not needed. The
    // list is sorted next because a directory is read in no fixed order.
    auto folder = program_folder();
    std::sort(folder.begin(), folder.end());
    EXPECT_EQ(folder, (std::vector<std::string>{".other.update-Ab3x9Q", ".vantrel.update-short", "vantrel",
                                                "vantrel.update-Ab3x9Q"}));
}

// The program exits in the middle of a download: the exit does not wait for the
// download's task, so the file must go at the exit itself.
TEST_F(InstallTest, AnExitMidDownloadRemovesTheUnfinishedFile) {
    // Passes everything on to the fixture's transfer, but at the first piece it lists the folder,
    // removes unfinished downloads as an exit would, and lists the folder again. The transfer then
    // goes on, which is the state a download task is in while the program exits.
    struct ExitMidway : Transfer {
        InstallTest& test;
        std::vector<std::string> folder_during, folder_after_exit;
        explicit ExitMidway(InstallTest& t) : test(t) {}
        Result<void> get(const std::string& url, const TimeLimit& limit,
                         const std::function<Result<void>(std::optional<uint64_t>)>& started,
                         const std::function<Result<void>(std::string_view)>& piece) override {
            return test.transfer.get(url, limit, started, [&](std::string_view bytes) {
                // An empty list means that this is the first piece. The list cannot stay empty
                // after it is taken, since the program itself is in the folder.
                if (folder_during.empty()) {
                    folder_during = test.program_folder();
                    remove_unfinished_downloads();
                    folder_after_exit = test.program_folder();
                }
                return piece(bytes);
            });
        }
    } exit_midway(*this);
    DownloadEvents ignored{[](std::optional<uint64_t>) {}, [](uint64_t) {}, [] {}};
    auto installed = download_and_install(exit_midway, manifest, setting, kRunning, program, ignored);
    // The program and the unfinished download: the file already exists when the first piece
    // arrives, so there is something to remove.
    EXPECT_EQ(exit_midway.folder_during.size(), 2u);
    EXPECT_EQ(exit_midway.folder_after_exit, std::vector<std::string>{"vantrel"});
    // The remaining pieces are still delivered, but the install has to fail, because the file it
    // would move into place is gone.
    EXPECT_FALSE(installed);
    EXPECT_EQ(read_file(program), "old program");
    EXPECT_EQ(program_folder(), std::vector<std::string>{"vantrel"});
}

TEST_F(InstallTest, AProgramFolderThatCannotBeWrittenIsAFailure) {
    // Without write permission on the folder no file can be created in it, even though the program
    // file itself is writable.
    fs::permissions(program.parent_path(), fs::perms(0555));
    // The install runs in a child without CAP_DAC_OVERRIDE, so that the folder's
    // mode holds for root (as CI runs) just as for any other user.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Process id 0 means the caller. Version 3 of this interface splits the capabilities over
        // two 32-bit sets, hence the array of two; CAP_DAC_OVERRIDE lies in the first.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        // The child leaves with _exit so that it runs neither the fixture's teardown, which would
        // delete the folder under the parent, nor the rest of the test program.
        if (syscall(SYS_capget, &header, caps) != 0) _exit(2);
        caps[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
        if (syscall(SYS_capset, &header, caps) != 0) _exit(2);
        auto installed = install();
        // The requests are checked in the child because its copy of the transfer is lost when it
        // ends. An empty list shows that the folder is tried before anything is downloaded. The
        // exit code carries the outcome to the parent.
        bool refused = !installed &&
                       installed.error() ==
                           "cannot write the update next to the program: Permission denied (os error 13)" &&
                       transfer.requested.empty();
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The mode is put back before the next assertions, since one that fails would leave the test,
    // and the teardown needs a writable folder to remove it.
    fs::permissions(program.parent_path(), fs::perms(0755));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the install was not refused as expected, 2: capabilities unchanged";
    EXPECT_EQ(read_file(program), "old program");
}

// --- the service, as the main page reaches it ------------------------------

class ServiceTest : public InstallTest {
protected:
    void SetUp() override {
        InstallTest::SetUp();
        // The running version, the endpoints and the key reach the service only through this
        // context, as they would from the program's settings.
        context.package.version = kRunning;
        context.plugin_settings["updater"] = {{"endpoints", {kEndpoint}}, {"pubkey", setting}};
        // The service gets a transfer of its own, filled with a copy of the fixture's replies.
        // Tests therefore change later answers through `memory`; changes to `transfer` would not
        // reach the service.
        auto shared = std::make_shared<MemoryTransfer>();
        shared->replies = transfer.replies;
        shared->replies[kEndpoint] = {nlohmann::json{{"version", "0.8.0"},
                                                     {"notes", "Faster uploads"},
                                                     {"pub_date", "2026-12-01"},
                                                     {"url", kReleaseUrl},
                                                     {"signature", manifest.signature}}
                                          .dump()};
        memory = shared;
        service = updater_service(shared, program);
    }

    // Calls the service as the shell does and waits for its answer.
    Result<std::string> call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        // The handler answers through a callback that refers to this local promise. The tasks are
        // waited for before the function returns, so the promise is still there when the answer
        // comes. A second answer would make set_value throw.
        std::promise<Result<std::string>> answer;
        CommandCall command{name, std::move(args), "main", [&](Result<std::string> r) { answer.set_value(r); }};
        EXPECT_TRUE(service.handler(shell, context, command));
        shell.wait_for_tasks();
        return answer.get_future().get();
    }

    FakeShell shell;
    AppContext context;
    std::shared_ptr<MemoryTransfer> memory;
    Service service;
};

TEST_F(ServiceTest, CheckThenInstallReportsProgressOnThePagesChannel) {
    // An install uses the update that an earlier check found, so it has nothing to work with
    // before the first one.
    EXPECT_EQ(error_of(call("download_and_install", {{"onEvent", 3}})), "no update has been found to install");

    auto found = call("check");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, R"({"version":"0.8.0","currentVersion":"0.7.1","date":"2026-12-01","body":"Faster uploads"})");

    // The refused call does not use up the found update: the install below works without another
    // check.
    EXPECT_EQ(error_of(call("download_and_install")),
              "invalid args `onEvent` for command `download_and_install`: expected a channel id");
    // The log is emptied so that the channel messages counted below belong to this install alone.
    shell.clear_log();
    auto installed = call("download_and_install", {{"onEvent", 3}});
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, "null");
    EXPECT_TRUE(read_file(program) == release_bytes);

    auto channel = shell.log_of({"channel"});
    // One "Started", one "Finished" and a "Progress" for each piece. The division rounds up:
    // (50011 + 4095) / 4096 is 13, so 15 messages are expected.
    ASSERT_EQ(channel.size(), 2 + (release_bytes.size() + 4095) / 4096);
    EXPECT_EQ(channel.front(), R"(channel main 3 {"data":{"contentLength":50011},"event":"Started"})");
    EXPECT_EQ(channel[1], R"(channel main 3 {"data":{"chunkLength":4096},"event":"Progress"})");
    EXPECT_EQ(channel.back(), R"(channel main 3 {"event":"Finished"})");
}

TEST_F(ServiceTest, ANewerReleaseIsKeptWhenALaterCheckFindsNone) {
    ASSERT_TRUE(call("check"));
    // The endpoint now offers the running version, properly signed. The answer is "null", but the
    // 0.8.0 found before stays ready to install.
    memory->replies[kEndpoint].body =
        nlohmann::json{{"version", "0.7.1"},
                       {"url", "https://updates.example/f"},
                       {"signature", sign(dir / "vantrel-0.8.0", {.comment = "vantrel 0.7.1"})}}
            .dump();
    EXPECT_EQ(call("check"), Result<std::string>("null"));
    // A check that fails outright does not drop the found update either.
    memory->replies.erase(kEndpoint);
    EXPECT_EQ(error_of(call("check")), kEndpoint + " answered with HTTP status 404");
    auto installed = call("download_and_install", {{"onEvent", 1}});
    EXPECT_TRUE(installed) << installed.error();
    EXPECT_TRUE(read_file(program) == release_bytes);
}

TEST_F(ServiceTest, ABadReleaseFailsWithTheReasonAndKeepsTheProgram) {
    // The length stays the same, so nothing but the signature can tell the file from the real
    // release.
    memory->replies[kReleaseUrl].body.front() = 'X';
    ASSERT_TRUE(call("check"));
    EXPECT_EQ(error_of(call("download_and_install", {{"onEvent", 1}})),
              "the update signature does not match the downloaded file");
    EXPECT_EQ(read_file(program), "old program");
    // "Finished" marks the end of the download, not a successful install. It is sent although the
    // signature check refuses the file, and only the command's answer tells the two apart.
    EXPECT_EQ(shell.log_of({"channel"}).back(), R"(channel main 1 {"event":"Finished"})");
}

// --- libcurl: https only --------------------------------------------------

TEST(UpdaterHttps, PlainHttpIsRefusedBeforeAnyRequestIsSent) {
    fake_server::FakeServer server;
    ASSERT_TRUE(server.start());
    std::string endpoint = server.base_url() + "/updates/latest.json";
    auto transfer = https_transfer();

    EXPECT_EQ(error_of(check(*transfer, {endpoint}, "", kRunning)), "update addresses must use https: " + endpoint);
    // The transfer itself refuses it as well, which also covers redirects.
    bool started = false;
    // Calling the transfer directly goes past the address check in check(), so this refusal is the
    // transfer's own.
    auto fetched = transfer->get(endpoint, kManifestTime,
                                 [&](std::optional<uint64_t>) -> Result<void> {
                                     started = true;
                                     return {};
                                 },
                                 [](std::string_view) -> Result<void> { return {}; });
    ASSERT_FALSE(fetched);
    EXPECT_NE(fetched.error().find("cannot download " + endpoint), std::string::npos) << fetched.error();
    EXPECT_FALSE(started);
    EXPECT_TRUE(server.requests().empty());

    // The same address without the https rule does reach the server.
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, endpoint.c_str());
    // The plus turns the lambda into a plain function pointer, which a variadic function needs.
    // Returning the full byte count tells libcurl that everything was taken; any other number
    // would end the transfer with an error.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    curl_easy_cleanup(curl);
    EXPECT_EQ(server.requests().size(), 1u);
}


TEST(UpdaterTimeLimit, AManifestHasMinutesAndADownloadTheTimeItsLengthNeeds) {
    using std::chrono::seconds;
    // A manifest's limit is the same for no length, an empty body and the largest download.
    for (std::optional<uint64_t> length : {std::optional<uint64_t>(), std::optional<uint64_t>(0),
                                           std::optional<uint64_t>(kDownloadLimit)})
        EXPECT_EQ(kManifestTime.total(length), std::chrono::minutes(3));
    EXPECT_EQ(kDownloadTime.total(0), std::chrono::minutes(5));
    // 32 MiB in 1024 seconds is 32 KiB per second, added to the fixed five minutes. The largest
    // download, 128 MiB, comes to 4096 seconds.
    EXPECT_EQ(kDownloadTime.total(32 << 20), std::chrono::minutes(5) + seconds(1024));
    // Without a length the largest download's time is allowed.
    EXPECT_EQ(kDownloadTime.total(std::nullopt), std::chrono::minutes(5) + seconds(4096));

    MemoryTransfer transfer;
    transfer.replies[kEndpoint] = {R"({"version":"0.8.0","url":"https://updates.example/f"})"};
    (void)check(transfer, {kEndpoint}, "", kRunning);
    // Shows that check() passes the manifest's limit to the transfer and not the longer one for
    // downloads. The result of the check does not matter here.
    EXPECT_EQ(transfer.limits.at(0).total(kDownloadLimit), std::chrono::minutes(3));
}

// A server that takes the connection and never answers: the transfer ends at its
// overall limit, long before libcurl's own 30 s connection timeout.
TEST(UpdaterHttps, AServerThatNeverAnswersEndsAtTheOverallLimit) {
    // The socket listens but accept is never called. The kernel still completes the TCP
    // connection, so the client connects and then waits for a TLS answer that does not come.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    // The port was left at 0 for the bind, so the kernel picked a free one; it has to be read back
    // to build the address.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/vantrel";

    auto fetched = https_transfer()->get(url, TimeLimit{std::chrono::seconds(1)},
                                         [](std::optional<uint64_t>) -> Result<void> { return {}; },
                                         [](std::string_view) -> Result<void> { return {}; });
    close(listener);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), "cannot download " + url + ": it took longer than 1 seconds");
}

TEST(UpdaterHttps, AServerWithoutATrustedCertificateIsRefused) {
    char pattern[] = "/tmp/vantrel-updater-tls-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    fs::path dir = pattern;
    std::string cert = (dir / "cert.pem").string();
    std::string key = (dir / "key.pem").string();
    // The certificate is signed by itself but names the right IP address. A refusal can therefore
    // only be about trust and not about a name that does not match.
    ASSERT_TRUE(run_quiet({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                           "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}));
    // The server takes a free port itself and names it once it listens.
    const fs::path said = dir / "s_server.out";
    pid_t server = spawn_quiet({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-www"},
                               said.string());
    ASSERT_GT(server, 0);
    const std::string accept = "ACCEPT 127.0.0.1:";
    std::string port;
    // Up to 400 tries with 50 ms between them give the server about 20 seconds to start.
    for (int i = 0; i < 400 && port.empty(); ++i) {
        const std::string text = read_file(said);
        if (auto at = text.find(accept), end = text.find('\n', at); at != std::string::npos && end != std::string::npos)
            port = text.substr(at + accept.size(), end - at - accept.size());
        else
            usleep(50000);
    }
    ASSERT_FALSE(port.empty()) << read_file(said);
    std::string url = "https://127.0.0.1:" + port + "/";

    bool started = false;
    auto fetched = https_transfer()->get(url, kManifestTime,
                                         [&](std::optional<uint64_t>) -> Result<void> {
                                             started = true;
                                             return {};
                                         },
                                         [](std::string_view) -> Result<void> { return {}; });
    ASSERT_FALSE(fetched);
    EXPECT_NE(fetched.error().find("certificate"), std::string::npos) << fetched.error();
    // The refusal comes during the TLS handshake, before there is any answer to hand to a handler.
    EXPECT_FALSE(started);

    // The server does answer a client that skips the verification.
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The first option turns off the check of the issuer, the second the check of the host name.
    // With both off the same server answers 200, so the refusal above was about the certificate
    // and not the connection.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    // libcurl writes the response code through a pointer to long, so a smaller type would be
    // overrun.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 200);
    curl_easy_cleanup(curl);

    // The server runs until it is told to stop. Waiting for it afterwards leaves no zombie process
    // and makes sure that it has ended before its key files are removed.
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vantrel
