#pragma once
// The launch envelope: a payload describing this installation and machine,
// sealed to a game server's X25519 key (ephemeral key agreement, HChaCha20,
// XChaCha20-Poly1305), and a signature by the installation's key over the
// server's challenge, server id, key id and the sealed payload.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/secrets.hpp"
#include "base/store.hpp"
#include "launcher/device_info.hpp"
#include "launcher/identity.hpp"
#include "platform/data_protection.hpp"

namespace tolm::launcher {

struct LauncherState;

// The command's arguments, as the page sends them.
struct LaunchEnvelopeRequest {
  std::string client_key;
  std::uint32_t server_id = 0;
  std::string challenge;
  std::string seal_public_key;  // Base64 of 32 bytes
  std::string key_id;
};

// Everything the build reads besides its arguments, so each byte can be fixed.
struct EnvelopeSources {
  std::string launcher_version;
  const base::Clock* clock = nullptr;
  base::RandomSource* random = nullptr;
  std::function<std::string()> hardware_id;
  std::function<DeviceInfo()> device_info;
};

// This machine: the real clock and random source, the process's hardware id
// and a fresh device scan per envelope.
EnvelopeSources default_envelope_sources(std::string launcher_version);

struct LauncherRecord {
  std::string version;
  std::string installation_id;
};

struct LaunchRecord {
  std::string game_dir;
  std::string client_key;
  std::uint32_t server_id = 0;
};

struct LaunchPayload {
  std::string collected_at;
  std::string hwid;
  LauncherRecord launcher;
  DeviceInfo device;
  LaunchRecord launch;
};

struct LaunchEnvelope {
  std::string installation_id;
  std::string challenge;
  std::uint32_t server_id = 0;
  std::string key_id;
  std::string sealed_payload;  // Base64
  std::string signature;       // Base64
};

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" in UTC, the fraction the nanoseconds
// without trailing zeros and only when not zero. Years outside 0..9999 fail.
Result<std::string> format_collected_at(std::chrono::sys_seconds seconds,
                                        std::uint32_t nanoseconds);
Result<std::string> format_collected_at(base::Clock::system_time time);

// Compact JSON, keys in their fixed order.
std::string write_launch_payload(const LaunchPayload& payload);
std::string write_launch_envelope(const LaunchEnvelope& envelope);

// "TOLM_PLAY_V1\n{challenge}\n{serverId}\n{keyId}\n{sealedPayload}"
std::string signed_message(std::string_view challenge, std::uint32_t server_id,
                           std::string_view key_id, std::string_view sealed_payload);

// Ephemeral public key (32) | nonce (24) | ciphertext and tag. The ephemeral
// secret is drawn first, then the nonce.
std::string seal_payload(std::string_view payload,
                         std::span<const unsigned char, 32> server_public_key,
                         base::RandomSource& random);

// The envelope JSON text, or the error text.
Result<std::string> build_launch_envelope(const InstallationIdentity& identity,
                                          const std::string& client_key,
                                          const std::filesystem::path& game_dir,
                                          std::uint32_t server_id, std::string_view challenge,
                                          std::string_view seal_public_key, std::string_view key_id,
                                          const EnvelopeSources& sources);

// Identity first (made and stored on a fresh installation, even when a later
// step fails), then the client's game folder, then the build.
Result<std::string> create_launch_envelope_blocking(LauncherState& state, base::Store& store,
                                                    platform::DataProtector& protector,
                                                    const LaunchEnvelopeRequest& request,
                                                    const EnvelopeSources& sources);

// The body of the command: the envelope text as a JSON string, or the error.
Result<base::Json> launcher_create_launch_envelope(LauncherState& state, base::Store& store,
                                                   platform::DataProtector& protector,
                                                   const LaunchEnvelopeRequest& request,
                                                   const EnvelopeSources& sources);

}  // namespace tolm::launcher
