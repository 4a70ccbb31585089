/*
 * Masks log lines in two steps: values of JSON members with secret names first, then those same
 * values wherever else they stand. MaskSecretValues keeps found values for one line; SecretMask
 * keeps them across lines and adds header values from Before.
 */
#include "nimbrel/graphql/redact.h"

#include <mutex>
#include <utility>

#include "nimbrel/graphql/internal/secrets.h"

namespace nimbrel::graphql {

std::string MaskSecretValues(std::string_view line, std::span<const std::string> names) {
  internal::SecretValues found;
  std::string out;
  if (!internal::MaskMembers(line, internal::SecretNames(names), found, out)) {
    return std::string(line);
  }
  // A value may also stand ahead of the member that revealed it, so the whole text is searched
  // again.
  found.MaskIn(out);
  return out;
}

struct SecretMask::State {
  explicit State(std::span<const std::string> names) : names(names) {}

  const internal::SecretNames names;
  std::mutex mutex;
  // Built from names, which must stay declared above it.
  internal::KnownKeys keys{names};  // under mutex
  internal::SecretValues learned;   // under mutex
};

SecretMask::SecretMask(std::span<const std::string> names)
    : state_(std::make_unique<State>(names)) {}

SecretMask::~SecretMask() = default;

bool SecretMask::Mask(std::string_view line, std::string& out) {
  const std::lock_guard lock(state_->mutex);
  if (internal::MaskMembers(line, state_->keys, state_->learned, out)) {
    state_->learned.MaskIn(out);
    return true;
  }
  // A line with no secret member may still quote a value learned earlier.
  return state_->learned.Mask(line, out);
}

std::string SecretMask::Mask(std::string_view line) {
  std::string out;
  return Mask(line, out) ? out : std::string(line);
}

void SecretMask::Before(Attempt& attempt) {
  const std::lock_guard lock(state_->mutex);
  for (const auto& [name, value] : attempt.header) {
    if (state_->keys.Names(name)) state_->learned.AddText(value);
  }
}

std::function<void(std::string_view)> MaskSecrets(std::function<void(std::string_view)> log,
                                                  std::shared_ptr<SecretMask> mask) {
  return [log = std::move(log), mask = std::move(mask)](std::string_view line) {
    if (!log) return;
    std::string out;
    // Mask has released its lock by now, so log may use the same mask; a masked view lasts only
    // for this call.
    log(mask->Mask(line, out) ? std::string_view(out) : line);
  };
}

std::function<void(std::string_view)> MaskSecrets(std::function<void(std::string_view)> log,
                                                  std::vector<std::string> names) {
  return MaskSecrets(std::move(log), std::make_shared<SecretMask>(names));
}

}  // namespace nimbrel::graphql
