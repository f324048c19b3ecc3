/*
 * Holds one process-wide set of callbacks, replaceable at run time, and forwards revocations for
 * one installation or for all to it; a callback that is not set is skipped.
 */
#include "quarn/library/audio_revocation.hpp"

#include <mutex>

namespace quarn::library {
namespace {

std::mutex& revocation_mutex() {
  static std::mutex mutex;
  return mutex;
}

AudioRevocation& installed() {
  static AudioRevocation revocation;
  return revocation;
}

// Returns a copy so that callbacks run after the mutex is released; one that called
// set_audio_revocation would otherwise deadlock.
AudioRevocation current() {
  std::lock_guard lock(revocation_mutex());
  return installed();
}

}  // namespace

void set_audio_revocation(AudioRevocation revocation) {
  std::lock_guard lock(revocation_mutex());
  installed() = std::move(revocation);
}

void revoke_installation_audio(AppHandle* handle, std::int64_t installation_id) {
  const auto revocation = current();
  if (revocation.installation_removed) revocation.installation_removed(handle, installation_id);
}

void revoke_all_audio(AppHandle* handle) {
  const auto revocation = current();
  if (revocation.all) revocation.all(handle);
}

}  // namespace quarn::library
