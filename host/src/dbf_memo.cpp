#include "dbf_memo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "dbf_file.h"

namespace fu::dbf {
namespace {

// Memos larger than this are refused rather than read into memory.
constexpr uint64_t kMaxMemo = 64u << 20;

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t le32(const unsigned char* p) {
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

}  // namespace

MemoFile::MemoFile(MemoFile&& o) noexcept
    : fd_(o.fd_), kind_(o.kind_), block_size_(o.block_size_), size_(o.size_), name_(std::move(o.name_)) {
  o.fd_ = -1;
}

MemoFile& MemoFile::operator=(MemoFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    kind_ = o.kind_;
    block_size_ = o.block_size_;
    size_ = o.size_;
    name_ = std::move(o.name_);
    o.fd_ = -1;
  }
  return *this;
}

MemoFile::~MemoFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<MemoFile> MemoFile::open(const std::filesystem::path& table, const Header& h) {
  const bool fox = h.family == Family::FoxPro;
  std::string ext = table.extension().string();
  bool upper = !ext.empty() && ext.size() > 1 && std::isupper(static_cast<unsigned char>(ext[1]));
  const char* first = fox ? "fpt" : "dbt";
  const char* second = fox ? "dbt" : "fpt";
  MemoFile m;
  for (const char* e : {first, second}) {
    std::string lower = std::string(".") + e, up = lower;
    for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string order[2] = {upper ? up : lower, upper ? lower : up};
    for (const std::string& x : order) {
      std::filesystem::path p = table;
      p.replace_extension(x);
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      m.fd_ = fd;
      m.name_ = p.filename().string();
      m.kind_ = std::strcmp(e, "fpt") == 0 ? Kind::Fpt : h.family == Family::Level3 ? Kind::Dbt3 : Kind::Dbt4;
      break;
    }
    if (m.fd_ >= 0) break;
  }
  std::filesystem::path want = table;
  want.replace_extension(std::string(".") + (upper ? (fox ? "FPT" : "DBT") : first));
  if (m.fd_ < 0) return Status::error("its memo file \"" + want.filename().string() + "\" is missing");
  struct stat st {};
  if (::fstat(m.fd_, &st) != 0) return Status::error("its memo file \"" + m.name_ + "\" cannot be read");
  m.size_ = static_cast<uint64_t>(st.st_size);
  unsigned char head[32] = {};
  if (m.size_ < 32 || !read_all(m.fd_, reinterpret_cast<char*>(head), sizeof head, 0))
    return Status::error("its memo file \"" + m.name_ + "\" is too short to be a memo file");
  if (m.kind_ == Kind::Fpt) {
    m.block_size_ = (uint64_t{head[6]} << 8) | head[7];
    if (m.block_size_ == 0) return Status::error("its memo file \"" + m.name_ + "\" has a block size of 0");
  } else if (m.kind_ == Kind::Dbt4) {
    uint64_t bs = uint64_t{head[20]} | (uint64_t{head[21]} << 8);
    m.block_size_ = bs == 0 ? 512 : bs;
  }
  return m;
}

Result<std::string> MemoFile::read(uint64_t block) const {
  const std::string where = "the memo at block " + std::to_string(block) + " of \"" + name_ + "\"";
  // The header occupies block 0 of a .dbt and the first 512 bytes of a .fpt.
  uint64_t header = kind_ == Kind::Fpt ? 512 : block_size_;
  if (block > size_ / block_size_ || block * block_size_ < header)
    return Status::error(where + " lies outside the memo file (it has " + std::to_string(size_) + " bytes)");
  uint64_t start = block * block_size_;
  if (start >= size_) return Status::error(where + " lies past the end of the memo file");
  unsigned char lead[8] = {};
  bool have_lead = start + 8 <= size_ && read_all(fd_, reinterpret_cast<char*>(lead), 8, start);
  uint64_t data = 0, len = 0;
  if (kind_ == Kind::Fpt) {
    if (!have_lead) return Status::error(where + " runs past the end of the memo file");
    len = be32(lead + 4);
    data = start + 8;
  } else if (kind_ == Kind::Dbt4 && have_lead && lead[0] == 0xFF && lead[1] == 0xFF && lead[2] == 0x08 &&
             lead[3] == 0x00) {
    len = le32(lead + 4);
    if (len < 8) return Status::error(where + " has a length below its own header");
    len -= 8;
    data = start + 8;
  } else {
    // Text up to the first 0x1A (or the end of the file).
    std::string out;
    char buf[512];
    uint64_t off = start;
    while (off < size_) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, size_ - off));
      if (!read_all(fd_, buf, n, off)) return Status::error(where + " cannot be read");
      const void* end = std::memchr(buf, 0x1A, n);
      if (end) {
        out.append(buf, static_cast<size_t>(static_cast<const char*>(end) - buf));
        return out;
      }
      out.append(buf, n);
      if (out.size() > kMaxMemo) return Status::error(where + " is larger than 64 MiB");
      off += n;
    }
    return out;
  }
  if (len > kMaxMemo) return Status::error(where + " is larger than 64 MiB");
  if (data + len > size_) return Status::error(where + " runs past the end of the memo file");
  std::string out(static_cast<size_t>(len), '\0');
  if (len > 0 && !read_all(fd_, out.data(), out.size(), data)) return Status::error(where + " cannot be read");
  return out;
}

}  // namespace fu::dbf
