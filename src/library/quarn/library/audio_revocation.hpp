// Where the library withdraws audio preview copies: when an installation is removed and when
// lazer integration is switched off. The audio preview, which builds on the library, installs
// the work at start-up; until then both calls do nothing.
#pragma once

#include <cstdint>
#include <functional>

#include "quarn/common/app_handle.hpp"

namespace quarn::library {

struct AudioRevocation {
  // Forgets the installation's loopback streams, empties the audio-resolution cache and
  // withdraws and deletes the installation's audio copies.
  std::function<void(AppHandle*, std::int64_t)> installation_removed;
  // Forgets every stream, empties the cache and withdraws and deletes every audio copy.
  std::function<void(AppHandle*)> all;
};

void set_audio_revocation(AudioRevocation revocation);

// Never fail; the handle may be null.
void revoke_installation_audio(AppHandle* handle, std::int64_t installation_id);
void revoke_all_audio(AppHandle* handle);

}  // namespace quarn::library
