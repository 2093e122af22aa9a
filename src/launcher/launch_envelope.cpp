/*
 * Builds the launch envelope the page asks for: a JSON payload describing this installation,
 * machine and requested launch, encrypted to a game server's X25519 key and wrapped in an outer
 * JSON signed by the installation's key. create_launch_envelope_blocking takes the identity and
 * the client's game folder from LauncherState. build_launch_envelope then reads time, hardware id
 * and device info from EnvelopeSources, writes the payload, decodes the server key, seals,
 * Base64-encodes and signs. The signed text uses the Base64 sealed payload exactly as it appears
 * in the envelope, so it can be rebuilt from the envelope's own fields.
 * launcher_create_launch_envelope turns both error results and thrown exceptions into an error
 * result.
 */
#include "launcher/launch_envelope.hpp"

#include <sodium.h>

#include <exception>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "launcher/hardware_id.hpp"
#include "launcher/launcher_state.hpp"

namespace tolm::launcher {

namespace {

// Written as "v" in both the payload and the outer envelope, so the two always carry the same
// format number.
constexpr int kFormatVersion = 1;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// Only reinterprets the view's bytes without copying, so the pointer is valid only while the
// viewed text lives.
const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

std::string_view text_of(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

base::Json write_launcher_record(const LauncherRecord& launcher) {
  base::Json value = base::Json::object();
  value["version"] = launcher.version;
  value["installationId"] = launcher.installation_id;
  return value;
}

base::Json write_launch_record(const LaunchRecord& launch) {
  base::Json value = base::Json::object();
  value["gameDir"] = launch.game_dir;
  value["clientKey"] = launch.client_key;
  value["serverId"] = launch.server_id;
  return value;
}

}  // namespace

// The lambdas defer the hardware id and the device scan to each build instead of running them once
// here.
EnvelopeSources default_envelope_sources(std::string launcher_version) {
  return EnvelopeSources{
      std::move(launcher_version),
      &base::real_clock(),
      &base::system_random(),
      [] { return hardware_id(); },
      [] { return collect_device_info(); },
  };
}

Result<std::string> format_collected_at(std::chrono::sys_seconds seconds,
                                        std::uint32_t nanoseconds) {
  using namespace std::chrono;
  // Moves whole seconds out of the nanoseconds so the fraction stays below one second:
  // 2'500'000'000 ns adds 2 s and leaves 500'000'000.
  seconds += std::chrono::seconds(nanoseconds / 1'000'000'000);
  nanoseconds %= 1'000'000'000;
  // floor rather than truncation keeps times before 1970 on the right day, so the time of day
  // below is never negative.
  const auto day = floor<days>(seconds);
  const year_month_day date(day);
  const int year = static_cast<int>(date.year());
  // RFC 3339 has a four-digit year, so a year the {:04} field cannot hold is refused rather than
  // written.
  if (year < 0 || year > 9999) return fail("год {} не записывается в RFC 3339", year);
  const hh_mm_ss time(seconds - day);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
                  time.seconds().count());
  if (nanoseconds != 0) {
    std::string fraction = fmt::format("{:09}", nanoseconds);
    // Nine zero-padded digits with trailing zeros cut: 500'000'000 becomes "5" and 1'200 becomes
    // "0000012". The value is non-zero here, so find_last_not_of always finds a digit.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  out += 'Z';
  return out;
}

Result<std::string> format_collected_at(base::Clock::system_time time) {
  using namespace std::chrono;
  const auto whole = floor<seconds>(time);
  // floor leaves a remainder in [0, 1 s), so the nanosecond count always fits the uint32_t of the
  // overload it calls.
  const auto nanos = duration_cast<nanoseconds>(time - whole).count();
  return format_collected_at(sys_seconds(whole), static_cast<std::uint32_t>(nanos));
}

std::string write_launch_payload(const LaunchPayload& payload) {
  base::Json value = base::Json::object();
  value["v"] = kFormatVersion;
  value["collectedAt"] = payload.collected_at;
  value["hwid"] = payload.hwid;
  value["launcher"] = write_launcher_record(payload.launcher);
  value["device"] = device_info_to_json(payload.device);
  value["launch"] = write_launch_record(payload.launch);
  // Texts that are not UTF-8 (a Linux path may be any bytes) are written with
  // U+FFFD in place of the bad bytes.
  return base::dump_json(value);
}

std::string write_launch_envelope(const LaunchEnvelope& envelope) {
  base::Json value = base::Json::object();
  value["v"] = kFormatVersion;
  value["installationId"] = envelope.installation_id;
  value["challenge"] = envelope.challenge;
  value["serverId"] = envelope.server_id;
  value["keyId"] = envelope.key_id;
  value["sealedPayload"] = envelope.sealed_payload;
  value["signature"] = envelope.signature;
  return base::dump_json(value);
}

std::string signed_message(std::string_view challenge, std::uint32_t server_id,
                           std::string_view key_id, std::string_view sealed_payload) {
  return fmt::format("TOLM_PLAY_V1\n{}\n{}\n{}\n{}", challenge, server_id, key_id, sealed_payload);
}

std::string seal_payload(std::string_view payload,
                         std::span<const unsigned char, 32> server_public_key,
                         base::RandomSource& random) {
  base::ensure_sodium();
  // Every secret below is wiped when it goes out of scope, on every path.
  base::SecretBytes ephemeral_secret(kKeyBytes);
  random.fill(ephemeral_secret.span());
  // Sized exactly for the output: a 100-byte payload gives 32 + 24 + 100 + 16 = 172 bytes.
  std::string sealed(kKeyBytes + kNonceBytes + payload.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // The ephemeral public key fills the first 32 bytes, which the server needs to derive the same
  // shared secret.
  crypto_scalarmult_curve25519_base(out, ephemeral_secret.data());

  base::SecretBytes shared(kKeyBytes);
  // A small-order server key makes the result all zeros; libsodium refuses
  // that, the format takes it as it comes.
  if (crypto_scalarmult_curve25519(shared.data(), ephemeral_secret.data(),
                                   server_public_key.data()) != 0) {
    // The buffer is set to zeros explicitly, so the key derivation below always runs on a defined
    // value.
    sodium_memzero(shared.data(), shared.size());
  }
  ephemeral_secret.wipe();

  base::SecretBytes content_key(kKeyBytes);
  const std::array<unsigned char, 16> zero_input{};
  // HChaCha20 keyed by the shared secret over 16 zero bytes gives the content key; the null
  // constant selects libsodium's default constants.
  crypto_core_hchacha20(content_key.data(), zero_input.data(), shared.data(), nullptr);
  shared.wipe();

  unsigned char* nonce = out + kKeyBytes;
  // Drawn after the ephemeral secret, so a scripted random source produces the same output bytes
  // on every run.
  random.fill(std::span<unsigned char>(nonce, kNonceBytes));
  unsigned long long sealed_length = 0;
  // Ciphertext and tag go right after the nonce and fill the buffer exactly. There is no
  // associated data; the outer fields are covered by the signature instead.
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceBytes, &sealed_length, bytes_of(payload),
                                             payload.size(), nullptr, 0, nullptr, nonce,
                                             content_key.data());
  return sealed;
}

Result<std::string> build_launch_envelope(const InstallationIdentity& identity,
                                          const std::string& client_key,
                                          const std::filesystem::path& game_dir,
                                          std::uint32_t server_id, std::string_view challenge,
                                          std::string_view seal_public_key, std::string_view key_id,
                                          const EnvelopeSources& sources) {
  // The time is read before anything else, so collectedAt marks the start of the build.
  auto collected_at = format_collected_at(sources.clock->system_now());
  if (!collected_at) return fail("Дата launchEnvelope: {}", collected_at.error());
  LaunchPayload payload{
      std::move(*collected_at),
      sources.hardware_id(),
      {sources.launcher_version, identity.installation_id},
      sources.device_info(),
      {game_dir.string(), client_key, server_id},
  };
  const std::string payload_text = write_launch_payload(payload);

  // The server key is looked at only after the payload is built.
  auto server_key = base::base64_decode_strict(seal_public_key);
  // Checked after the payload is written, so a bad key still costs the hardware id and device
  // scan.
  if (!server_key) return fail("Некорректный публичный ключ сервера: {}", server_key.error());
  if (server_key->size() != kKeyBytes) {
    return fail("Публичный ключ сервера должен содержать 32 байта");
  }
  // The size check above makes the fixed 32-byte span extent hold.
  const std::string sealed = seal_payload(
      payload_text, std::span<const unsigned char, 32>(bytes_of(*server_key), kKeyBytes),
      *sources.random);

  LaunchEnvelope envelope;
  envelope.installation_id = identity.installation_id;
  envelope.challenge = std::string(challenge);
  envelope.server_id = server_id;
  envelope.key_id = std::string(key_id);
  envelope.sealed_payload = base::base64_encode(sealed);
  // Signs over the Base64 text, not the raw sealed bytes.
  const auto signature = identity.signing_key.sign(
      signed_message(challenge, server_id, key_id, envelope.sealed_payload));
  envelope.signature = base::base64_encode(text_of(signature));
  return write_launch_envelope(envelope);
}

Result<std::string> create_launch_envelope_blocking(LauncherState& state, base::Store& store,
                                                    platform::DataProtector& protector,
                                                    const LaunchEnvelopeRequest& request,
                                                    const EnvelopeSources& sources) {
  // TOLM_TRY returns its error at once, so the folder is looked up only once an identity exists.
  TOLM_TRY(identity, get_or_create_identity(state, store, protector));
  TOLM_TRY(game_dir, client_game_dir(state, request.client_key));
  return build_launch_envelope(*identity, request.client_key, *game_dir, request.server_id,
                               request.challenge, request.seal_public_key, request.key_id, sources);
}

Result<base::Json> launcher_create_launch_envelope(LauncherState& state, base::Store& store,
                                                   platform::DataProtector& protector,
                                                   const LaunchEnvelopeRequest& request,
                                                   const EnvelopeSources& sources) {
  // Any std::exception thrown by the steps becomes an error result, so the command always answers
  // with a Result.
  try {
    TOLM_TRY(envelope, create_launch_envelope_blocking(state, store, protector, request, sources));
    // The page receives the envelope as one string.
    return base::Json(std::move(*envelope));
  } catch (const std::exception& error) {
    return fail("Не удалось создать launchEnvelope: {}", error.what());
  }
}

}  // namespace tolm::launcher
