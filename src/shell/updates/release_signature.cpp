#include "shell/updates/release_signature.hpp"

#include <sodium.h>

#include <algorithm>
#include <ranges>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/base64.hpp"

namespace tolm::shell {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  std::string text;
  for (const std::uint8_t byte : std::views::reverse(id)) text += fmt::format("{:02X}", byte);
  return text;
}

}  // namespace

Result<ReleaseSignature> parse_release_signature(std::string_view text) {
  const auto refuse = [](std::string_view why) {
    return fail("подпись релиза повреждена: {}", why);
  };
  const auto lines = split_lines(text);
  if (lines.size() != 4) return refuse("ожидались четыре строки");
  if (!lines[0].starts_with(kUntrustedPrefix)) return refuse("нет строки комментария");
  if (!lines[2].starts_with(kTrustedPrefix)) return refuse("нет строки доверенного комментария");

  const auto raw = base::base64_decode_strict(lines[1]);
  if (!raw) return refuse(raw.error());
  if (raw->size() != 2 + 8 + 64) return refuse("неверная длина подписи");
  ReleaseSignature signature;
  const std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  if (algorithm == "ED") {
    signature.algorithm = SignatureAlgorithm::prehashed;
  } else if (algorithm == "Ed") {
    signature.algorithm = SignatureAlgorithm::whole_file;
  } else {
    return refuse("неизвестный алгоритм подписи");
  }
  std::copy_n(raw->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, signature.signature.begin());

  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  const auto global = base::base64_decode_strict(lines[3]);
  if (!global) return refuse(global.error());
  if (global->size() != 64) return refuse("неверная длина подписи доверенного комментария");
  std::copy_n(global->begin(), 64, signature.global_signature.begin());
  return signature;
}

struct SignatureCheck::State {
  ReleaseSignature signature;
  std::array<std::uint8_t, 32> public_key{};
  crypto_generichash_state hash{};
  std::string content;  // whole-file signatures only
};

SignatureCheck::SignatureCheck(std::unique_ptr<State> state) : state_(std::move(state)) {}
SignatureCheck::SignatureCheck(SignatureCheck&&) noexcept = default;
SignatureCheck& SignatureCheck::operator=(SignatureCheck&&) noexcept = default;
SignatureCheck::~SignatureCheck() = default;

Result<SignatureCheck> SignatureCheck::create(const ReleaseSignature& signature,
                                              const appconfig::UpdaterPublicKey& key) {
  if (sodium_init() < 0) return fail("libsodium не инициализирован");
  if (signature.key_id != key.key_id) {
    return fail("подпись релиза сделана другим ключом ({})", key_id_text(signature.key_id));
  }
  auto state = std::make_unique<State>();
  state->signature = signature;
  state->public_key = key.public_key;
  crypto_generichash_init(&state->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  return SignatureCheck(std::move(state));
}

void SignatureCheck::update(std::string_view bytes) {
  if (state_->signature.algorithm == SignatureAlgorithm::prehashed) {
    crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size());
  } else {
    state_->content.append(bytes);
  }
}

Status SignatureCheck::finish() {
  const ReleaseSignature& signature = state_->signature;
  const unsigned char* public_key = state_->public_key.data();
  int verified = -1;
  if (signature.algorithm == SignatureAlgorithm::prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state_->hash, digest.data(), digest.size());
    verified = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                           public_key);
  } else {
    verified = crypto_sign_verify_detached(
        signature.signature.data(), reinterpret_cast<const unsigned char*>(state_->content.data()),
        state_->content.size(), public_key);
  }
  if (verified != 0) return fail("подпись релиза не сходится с файлом");

  // The trusted comment is bound to this file's signature.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), public_key) != 0) {
    return fail("подпись доверенного комментария неверна");
  }
  return {};
}

Status verify_release_signature(const ReleaseSignature& signature,
                                const appconfig::UpdaterPublicKey& key, std::string_view content) {
  TOLM_TRY(check, SignatureCheck::create(signature, key));
  check->update(content);
  return check->finish();
}

}  // namespace tolm::shell
