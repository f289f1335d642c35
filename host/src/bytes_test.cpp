#include "fu/host/bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace fu {
namespace {

// Texts of 0 to 20 bytes, equal and differing in one byte at each position.
TEST(Bytes, SameBytesAgreesWithComparingEveryByte) {
  for (size_t n = 0; n <= 20; ++n) {
    std::string a(n, 'x');
    for (size_t k = 0; k < n; ++k) a[k] = static_cast<char>('a' + k);
    EXPECT_TRUE(same_bytes(a, std::string(a))) << n;
    EXPECT_FALSE(same_bytes(a, a + "!")) << n;
    for (size_t at = 0; at < n; ++at) {
      std::string b = a;
      b[at] = '#';
      EXPECT_FALSE(same_bytes(a, b)) << n << " " << at;
    }
  }
}

}  // namespace
}  // namespace fu
