/*
 * Opens a share package as a byte stream plus the task that produces it, whichever of two library
 * kinds the source belongs to. Sources starting with "lazer:" are parsed as identities and checked
 * against the requested selection; other sources are treated as paths. Both kinds are wrapped in
 * the same reader and task types, so the sender reads exact lengths and checks for the end without
 * knowing which it has. Progress events for the page are also built here.
 */
#include "quarn/upload/package_source.hpp"

#include <algorithm>

#include "quarn/common/text.hpp"
#include "quarn/library/lazer_opt_in.hpp"
#include "quarn/library/source_identity.hpp"
#include "quarn/upload/cancellation.hpp"

namespace quarn::upload {
namespace {

namespace fs = std::filesystem;
using source_identity::LazerSourceIdentity;
using Form = LazerSourceIdentity::Form;

std::string lossy_text(const fs::path& path) {
  return text::decode_utf8_lossy(path.native());
}

// Which lazer item the package is, and the difficulties wanted of it.
struct LazerItem {
  std::string type;
  std::string id;
  std::vector<std::string> hashes;
};

Result<LazerItem> lazer_item(const LazerSourceIdentity& source, bool is_skin,
                             const std::vector<fs::path>& difficulties) {
  LazerItem item;
  if (is_skin) {
    if (source.form != Form::skin) {
      return fail("Requested skin package but source identity is not a skin");
    }
    item.type = "skin";
    item.id = text::ascii_lower(source.skin_id);
  } else {
    if (source.form == Form::skin)
      return fail("Requested beatmap package but source identity is a skin");
    if (source.form == Form::difficulty) {
      return fail(
          "Cannot package difficulty directly as a share source; target parent beatmap set");
    }
    item.type = "beatmap";
    item.id = text::ascii_lower(source.set_id);
  }
  // Each entry must parse as a difficulty identity even when a skin is requested, but only a
  // beatmap package also requires the same installation and set. One wrong entry fails the whole
  // request, so a package is never built from part of a selection.
  for (const auto& path : difficulties) {
    const std::string entry = lossy_text(path);
    QUARN_TRY(const auto difficulty, LazerSourceIdentity::parse(entry));
    if (difficulty.form != Form::difficulty) {
      return fail("Invalid difficulty identity in selected_difficulties: '" + entry + "'");
    }
    if (!is_skin) {
      if (difficulty.installation_id != source.installation_id) {
        return fail("Selected difficulty belongs to installation " +
                    std::to_string(difficulty.installation_id) +
                    ", but package is for installation " + std::to_string(source.installation_id));
      }
      if (difficulty.set_id != source.set_id) {
        return fail("Selected difficulty belongs to set " + difficulty.set_id +
                    ", but package is for set " + source.set_id);
      }
    }
    if (!difficulty.extra.empty()) item.hashes.push_back(difficulty.extra);
  }
  return item;
}

}  // namespace

// Forwards to whichever reader the variant holds, so each alternative must offer this same
// signature. A result of 0 means the end of the stream.
Result<std::size_t> PackageReader::read(char* data, std::size_t size, std::stop_token stop) {
  return std::visit([&](auto& reader) { return reader.read(data, size, stop); }, reader_);
}

Status PackageTask::wait() const {
  return std::visit([](const auto& task) { return task.wait(); }, task_);
}

void PackageTask::abort() {
  std::visit([](auto& task) { task.abort(); }, task_);
}

// A read may return fewer bytes than asked: for 10 bytes, a read of 6 is followed by a request for
// the remaining 4 at out + 6. The buffer must have room for `size` bytes, and on failure it may be
// partly filled.
Status PackageStream::read_exactly(char* out, std::size_t size, std::stop_token stop) {
  std::size_t filled = 0;
  while (filled < size) {
    auto n = reader.read(out + filled, size - filled, stop);
    // Tested before the result, so that a read broken off by the stop counts as a cancellation and
    // not as a package that ended early.
    if (stop.stop_requested()) return cancelled();
    if (!n) return fail(PACKAGE_ENDED_EARLY, n.error().message());
    if (*n == 0) {
      // The writer has closed its end, so its outcome is there to be read.
      if (auto packaged = task.wait(); !packaged) {
        return fail(PACKAGE_ENDED_EARLY, packaged.error().message());
      }
      // The writer succeeded and yet delivered fewer bytes than the plan expects, so there is no
      // underlying error to add.
      return fail(std::string(PACKAGE_ENDED_EARLY));
    }
    filled += *n;
  }
  return ok();
}

// The end can only be seen by trying to read one byte more, so this waits until the writer either
// sends something or closes.
Status PackageStream::expect_end(std::stop_token stop) {
  char extra = 0;
  auto more = reader.read(&extra, 1, stop);
  if (stop.stop_requested()) return cancelled();
  if (!more) return fail("Could not verify package stream end", more.error().message());
  if (*more != 0) {
    // Nothing will read the rest, so the writer is told to end rather than go on producing it.
    task.abort();
    return fail(std::string(PACKAGE_RAN_LONG));
  }
  return ok();
}

Result<PackageStream> package_stream(const fs::path& source, bool is_skin,
                                     const std::vector<fs::path>& difficulties) {
  const std::string text = lossy_text(source);
  // Exactly these six bytes: "LAZER:..." is a folder name like any other.
  if (!text.starts_with("lazer:")) {
    QUARN_TRY(auto stable,
              share_stream::stable_package_stream_selected(source, is_skin, difficulties));
    return PackageStream{PackageReader(std::move(stable.reader)),
                         PackageTask(std::move(stable.task))};
  }
  // The opt-in comes first, so that with the feature off no identity is parsed and no data folder
  // is looked up.
  if (!library::is_lazer_opt_in_enabled()) return fail(std::string(library::LAZER_DISABLED));
  QUARN_TRY(const auto identity, LazerSourceIdentity::parse(text));
  QUARN_TRY(const auto data_dir,
            source_identity::resolve_authorized_lazer_root(identity.installation_id));
  QUARN_TRY(const auto item, lazer_item(identity, is_skin, difficulties));
  QUARN_TRY(auto lazer,
            lazer_library::create_lazer_share_stream(data_dir, item.type, item.id, item.hashes));
  return PackageStream{PackageReader(std::move(lazer.reader)),
                       PackageTask(std::move(lazer.completion))};
}

UploadProgress upload_progress(std::string_view stage, std::uint64_t transferred,
                               std::uint64_t total) {
  // Transferred bytes are capped at a known total: 120 of 100 is shown as 100. A total of 0 sets
  // no cap and the count passes unchanged.
  return UploadProgress{std::string(stage), total > 0 ? std::min(transferred, total) : transferred,
                        total};
}

void emit_upload_progress(AppHandle& app, std::string_view stage, std::uint64_t transferred,
                          std::uint64_t total) {
  try {
    app.emit(PROGRESS_EVENT, to_json(upload_progress(stage, transferred, total)));
  } catch (...) {
    // The page misses one step of progress; the upload goes on.
  }
}

}  // namespace quarn::upload
