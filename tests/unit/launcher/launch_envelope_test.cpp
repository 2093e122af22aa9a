/*
 * Checks the launch envelope code: format_collected_at and signed_message on fixed inputs,
 * build_launch_envelope against golden vectors and an external Python peer, and
 * launcher_create_launch_envelope run on a real store and key protector. Each envelope build gets
 * its inputs through EnvelopeSources, whose clock, random source, hardware id and device reader
 * are set by the fixture or by a golden case, so the output can be compared byte for byte. The
 * peer is optional: a test that needs it skips, or drops that part, when no python3 with nacl is
 * found. The fixture counts device reads, which shows at what point in a build the payload is
 * gathered.
 */
#include "launcher/launch_envelope.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "launcher/hardware_id.hpp"
#include "launcher/launcher_state.hpp"
#include "support/fake_random.hpp"
#include "support/temp_dir.hpp"

namespace tolm::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Views the text's own bytes in place, so the pointer is valid only while the string it came from
// lives.
const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

std::string text_of(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The hex seed must decode to at least 32 bytes, since the span takes exactly 32 from the start of
// the buffer.
InstallationIdentity identity_from(const std::string& id, const std::string& seed_hex) {
  const auto seed = test::from_hex(seed_hex);
  return {id, SigningKey::from_seed(std::span<const unsigned char, 32>(seed.data(), 32))};
}

// Reads a golden case's device object into DeviceInfo; every key must be present with the matching
// JSON type, and gpus keeps the array's order.
DeviceInfo device_from_json(const base::Json& d) {
  DeviceInfo info;
  info.cpu = {d["cpu"]["name"], d["cpu"]["physicalCores"], d["cpu"]["logicalCores"]};
  info.os = {d["os"]["name"], d["os"]["version"], d["os"]["build"], d["os"]["arch"]};
  info.memory.total_bytes = d["memory"]["totalBytes"];
  for (const auto& g : d["gpus"])
    info.gpus.push_back({g["name"], g["driverVersion"], g["memoryBytes"]});
  return info;
}

// The fixed device that every fixture-built source reports; the expected payload in the Python
// peer test spells out these same values.
DeviceInfo sample_device() {
  return {{"CPU", 4, 8}, {"Debian", "6.1", "#1", "x86_64"}, {1024}, {{"GPU", "1.0", 2048}}};
}

// The verdict of the independent implementation, or why there is none.
struct PythonPeer {
  std::string python;  // empty: not available
  // The peer script is found through the fixtures folder given at build time.
  fs::path script = fs::path(TOLM_FIXTURES_DIR) / "envelope_peer.py";

  // Tries the absolute path first, then whatever python3 the shell finds, and keeps the first one
  // that can import nacl.bindings; if neither can, python stays empty and callers skip.
  PythonPeer() {
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
      const std::string probe =
          std::string(candidate) + " -c 'import nacl.bindings' >/dev/null 2>&1";
      if (std::system(probe.c_str()) == 0) {
        python = candidate;
        return;
      }
    }
  }

  // Runs "open" on a request file; the exit status and what it printed.
  std::pair<int, std::string> open(const test::TempDir& dir, const base::Json& request) const {
    const fs::path file = dir / "request.json";
    test::write_file(file, base::dump_json(request));
    // stderr is merged into the pipe, so a failing peer's message comes back as the output shown
    // in assertion messages.
    const std::string command = python + " " + script.string() + " open " + file.string() + " 2>&1";
    // The pclose deleter closes the pipe on an early return; on the normal path release hands the
    // pipe to the explicit pclose below, so it is closed once and its status is kept.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return {-1, "popen failed"};
    std::string out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
    const int status = ::pclose(pipe.release());
    // A normal exit gives the script's exit code; a signal or other abnormal end reads as -1, the
    // same value as a failed popen.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }
};

class LaunchEnvelopeTest : public ::testing::Test {
 protected:
  // The sources use a fixed version, clock_, a 64-character hardware id, and a device reader that
  // counts each call in device_reads_. The lambda captures this, so the sources must not outlive
  // the fixture.
  EnvelopeSources fixed_sources(base::RandomSource& random) {
    EnvelopeSources sources;
    sources.launcher_version = "0.1.16";
    sources.clock = &clock_;
    sources.random = &random;
    sources.hardware_id = [] { return std::string(64, 'c'); };
    sources.device_info = [this] {
      ++device_reads_;
      return sample_device();
    };
    return sources;
  }

  // Opens what the command works with in the test's folder: the store and the
  // key protector, beside state_.
  void open_command() {
    // Must run before create_envelope, which dereferences store_ and protector_ without checking
    // them.
    store_ = base::Store::open(dir_ / "launcher.json").value();
    protector_ = platform::make_user_key_protector(dir_ / "keys");
  }
  // Gives the client a game folder, as choosing one does.
  void give_folder(const std::string& client_key, const fs::path& game_dir) {
    // clients is guarded by clients_mutex; client_entry_or_default adds the record when the key is
    // new.
    std::lock_guard lock(state_.clients_mutex);
    client_entry_or_default(state_.clients, client_key).game_dir = game_dir;
  }
  Result<base::Json> create_envelope(const LaunchEnvelopeRequest& request,
                                     const EnvelopeSources& sources) {
    return launcher_create_launch_envelope(state_, *store_, *protector_, request, sources);
  }

  base::ManualClock clock_;  // 2025-03-07T00:00:00Z
  int device_reads_ = 0;
  test::TempDir dir_;
  LauncherState state_;
  std::shared_ptr<base::Store> store_;
  std::unique_ptr<platform::DataProtector> protector_;
};

// The fraction keeps only the digits it needs: 500000000 ns becomes .5, 1000 ns becomes .000001,
// and zero drops the fraction. Years 0 through 9999 are accepted.
TEST(FormatCollectedAt, WritesRfc3339WithTheShortestNanosecondFraction) {
  using std::chrono::sys_days;
  // 3723 seconds past midnight is 1 hour, 2 minutes and 3 seconds, hence 01:02:03 in every case
  // built from day.
  const auto day = std::chrono::sys_seconds(sys_days{std::chrono::year{2025} / 3 / 7}) + 3723s;
  struct Case {
    std::chrono::sys_seconds seconds;
    std::uint32_t nanoseconds;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {day, 0, "2025-03-07T01:02:03Z"},
      {day, 500'000'000, "2025-03-07T01:02:03.5Z"},
      {day, 123'456'789, "2025-03-07T01:02:03.123456789Z"},
      {day, 1'000, "2025-03-07T01:02:03.000001Z"},
      {std::chrono::sys_seconds{}, 0, "1970-01-01T00:00:00Z"},
      {std::chrono::sys_seconds(sys_days{std::chrono::year{9999} / 12 / 31}) + 86399s, 999'999'999,
       "9999-12-31T23:59:59.999999999Z"},
      {std::chrono::sys_seconds(sys_days{std::chrono::year{0} / 1 / 1}), 0, "0000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_collected_at(c.seconds, c.nanoseconds).value(), c.expected);

  // Year 10000 would need five digits, so it is refused with a message instead of being written;
  // year -1 is refused as well.
  const auto late =
      format_collected_at(std::chrono::sys_seconds(sys_days{std::chrono::year{10000} / 1 / 1}), 0);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "год 10000 не записывается в RFC 3339");
  EXPECT_FALSE(
      format_collected_at(std::chrono::sys_seconds(sys_days{std::chrono::year{-1} / 12 / 31}), 0));
}

// The message is the version tag, challenge, server id, key id and sealed payload joined by line
// feeds, with nothing escaped. A challenge that holds a line feed therefore adds a line, and the
// largest 32-bit unsigned server id is written out in full.
TEST(SignedMessage, JoinsTheFiveLinesWithoutAFinalLineFeed) {
  EXPECT_EQ(signed_message("c", 0, "k", "AAAA"), "TOLM_PLAY_V1\nc\n0\nk\nAAAA");
  EXPECT_EQ(signed_message("a\nb", 4294967295U, "", "x="), "TOLM_PLAY_V1\na\nb\n4294967295\n\nx=");
}

// Each golden case fixes every input, so the public key, the payload text and the whole envelope
// must all match the recorded text exactly.
TEST_F(LaunchEnvelopeTest, GoldenVectorsMatchTheIndependentImplementationByteForByte) {
  const auto fixture = base::parse_json_strict(test::read_file(fs::path(TOLM_FIXTURES_DIR) /
                                                               "launch_envelope_golden.json"))
                           .value();
  for (const auto& c : fixture["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto& in = c["inputs"];
    base::ManualClock clock;
    // A fresh ManualClock starts at the moment noted on clock_, 1741305600 Unix seconds, so
    // advancing by the difference plus the nanoseconds puts system_now at the case's instant.
    clock.advance(std::chrono::seconds(in["unixSeconds"].get<std::int64_t>() - 1741305600) +
                  std::chrono::nanoseconds(in["nanoseconds"].get<std::int64_t>()));
    // The scripted draws are handed out in order: the ephemeral secret first, then the nonce.
    test::ScriptedRandom random({in["ephemeralSecret"], in["nonce"]});
    EnvelopeSources sources;
    sources.launcher_version = in["version"];
    sources.clock = &clock;
    sources.random = &random;
    sources.hardware_id = [&] { return in["hwid"].get<std::string>(); };
    sources.device_info = [&] { return device_from_json(in["device"]); };
    const auto identity = identity_from(in["installationId"], in["seed"]);
    EXPECT_EQ(base::base64_encode(text_of(identity.signing_key.public_key())), c["publicKey"]);

    // The payload is also built by hand from the same inputs, so a mismatch shows whether the
    // payload text or the sealing differs.
    LaunchPayload payload{format_collected_at(clock.system_now()).value(),
                          in["hwid"],
                          {in["version"], in["installationId"]},
                          device_from_json(in["device"]),
                          {in["gameDir"], in["clientKey"], in["serverId"]}};
    EXPECT_EQ(write_launch_payload(payload), c["payload"].get<std::string>());

    const auto envelope = build_launch_envelope(
        identity, in["clientKey"], fs::path(in["gameDir"].get<std::string>()), in["serverId"],
        in["challenge"].get<std::string>(), in["sealPublicKey"].get<std::string>(),
        in["keyId"].get<std::string>(), sources);
    ASSERT_TRUE(envelope) << envelope.error();
    EXPECT_EQ(*envelope, c["envelope"].get<std::string>());
    // Nothing left over shows the build drew exactly the two scripted values and no more.
    EXPECT_EQ(random.remaining(), 0u);
  }
}

TEST_F(LaunchEnvelopeTest, AnEnvelopeSealedHereOpensAndVerifiesInTheIndependentImplementation) {
  // The server key pair is random, so only the peer can check the result: it must open the sealed
  // payload with the server secret and verify the signature with the identity's public key.
  const PythonPeer peer;
  if (peer.python.empty()) GTEST_SKIP() << "python3 with nacl is not installed";
  unsigned char server_secret[32];
  unsigned char server_public[32];
  randombytes_buf(server_secret, sizeof server_secret);
  crypto_scalarmult_curve25519_base(server_public, server_secret);
  const auto identity = generate_identity();
  auto sources = fixed_sources(base::system_random());
  // 250 ms past the clock's start is written as .25 in collectedAt, as the expected text shows.
  clock_.advance(250ms);

  const auto envelope =
      build_launch_envelope(identity, "main", "/srv/игры/tolm", 77, "challenge\nwith a line feed",
                            base::base64_encode(text_of(server_public)), "key-1", sources);
  ASSERT_TRUE(envelope) << envelope.error();

  const auto public_key = identity.signing_key.public_key();
  // The peer prints the opened payload. The expected text fixes the key order, keeps the Cyrillic
  // folder unescaped, and writes serverId as a number.
  const auto [status, out] =
      peer.open(dir_, {{"envelope", *envelope},
                       {"serverSecret", hex_lower(text_of(server_secret))},
                       {"publicKey", base::base64_encode(text_of(public_key))}});
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(
      out, R"({"v":1,"collectedAt":"2025-03-07T00:00:00.25Z","hwid":")" + std::string(64, 'c') +
               R"(","launcher":{"version":"0.1.16","installationId":")" + identity.installation_id +
               R"("},"device":{"cpu":{"name":"CPU","physicalCores":4,"logicalCores":8},)"
               R"("os":{"name":"Debian","version":"6.1","build":"#1","arch":"x86_64"},)"
               R"("memory":{"totalBytes":1024},)"
               R"("gpus":[{"name":"GPU","driverVersion":"1.0","memoryBytes":2048}]},)"
               R"("launch":{"gameDir":"/srv/игры/tolm","clientKey":"main","serverId":77}})");

  // Any other identity's key does not verify it.
  const auto stranger = generate_identity().signing_key.public_key();
  const auto [refused, why] =
      peer.open(dir_, {{"envelope", *envelope},
                       {"serverSecret", hex_lower(text_of(server_secret))},
                       {"publicKey", base::base64_encode(text_of(stranger))}});
  EXPECT_NE(refused, 0) << why;
}

TEST_F(LaunchEnvelopeTest, TheSignatureCoversEveryFieldOfTheMessage) {
  const auto identity = generate_identity();
  auto sources = fixed_sources(base::system_random());
  unsigned char server_public[32];
  randombytes_buf(server_public, sizeof server_public);
  const auto text =
      build_launch_envelope(identity, "main", "/g", 9, "chal",
                            base::base64_encode(text_of(server_public)), "kid", sources)
          .value();
  const auto envelope = base::parse_json_strict(text).value();
  // The envelope's keys must appear in exactly this order in the written text.
  const std::vector<std::string> keys = {"v",     "installationId", "challenge", "serverId",
                                         "keyId", "sealedPayload",  "signature"};
  std::vector<std::string> actual;
  for (auto it = envelope.begin(); it != envelope.end(); ++it) actual.push_back(it.key());
  EXPECT_EQ(actual, keys);
  const std::string sealed = envelope["sealedPayload"];
  const std::string signature_b64 = envelope["signature"];
  // A 64-byte signature in padded Base64 is 22 groups of four characters, which makes 88.
  EXPECT_EQ(signature_b64.size(), 88u);
  const auto signature = base::base64_decode_strict(signature_b64).value();
  const auto public_key = identity.signing_key.public_key();
  // Checks the detached signature with libsodium over the message's bytes and the identity's
  // public key.
  auto verifies = [&](const std::string& message) {
    return crypto_sign_verify_detached(bytes_of(signature), bytes_of(message), message.size(),
                                       public_key.data()) == 0;
  };
  std::string other_sealed = sealed;
  // Toggling between A and B changes the character while keeping it valid Base64, so only the
  // content differs.
  other_sealed[10] = other_sealed[10] == 'A' ? 'B' : 'A';
  // Only the exact five-line message verifies; one changed character in any field, or an added
  // trailing line feed, must fail.
  EXPECT_TRUE(verifies(signed_message("chal", 9, "kid", sealed)));
  EXPECT_FALSE(verifies(signed_message("chal", 9, "kid", other_sealed)));
  EXPECT_FALSE(verifies(signed_message("chaL", 9, "kid", sealed)));
  EXPECT_FALSE(verifies(signed_message("chal", 90, "kid", sealed)));
  EXPECT_FALSE(verifies(signed_message("chal", 9, "kid ", sealed)));
  EXPECT_FALSE(verifies(signed_message("chal", 9, "kid", sealed) + "\n"));
}

// Every key, good or bad, still costs one device read, which shows the payload is gathered before
// the server key is decoded and checked.
TEST_F(LaunchEnvelopeTest, ServerKeysAreCheckedAfterThePayloadIsBuilt) {
  const auto identity = generate_identity();
  auto sources = fixed_sources(base::system_random());
  struct Case {
    std::string key;
    std::string error;  // empty: accepted
  };
  // 32 bytes encode to 44 characters, so cutting one off leaves a length that is not a multiple of
  // four, which is the first error case.
  const std::string key32 = base::base64_encode(std::string(32, '\x09'));
  const std::vector<Case> cases = {
      {key32, ""},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", ""},  // small order: sealed all the same
      {key32.substr(0, 43),
       "Некорректный публичный ключ сервера: некорректный Base64: длина не кратна 4"},
      {base::base64_encode(std::string(31, '\x09')),
       "Публичный ключ сервера должен содержать 32 байта"},
      {base::base64_encode(std::string(33, '\x09')),
       "Публичный ключ сервера должен содержать 32 байта"},
      {"", "Публичный ключ сервера должен содержать 32 байта"},
      {"!!!!", "Некорректный публичный ключ сервера: некорректный Base64"},
  };
  for (const auto& c : cases) {
    const int reads_before = device_reads_;
    const auto envelope =
        build_launch_envelope(identity, "main", "/g", 1, "c", c.key, "k", sources);
    EXPECT_EQ(device_reads_, reads_before + 1) << c.key;
    if (c.error.empty()) {
      EXPECT_TRUE(envelope) << c.key << ": " << envelope.error();
    } else {
      ASSERT_FALSE(envelope) << c.key;
      EXPECT_EQ(envelope.error(), c.error);
    }
  }
}

TEST_F(LaunchEnvelopeTest, SmallOrderServerKeysSealUnderTheAllZeroSharedSecret) {
  // Points of order 1, 2, 4 and 8, canonical and not: X25519 with any
  // clamped scalar gives 0 for them, which libsodium reports as a failure.
  const std::vector<std::string> keys = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  const PythonPeer peer;
  const auto identity = generate_identity();
  auto sources = fixed_sources(base::system_random());
  unsigned char zero_key[32];
  const unsigned char zeros[32] = {};
  // zero_key is HChaCha20 of a zero key and zero input, the key this test expects the sealer to
  // derive from an all-zero shared secret.
  crypto_core_hchacha20(zero_key, zeros, zeros, nullptr);
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    const auto text =
        build_launch_envelope(identity, "m", "/g", 1, "c",
                              base::base64_encode(text_of(test::from_hex(key))), "k", sources);
    ASSERT_TRUE(text) << text.error();
    const auto envelope = base::parse_json_strict(*text).value();
    const auto sealed =
        base::base64_decode_strict(envelope["sealedPayload"].get<std::string>()).value();
    // The sealed bytes hold 32 bytes, then a 24-byte nonce at offset 32, then the ciphertext from
    // offset 56 whose last 16 bytes are the tag; the plain text is what remains.
    std::string plain(sealed.size() - 56 - 16, '\0');
    unsigned long long plain_length = 0;
    ASSERT_EQ(
        crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(plain.data()), &plain_length, nullptr,
            bytes_of(sealed) + 56, sealed.size() - 56, nullptr, 0, bytes_of(sealed) + 32, zero_key),
        0);
    // Decryption succeeding already proves the key; the prefix check confirms that the plain text
    // is a payload.
    EXPECT_EQ(plain.rfind("{\"v\":1,", 0), 0u);
    // Without the peer only the local decryption is checked; with it, the peer is given the zero
    // shared secret directly in place of a server secret.
    if (!peer.python.empty()) {
      const auto public_key = identity.signing_key.public_key();
      const auto [status, out] =
          peer.open(dir_, {{"envelope", *text},
                           {"sharedSecret", std::string(64, '0')},
                           {"publicKey", base::base64_encode(text_of(public_key))}});
      EXPECT_EQ(status, 0) << out;
      EXPECT_EQ(out, plain);
    }
  }
}

// Each build draws a new ephemeral key and nonce from the system random source, so the sealed
// payload and the signature differ. The first 43 Base64 characters span the leading 32 bytes, so
// they differ too.
TEST_F(LaunchEnvelopeTest, TwoEnvelopesForTheSameArgumentsDiffer) {
  const auto identity = generate_identity();
  auto sources = fixed_sources(base::system_random());
  const std::string key = base::base64_encode(std::string(32, '\x09'));
  const auto a = base::parse_json_strict(
                     build_launch_envelope(identity, "m", "/g", 1, "c", key, "k", sources).value())
                     .value();
  const auto b = base::parse_json_strict(
                     build_launch_envelope(identity, "m", "/g", 1, "c", key, "k", sources).value())
                     .value();
  EXPECT_NE(a["sealedPayload"], b["sealedPayload"]);
  EXPECT_NE(a["signature"], b["signature"]);
  EXPECT_NE(a["sealedPayload"].get<std::string>().substr(0, 43),
            b["sealedPayload"].get<std::string>().substr(0, 43));  // other ephemeral key
}

// Each invalid byte, 0xFF and 0xFE, becomes one U+FFFD, encoded as EF BF BD, instead of failing
// the write; a build with such a folder still succeeds.
TEST_F(LaunchEnvelopeTest, AGameFolderThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  const auto identity =
      identity_from("00112233445566778899aabbccddeeff",
                    "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
  LaunchPayload payload{"t",
                        "h",
                        {"0.1.16", identity.installation_id},
                        sample_device(),
                        {std::string("/g/\xff\xfe"), "m", 1}};
  const std::string text = write_launch_payload(payload);
  EXPECT_NE(text.find("\"gameDir\":\"/g/\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos) << text;
  auto sources = fixed_sources(base::system_random());
  EXPECT_TRUE(build_launch_envelope(identity, "m", fs::path("/g/\xff"), 1, "c",
                                    base::base64_encode(std::string(32, '\x01')), "k", sources));
}

// The command answers the envelope as a JSON string value, not an object, and the identity's seed
// must appear in the answer neither as Base64 nor as lower-case hex.
TEST_F(LaunchEnvelopeTest, TheCommandAnswersAJsonStringAndNeverTheKey) {
  open_command();
  give_folder("main", "/games/tolm");
  auto sources = fixed_sources(base::system_random());
  const LaunchEnvelopeRequest request{"main", 5, "c", base::base64_encode(std::string(32, '\x05')),
                                      "k"};
  const auto answer = create_envelope(request, sources);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(answer->is_string());
  const auto envelope = base::parse_json_strict(answer->get<std::string>()).value();
  // The command loaded or created the identity in state_.identity_slot, and the envelope carries
  // that identity's id.
  EXPECT_EQ(envelope["installationId"], state_.identity_slot->installation_id);
  EXPECT_EQ(envelope["serverId"], 5);

  const auto seed = state_.identity_slot->signing_key.seed();
  const std::string page_text = base::dump_json(*answer);
  EXPECT_EQ(page_text.find(base::base64_encode(seed.view())), std::string::npos);
  EXPECT_EQ(page_text.find(hex_lower(seed.view())), std::string::npos);
}

// The identity is stored even though the folder check fails, and the device is never read, so the
// folder is checked before any payload is built.
TEST_F(LaunchEnvelopeTest, AClientWithoutAFolderStillGetsTheIdentityCreated) {
  open_command();
  auto sources = fixed_sources(base::system_random());
  const LaunchEnvelopeRequest request{"nowhere", 1, "c",
                                      base::base64_encode(std::string(32, '\x05')), "k"};
  const auto answer = create_envelope(request, sources);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Папка с игрой не выбрана");
  EXPECT_TRUE(base::Store::open(dir_ / "launcher.json").value()->has(kIdentityStoreKey));
  EXPECT_EQ(device_reads_, 0);
}

// An exception thrown by a source during the build comes back as an error whose text is prefixed
// with the command's wrapper text.
TEST_F(LaunchEnvelopeTest, ATaskFailureGetsTheCommandsWrapperText) {
  open_command();
  give_folder("main", "/games/tolm");
  auto sources = fixed_sources(base::system_random());
  sources.device_info = []() -> DeviceInfo { throw std::runtime_error("boom"); };
  const LaunchEnvelopeRequest request{"main", 1, "c", base::base64_encode(std::string(32, '\x05')),
                                      "k"};
  const auto answer = create_envelope(request, sources);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Не удалось создать launchEnvelope: boom");
}

}  // namespace
}  // namespace tolm::launcher
