/*
 * Checks the lookup that turns a SHA-256 hash into the path of a stored file. The tests go through
 * the stages in order: the hash is trimmed, lower-cased and validated, the file is looked for,
 * links are resolved, and the resolved path must lie inside the store. The folders and links are
 * built in a temporary directory, so the results come from a real file system.
 */
#include "quarn/lazer/file_store.hpp"

#include <gtest/gtest.h>

#include "fake_lazer.hpp"
#include "result_printing.hpp"

namespace quarn::lazer_library {
namespace {

namespace fs = std::filesystem;

class LazerFileStore : public ::testing::Test {
 protected:
  // dir_ has to be declared before lazer_, whose initialiser uses it; members are initialised in
  // order of declaration.
  test::TempDir dir_;
  test::FakeLazerFolder lazer_{dir_ / "lazer"};
};

TEST_F(LazerFileStore, FindsTheStoredFileByItsNormalisedHash) {
  const std::string hash = lazer_.store("audio bytes");
  std::string upper = hash;
  // std::toupper has undefined behaviour for negative values, hence the cast through unsigned
  // char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto found = read_lazer_asset(lazer_.root(), " \t" + upper + "\n");
  ASSERT_TRUE(found) << found.error();
  // The lookup returns a resolved path, so the expected one is resolved too; the temporary
  // directory may itself lie behind a link.
  EXPECT_EQ(*found, fs::canonical(lazer_.stored_path(hash)));
  EXPECT_TRUE(found->is_absolute());
}

TEST_F(LazerFileStore, RefusesMalformedHashesBeforeTouchingTheDisk) {
  const std::string good(64, 'a');
  // In turn: 63 characters, 65, a letter that is not a hex digit, nothing, a path climbing out of
  // the store, and a non-ASCII byte. The climbing one has 3 + 61 = 64 characters, so a length
  // check alone would let it through.
  for (const std::string& bad : {good.substr(1), good + "a", good.substr(1) + "g", std::string(),
                                 "../" + good.substr(3), good.substr(1) + "\xC3"}) {
    // The data folder does not even exist.
    EXPECT_EQ(read_lazer_asset("/nonexistent", bad), Result<fs::path>(fail("Invalid SHA-256 hash")))
        << bad;
  }
}

TEST_F(LazerFileStore, MissingFilesAndFoldersAreNotFound) {
  const std::string hash(64, 'c');
  // The request uses capitals and the message shows small letters: errors quote the normalised
  // hash.
  EXPECT_EQ(read_lazer_asset(lazer_.root(), std::string(64, 'C')),
            Result<fs::path>(fail("Asset " + hash + " not found in lazer store")));
  // A folder at the right place does not count as a stored file and gives the same error as a
  // missing one.
  fs::create_directories(lazer_.stored_path(hash));
  EXPECT_EQ(read_lazer_asset(lazer_.root(), hash),
            Result<fs::path>(fail("Asset " + hash + " not found in lazer store")));
}

TEST_F(LazerFileStore, LinksMustStayInsideTheStore) {
  const std::string inside = lazer_.store("inside");
  test::write_file(dir_ / "outside.txt", "secret");
  // "files2" starts with the same letters as "files". Comparing paths as plain text would take it
  // for part of the store, so the check has to work by whole path components.
  test::write_file(dir_ / "lazer" / "files2" / "x", "sibling");
  const std::string to_outside(64, '1');
  const std::string to_sibling(64, '2');
  const std::string to_inside(64, '3');
  for (const auto& h : {to_outside, to_sibling, to_inside}) {
    fs::create_directories(lazer_.stored_path(h).parent_path());
  }
  fs::create_symlink(dir_ / "outside.txt", lazer_.stored_path(to_outside));
  fs::create_symlink(dir_ / "lazer" / "files2" / "x", lazer_.stored_path(to_sibling));
  fs::create_symlink(lazer_.stored_path(inside), lazer_.stored_path(to_inside));

  const Result<fs::path> outside = fail("Asset resolves outside files store");
  EXPECT_EQ(read_lazer_asset(lazer_.root(), to_outside), outside);
  EXPECT_EQ(read_lazer_asset(lazer_.root(), to_sibling), outside);
  // The answer is the path of the link's target, not of the link.
  EXPECT_EQ(read_lazer_asset(lazer_.root(), to_inside),
            Result<fs::path>(fs::canonical(lazer_.stored_path(inside))));
}

// The store folder must be resolved before the containment check: the file resolves to a place
// under "real/files", which would count as outside the unresolved "linked/files".
TEST_F(LazerFileStore, StoreFolderMayItselfBeALink) {
  test::FakeLazerFolder real(dir_ / "real");
  const std::string hash = real.store("moved store");
  fs::create_directories(dir_ / "linked");
  fs::create_directory_symlink(dir_ / "real" / "files", dir_ / "linked" / "files");
  EXPECT_EQ(read_lazer_asset(dir_ / "linked", hash),
            Result<fs::path>(fs::canonical(real.stored_path(hash))));
}

}  // namespace
}  // namespace quarn::lazer_library
