/*
 * Finds, reads and extends the memo file that lies beside a table, in three layouts: .fpt, level 3
 * .dbt and the other .dbt. open() picks the layout and block size, and read() then turns a block
 * number into the memo's bytes. append() adds whole blocks after the current end and returns the
 * block number to store, while the header keeps its old value. finish() makes the new blocks
 * durable and only then updates the header; after that settle() accepts the new state as the
 * baseline, whereas abandon() restores the header and length last accepted.
 */
#include "dbf_memo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "dbf_file.h"
#include "fu/host/failure.h"

namespace fu::dbf {
namespace {

// Memos larger than this are refused rather than read into memory.
constexpr uint64_t kMaxMemo = 64u << 20;

// Widening each byte before the shift keeps a top byte of 0x80 or more out of the sign bit of an
// int. Bytes 00 00 01 02 give 258.
uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t le32(const unsigned char* p) {
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

}  // namespace

// Works through the assignment below, which closes any descriptor that is not negative, so both
// must start out negative by default.
MemoFile::MemoFile(MemoFile&& o) noexcept { *this = std::move(o); }

MemoFile& MemoFile::operator=(MemoFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    if (wfd_ >= 0) ::close(wfd_);
    fd_ = o.fd_;
    wfd_ = o.wfd_;
    hook_ = std::move(o.hook_);
    path_ = std::move(o.path_);
    original_size_ = o.original_size_;
    std::memcpy(original_head_, o.original_head_, sizeof original_head_);
    kind_ = o.kind_;
    block_size_ = o.block_size_;
    size_ = o.size_;
    name_ = std::move(o.name_);
    // Ownership of both descriptors has moved, so the source's destructor must find nothing to
    // close.
    o.fd_ = o.wfd_ = -1;
  }
  return *this;
}

MemoFile::~MemoFile() {
  if (fd_ >= 0) ::close(fd_);
  if (wfd_ >= 0) ::close(wfd_);
}

namespace {

// Folds only A to Z, whatever the locale; other bytes, including those of UTF-8 letters, must
// match exactly.
bool same_ascii_name(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Tries the extension as given, then in upper case, and only then scans the directory ignoring
// ASCII case, so "Data.dbf" can still find "DATA.Fpt". Returns an empty path when nothing matches.
// The extension must be passed in lower case with its dot for the second try to differ.
std::filesystem::path find_sidecar(const std::filesystem::path& table, std::string_view ext) {
  std::string lower(ext), upper(ext);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string stem = table.stem().string();
  const std::filesystem::path dir = table.parent_path().empty() ? std::filesystem::path(".") : table.parent_path();
  for (const std::string* e : {&lower, &upper}) {
    std::filesystem::path p = table;
    p.replace_extension(*e);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
  }
  const std::string want = stem + lower;
  std::string best;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code ec2;
    if (!same_ascii_name(name, want) || !it->is_regular_file(ec2)) continue;
    // Directory order is unspecified, so the smallest name is taken to give the same choice on
    // each run.
    if (best.empty() || name < best) best = std::move(name);
  }
  if (best.empty()) return {};
  // Joined to the table's own parent rather than to dir, so a bare table name gives a bare memo
  // name without "./".
  return table.parent_path() / best;
}

Result<MemoFile> MemoFile::open(const std::filesystem::path& table, const Header& h) {
  const bool fox = h.family == Family::FoxPro;
  std::string ext = table.extension().string();
  bool upper = !ext.empty() && ext.size() > 1 && std::isupper(static_cast<unsigned char>(ext[1]));
  const char* first = fox ? ".fpt" : ".dbt";
  const char* second = fox ? ".dbt" : ".fpt";
  MemoFile m;
  for (const char* e : {first, second}) {
    std::filesystem::path p = find_sidecar(table, e);
    if (p.empty()) continue;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    m.fd_ = fd;
    m.path_ = p;
    m.name_ = p.filename().string();
    // The extension that was found decides first: .fpt is read as Fpt whatever the table's family,
    // and the family only separates the two .dbt layouts.
    m.kind_ = std::strcmp(e, ".fpt") == 0 ? Kind::Fpt : h.family == Family::Level3 ? Kind::Dbt3 : Kind::Dbt4;
    break;
  }
  std::filesystem::path want = table;
  // Used only to name the expected file in the message, in the letter case of the table's own
  // extension.
  want.replace_extension(upper ? (fox ? ".FPT" : ".DBT") : first);
  if (m.fd_ < 0) return Status::error("its memo file \"" + want.filename().string() + "\" is missing");
  struct stat st {};
  if (::fstat(m.fd_, &st) != 0) return Status::error("its memo file \"" + m.name_ + "\" cannot be read");
  m.size_ = m.original_size_ = static_cast<uint64_t>(st.st_size);
  unsigned char head[32] = {};
  if (m.size_ < 32 || !read_all(m.fd_, reinterpret_cast<char*>(head), sizeof head, 0))
    return Status::error("its memo file \"" + m.name_ + "\" is too short to be a memo file");
  // Kept so that abandon() can put the first four bytes back.
  std::memcpy(m.original_head_, head, sizeof m.original_head_);
  if (m.kind_ == Kind::Fpt) {
    // Big-endian here but little-endian in the .dbt branch: bytes 00 40 give 64 in a .fpt. A zero
    // size is refused because later code divides by it.
    m.block_size_ = (uint64_t{head[6]} << 8) | head[7];
    if (m.block_size_ == 0) return Status::error("its memo file \"" + m.name_ + "\" has a block size of 0");
  } else if (m.kind_ == Kind::Dbt4) {
    uint64_t bs = uint64_t{head[20]} | (uint64_t{head[21]} << 8);
    m.block_size_ = bs == 0 ? 512 : bs;
  }
  return m;
}

namespace {

// The low byte is produced first and goes last when big is set: 258 becomes 00 00 01 02, or 02 01
// 00 00 otherwise.
void put32(unsigned char* p, uint32_t v, bool big) {
  for (int i = 0; i < 4; ++i) p[big ? 3 - i : i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

Result<uint64_t> MemoFile::append(std::string_view bytes) {
  const std::string what = "the memo file \"" + name_ + "\"";
  if (bytes.size() > kMaxMemo) return Status::error("the memo is larger than 64 MiB");
  if (wfd_ < 0) {
    wfd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (wfd_ < 0) return errno_status(errno, what + " cannot be written");
  }
  // At the first block boundary past the file's end: whatever lies in the file is left as it is
  // (a header's next free block that points inside the file may be stale).
  const uint64_t header = kind_ == Kind::Fpt ? 512 : block_size_;
  uint64_t at = std::max(size_, header);
  // Rounds up to a block edge: a size of 1000 with 64-byte blocks gives 1063 / 64 = 16, so the
  // memo starts at byte 1024 and 16 is returned.
  at = (at + block_size_ - 1) / block_size_ * block_size_;
  std::string out;
  if (kind_ == Kind::Fpt) {
    unsigned char lead[8];
    put32(lead, 1, true);  // type 1: text
    put32(lead + 4, static_cast<uint32_t>(bytes.size()), true);
    out.assign(reinterpret_cast<char*>(lead), 8);
    out += bytes;
  } else if (kind_ == Kind::Dbt4) {
    unsigned char lead[8] = {0xFF, 0xFF, 0x08, 0x00};
    // This layout counts its own 8 lead bytes in the length, so 5 bytes of text are stored as 13;
    // the .fpt length above holds just the 5. read() undoes each accordingly.
    put32(lead + 4, static_cast<uint32_t>(bytes.size() + 8), false);
    out.assign(reinterpret_cast<char*>(lead), 8);
    out += bytes;
  } else {
    out.assign(bytes);
    out += "\x1A\x1A";  // the end of a level 3 memo
  }
  // Zero padding keeps the file a whole number of blocks, which finish() relies on when it divides
  // size_ to get the next free block.
  out.resize((out.size() + block_size_ - 1) / block_size_ * block_size_, '\0');
  if (const int err = hook_ ? hook_() : 0) return errno_status(err, what + " cannot be written");
  for (size_t done = 0; done < out.size();) {
    const ssize_t n = ::pwrite(wfd_, out.data() + done, out.size() - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errno_status(n < 0 ? errno : EIO, what + " cannot be written");
    done += static_cast<size_t>(n);
  }
  // Moved only after the whole write, so after a failure size_ still marks the end of the last
  // complete memo.
  size_ = at + out.size();
  return at / block_size_;
}

Status MemoFile::finish() {
  if (!appended()) return Status::ok();
  const std::string what = "the memo file \"" + name_ + "\"";
  if (const int err = hook_ ? hook_() : 0) return errno_status(err, what + " cannot be written");
  // The blocks are synced before the header changes, so a crash in between cannot leave a header
  // that counts blocks not yet on disk.
  if (::fsync(wfd_) != 0) return errno_status(errno, what + " cannot be written");
  unsigned char next[4];
  put32(next, static_cast<uint32_t>(size_ / block_size_), kind_ == Kind::Fpt);
  if (::pwrite(wfd_, next, 4, 0) != 4 || ::fsync(wfd_) != 0) return errno_status(errno, what + " cannot be written");
  return Status::ok();
}

void MemoFile::settle() {
  if (wfd_ >= 0) ::close(wfd_);
  wfd_ = -1;
  if (!appended()) return;
  // The saved header and size now describe the accepted state, so a later abandon() undoes only
  // what is appended after this point.
  put32(original_head_, static_cast<uint32_t>(size_ / block_size_), kind_ == Kind::Fpt);
  original_size_ = size_;
}

void MemoFile::abandon() {
  if (wfd_ < 0) return;
  if (appended()) {
    (void)!::pwrite(wfd_, original_head_, 4, 0);
    (void)!::ftruncate(wfd_, static_cast<off_t>(original_size_));
    // Blocks handed out by append() since the last settle() are gone, and read() must refuse them
    // again.
    size_ = original_size_;
  }
  ::close(wfd_);
  wfd_ = -1;
}

// Returns the memo's bytes without lead or terminator, or an error when the block or the stored
// length does not fit the file or exceeds the limit.
Result<std::string> MemoFile::read(uint64_t block) const {
  const std::string where = "the memo at block " + std::to_string(block) + " of \"" + name_ + "\"";
  // The header occupies block 0 of a .dbt and the first 512 bytes of a .fpt.
  uint64_t header = kind_ == Kind::Fpt ? 512 : block_size_;
  // The division comes first so that a huge block number is rejected before the product could
  // overflow. With 64-byte blocks in a .fpt, blocks 0 to 7 fall in the header and 8 is the first
  // accepted.
  if (block > size_ / block_size_ || block * block_size_ < header)
    return Status::error(where + " lies outside the memo file (it has " + std::to_string(size_) + " bytes)");
  uint64_t start = block * block_size_;
  if (start >= size_) return Status::error(where + " lies past the end of the memo file");
  unsigned char lead[8] = {};
  // Fewer than 8 bytes may remain, which is an error only for a .fpt; a .dbt memo is then read as
  // terminated text.
  bool have_lead = start + 8 <= size_ && read_all(fd_, reinterpret_cast<char*>(lead), 8, start);
  uint64_t data = 0, len = 0;
  if (kind_ == Kind::Fpt) {
    if (!have_lead) return Status::error(where + " runs past the end of the memo file");
    len = be32(lead + 4);
    data = start + 8;
  } else if (kind_ == Kind::Dbt4 && have_lead && lead[0] == 0xFF && lead[1] == 0xFF && lead[2] == 0x08 &&
             lead[3] == 0x00) {
    len = le32(lead + 4);
    // The stored length includes the lead, so a smaller value would wrap around in the subtraction
    // below.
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
  // Checked before the buffer is allocated, since the length comes straight from the file.
  if (len > kMaxMemo) return Status::error(where + " is larger than 64 MiB");
  if (data + len > size_) return Status::error(where + " runs past the end of the memo file");
  std::string out(static_cast<size_t>(len), '\0');
  if (len > 0 && !read_all(fd_, out.data(), out.size(), data)) return Status::error(where + " cannot be read");
  return out;
}

}  // namespace fu::dbf
