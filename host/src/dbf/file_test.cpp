// The block file's streamed copy on files larger than what it keeps in the page cache behind the
// writer, and than what finish() copies in one call.
#include "dbf/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fu::dbf {
namespace {

namespace fs = std::filesystem;

TEST(BlockFileCopy, EveryByteSurvivesTheDropBehindAndThePiecewiseCopy) {
  const fs::path dir = fs::temp_directory_path() / ("dbf_file_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // 26 MiB: the first 10 MiB changed (more than the writer keeps before dropping), then 15 MiB
  // never written (more than one copy piece), then a changed tail.
  constexpr uint64_t kMiB = uint64_t{1} << 20, kSize = 26 * kMiB, kBlock = uint64_t{64} * 1024;
  std::string bytes(kSize, '\0');
  for (uint64_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  std::string want = bytes;
  { std::ofstream(dir / "t", std::ios::binary) << bytes; }
  const int fd = ::open((dir / "t").c_str(), O_RDONLY | O_CLOEXEC);
  const int temp = ::open((dir / "copy").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_GE(temp, 0);
  BlockFile file(fd, kSize, kBlock);
  file.start_edit(temp);
  auto change = [&](uint64_t off) {
    const char c[3] = {'X', static_cast<char>('0' + off % 10), 'Y'};
    ASSERT_TRUE(file.write(off, c, 3).is_ok()) << off;
    want.replace(off, 3, c, 3);
  };
  for (uint64_t off = 5; off + 3 < 10 * kMiB; off += 1000) change(off);
  for (uint64_t off = 25 * kMiB + 11; off + 3 < kSize; off += 999) change(off);
  // Blocks written long ago, and so waited for and dropped from the cache, read back as changed.
  for (uint64_t off : {uint64_t{5}, uint64_t{1005} + kMiB, 9 * kMiB + 5}) {
    char got[3];
    ASSERT_TRUE(file.read(off, got, 3).is_ok());
    EXPECT_EQ(std::string(got, 3), want.substr(off, 3)) << off;
  }
  ASSERT_TRUE(file.finish().is_ok());
  file.abandon();
  ::close(temp);
  ::close(fd);
  std::stringstream ss;
  ss << std::ifstream(dir / "copy", std::ios::binary).rdbuf();
  const std::string got = ss.str();
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the copy differs first at "
                           << std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace fu::dbf
