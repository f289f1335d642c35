/*
 * Locates a table's memo file, reads single memos from it by block number and adds new ones past
 * its end. Offsets are block number times block size, so open() settles the block size and layout
 * before anything else runs. An edit calls append() for each memo, then finish(), and settle()
 * once the table is in place; abandon() takes it back instead. Reads use one descriptor and writes
 * another, and the gap between the current and original size marks an edit with blocks to keep or
 * cut.
 */
#include "dbf/memo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/posix_io.h"
#include "dbf/file.h"
#include "fu/host/ascii.h"
#include "fu/host/bytes.h"
#include "fu/host/failure.h"

namespace fu::dbf {
namespace {

// Memos larger than this are refused rather than read into memory.
constexpr uint64_t kMaxMemo = 64u << 20;

}  // namespace

MemoFile::MemoFile(MemoFile&& o) noexcept = default;
MemoFile& MemoFile::operator=(MemoFile&& o) noexcept = default;
MemoFile::~MemoFile() = default;

std::filesystem::path find_sidecar(const std::filesystem::path& table, std::string_view ext) {
  const std::string lower(ext), upper = ascii::to_upper(ext);
  const std::string stem = table.stem().string();
  // A bare "t.dbf" has an empty parent path, which cannot be listed, so "." stands in for the
  // scan; the result is still joined to the original parent.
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
  // Reached only when neither exact spelling exists. A listing error ends the loop, leaving the
  // best name found so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code ec2;
    if (!ascii::equal_fold(name, want) || !it->is_regular_file(ec2)) continue;
    // Taking the smallest name makes the choice independent of listing order: "T.Cpg" beats
    // "t.CPg" because 'T' sorts before 't'.
    if (best.empty() || name < best) best = std::move(name);
  }
  if (best.empty()) return {};
  return table.parent_path() / best;
}

Result<MemoFile> MemoFile::open(const std::filesystem::path& table, const Header& h, Env& env) {
  const bool fox = h.family == Family::FoxPro;
  std::string ext = table.extension().string();
  bool upper = !ext.empty() && ext.size() > 1 && ext[1] >= 'A' && ext[1] <= 'Z';
  const char* first = fox ? ".fpt" : ".dbt";
  const char* second = fox ? ".dbt" : ".fpt";
  MemoFile m;
  m.env_ = &env;
  for (const char* e : {first, second}) {
    std::filesystem::path p = find_sidecar(table, e);
    if (p.empty()) continue;
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) continue;
    m.fd_ = std::move(fd);
    m.path_ = p;
    m.name_ = p.filename().string();
    // The extension found decides the layout; the family only splits .dbt files. A FoxPro table
    // with just a .dbt is therefore read as level 4.
    m.kind_ = std::strcmp(e, ".fpt") == 0 ? Kind::Fpt : h.family == Family::Level3 ? Kind::Dbt3 : Kind::Dbt4;
    break;
  }
  std::filesystem::path want = table;
  // Used for the error text alone: a missing memo file is named in the case of the table's own
  // extension, "T.DBF" giving "T.DBT".
  want.replace_extension(upper ? (fox ? ".FPT" : ".DBT") : first);
  if (!m.fd_.valid()) return Status::error("its memo file \"" + want.filename().string() + "\" is missing");
  struct stat st {};
  if (::fstat(m.fd_.get(), &st) != 0) return Status::error("its memo file \"" + m.name_ + "\" cannot be read");
  m.size_ = m.original_size_ = static_cast<uint64_t>(st.st_size);
  unsigned char head[32] = {};
  if (m.size_ < 32 || !pread_all(m.fd_.get(), reinterpret_cast<char*>(head), sizeof head, 0))
    return Status::error("its memo file \"" + m.name_ + "\" is too short to be a memo file");
  // Keeps the first four header bytes so that abandon() can restore them after finish() has
  // overwritten them.
  std::memcpy(m.original_head_, head, sizeof m.original_head_);
  if (m.kind_ == Kind::Fpt) {
    // Big-endian: bytes 00 40 give 64. Zero is refused because append() and read() divide by the
    // block size.
    m.block_size_ = (uint64_t{head[6]} << 8) | head[7];
    if (m.block_size_ == 0) return Status::error("its memo file \"" + m.name_ + "\" has a block size of 0");
  } else if (m.kind_ == Kind::Dbt4) {
    uint64_t bs = uint64_t{head[20]} | (uint64_t{head[21]} << 8);
    m.block_size_ = bs == 0 ? 512 : bs;
  }
  return m;
}

namespace {

void put32(unsigned char* p, uint32_t v, bool big) {
  if (big) {
    store_be(p, v, 4);
  } else {
    store_le(p, v, 4);
  }
}

}  // namespace

Result<uint64_t> MemoFile::append(std::string_view bytes) {
  const std::string what = "the memo file \"" + name_ + "\"";
  if (bytes.size() > kMaxMemo) return Status::error("the memo is larger than 64 MiB");
  if (!wfd_.valid()) {
    wfd_.reset(env_->open(path_.c_str(), O_WRONLY | O_CLOEXEC));
    if (!wfd_.valid()) return errno_status(errno, what + " cannot be written");
  }
  // At the first block boundary past the file's end: whatever lies in the file is left as it is
  // (a header's next free block that points inside the file may be stale).
  const uint64_t header = kind_ == Kind::Fpt ? 512 : block_size_;
  // A .fpt shorter than its 512-byte header still gets its first memo after the header, so block 0
  // is never returned.
  uint64_t at = std::max(size_, header);
  // Rounds up to a block boundary: with 512-byte blocks, a size of 1000 gives 1024, block 2.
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
    // The stored length counts these 8 bytes too: "old" is stored as 11, where a .fpt stores 3.
    put32(lead + 4, static_cast<uint32_t>(bytes.size() + 8), false);
    out.assign(reinterpret_cast<char*>(lead), 8);
    out += bytes;
  } else {
    out.assign(bytes);
    out += "\x1A\x1A";  // the end of a level 3 memo
  }
  // Padding to whole blocks keeps the file's end on a boundary, so finish() can divide the size
  // exactly.
  out.resize((out.size() + block_size_ - 1) / block_size_ * block_size_, '\0');
  if (const int err = pwrite_all(wfd_.get(), out.data(), out.size(), at, *env_))
    return errno_status(err, what + " cannot be written");
  // From here appended() is true and read() accepts the new block, even before finish().
  size_ = at + out.size();
  return at / block_size_;
}

Status MemoFile::finish() {
  if (!appended()) return Status::ok();
  const std::string what = "the memo file \"" + name_ + "\"";
  // The blocks must be on disk before the header counts them; the second fsync below does the same
  // for the header.
  if (env_->fsync(wfd_.get()) != 0) return errno_status(errno, what + " cannot be written");
  unsigned char next[4];
  // The next free block is the one at the file's end: 1536 bytes in 512-byte blocks give 3. The
  // byte order follows the layout, big-endian for .fpt.
  put32(next, static_cast<uint32_t>(size_ / block_size_), kind_ == Kind::Fpt);
  if (const int err = pwrite_all(wfd_.get(), reinterpret_cast<const char*>(next), 4, 0, *env_))
    return errno_status(err, what + " cannot be written");
  if (env_->fsync(wfd_.get()) != 0) return errno_status(errno, what + " cannot be written");
  return Status::ok();
}

void MemoFile::settle() {
  wfd_.reset();
  if (!appended()) return;
  // Nothing is written here: the header finish() stored and the present size become the baseline
  // that a later abandon() returns to.
  put32(original_head_, static_cast<uint32_t>(size_ / block_size_), kind_ == Kind::Fpt);
  original_size_ = size_;
}

void MemoFile::abandon() {
  if (!wfd_.valid()) return;
  if (appended()) {
    (void)pwrite_all(wfd_.get(), reinterpret_cast<const char*>(original_head_), 4, 0, *env_);
    (void)!env_->ftruncate(wfd_.get(), static_cast<off_t>(original_size_));
    // Makes appended() false again and puts the cut blocks out of read()'s range.
    size_ = original_size_;
  }
  wfd_.reset();
}

Result<std::string> MemoFile::read(uint64_t block) const {
  const std::string where = "the memo at block " + std::to_string(block) + " of \"" + name_ + "\"";
  // The header occupies block 0 of a .dbt and the first 512 bytes of a .fpt.
  uint64_t header = kind_ == Kind::Fpt ? 512 : block_size_;
  // Comparing against the quotient first keeps the multiplication from overflowing. The second
  // test refuses header blocks: in a .fpt with 64-byte blocks, 0 to 7 are refused and 8 is the
  // first usable.
  if (block > size_ / block_size_ || block * block_size_ < header)
    return Status::error(where + " lies outside the memo file (it has " + std::to_string(size_) + " bytes)");
  uint64_t start = block * block_size_;
  // Still needed when the size is an exact multiple: with 1024 bytes and 512-byte blocks, block 2
  // passes the test above but starts at the end.
  if (start >= size_) return Status::error(where + " lies past the end of the memo file");
  unsigned char lead[8] = {};
  // Fewer than 8 bytes left is an error only for a .fpt; a .dbt memo may be short plain text.
  bool have_lead = start + 8 <= size_ && pread_all(fd_.get(), reinterpret_cast<char*>(lead), 8, start);
  uint64_t data = 0, len = 0;
  if (kind_ == Kind::Fpt) {
    if (!have_lead) return Status::error(where + " runs past the end of the memo file");
    len = load_be32(lead + 4);
    data = start + 8;
  } else if (kind_ == Kind::Dbt4 && have_lead && lead[0] == 0xFF && lead[1] == 0xFF && lead[2] == 0x08 &&
             lead[3] == 0x00) {
    len = load_le32(lead + 4);
    // The subtraction below is unsigned and would wrap to a huge length.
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
      if (!pread_all(fd_.get(), buf, n, off)) return Status::error(where + " cannot be read");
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
  // Checked before the buffer is allocated, since the length comes straight from the file; it also
  // keeps the sum below from overflowing.
  if (len > kMaxMemo) return Status::error(where + " is larger than 64 MiB");
  if (data + len > size_) return Status::error(where + " runs past the end of the memo file");
  std::string out(static_cast<size_t>(len), '\0');
  if (len > 0 && !pread_all(fd_.get(), out.data(), out.size(), data)) return Status::error(where + " cannot be read");
  return out;
}

}  // namespace fu::dbf
