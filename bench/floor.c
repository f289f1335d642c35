/* The floor for a conversion of a .dbf: rewrites one field of every record in place with
 * pread/pwrite, in blocks of records, then fsyncs once. It parses nothing it does not need,
 * takes no lock, keeps no copy and is not all-or-nothing: no real edit can be cheaper.
 *
 *   floor FILE OP SOURCE [DEST [MONTH DAY YEAR]]
 *
 * OP, on ASCII bytes:
 *   upper, lower   SOURCE C field, case changed in place
 *   capital        SOURCE C field, the first character of each word upper case when it is a
 *                  letter (a word: a run of letters, digits and apostrophes), the rest kept
 *   round2         SOURCE N field, rounded to 2 decimals half away from zero, written back
 *                  with the field's decimals
 *   trunc2         SOURCE N field, int((x*100)+0.5)/100
 *   date           SOURCE C date text -> DEST D field YYYYMMDD (years 30-99 are 19xx); the
 *                  month, day and two-digit year start at the 1-based positions MONTH DAY YEAR
 *                  (default 1 3 5: mmddyy); a blank source leaves DEST as it was
 *   zfill          SOURCE N field 0..999999 -> DEST C field, six digits with leading zeros
 */
#define _DEFAULT_SOURCE
#include <ctype.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

struct field {
  int offset, width, decimals;
};

static unsigned le16(const unsigned char* p) { return p[0] | (unsigned)p[1] << 8; }
static uint32_t le32(const unsigned char* p) {
  return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static int find_field(const unsigned char* hdr, unsigned header_len, const char* name, struct field* f) {
  int offset = 1;
  for (unsigned at = 32; at + 32 <= header_len && hdr[at] != 0x0d; at += 32) {
    char n[12] = {0};
    memcpy(n, hdr + at, 11);
    if (strcasecmp(n, name) == 0) {
      f->offset = offset;
      f->width = hdr[at + 16];
      f->decimals = hdr[at + 17];
      return 0;
    }
    offset += hdr[at + 16];
  }
  return -1;
}

/* Parses a right-aligned N field into thousandths (three decimals assumed at most). */
static long long parse_milli(const char* p, int w, int* blank) {
  long long v = 0;
  int neg = 0, frac = -1, any = 0;
  for (int i = 0; i < w; ++i) {
    char c = p[i];
    if (c == '-')
      neg = 1;
    else if (c == '.')
      frac = 0;
    else if (c >= '0' && c <= '9') {
      any = 1;
      if (frac < 0 || frac < 3) {
        v = v * 10 + (c - '0');
        if (frac >= 0) ++frac;
      }
    }
  }
  if (frac < 0) frac = 0;
  for (; frac < 3; ++frac) v *= 10;
  *blank = !any;
  return neg ? -v : v;
}

static void write_number(char* p, int w, int decimals, long long cents) {
  char buf[64];
  long long a = cents < 0 ? -cents : cents;
  int n;
  if (decimals == 0) {
    n = snprintf(buf, sizeof buf, "%s%lld", cents < 0 ? "-" : "", a / 100);
  } else {
    char frac[16];
    snprintf(frac, sizeof frac, "%02lld", a % 100);
    n = snprintf(buf, sizeof buf, "%s%lld.%s", cents < 0 ? "-" : "", a / 100, frac);
    for (int d = 2; d < decimals; ++d) buf[n++] = '0';
    buf[n] = 0;
  }
  if (n > w) return;
  memset(p, ' ', (size_t)(w - n));
  memcpy(p + w - n, buf, (size_t)n);
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: floor FILE upper|lower|capital|round2|trunc2|date|zfill SOURCE [DEST [M D Y]]\n");
    return 2;
  }
  const char* op = argv[2];
  enum { kUpper, kLower, kCapital, kRound2, kTrunc2, kDate, kZfill } kind;
  if (strcmp(op, "upper") == 0)
    kind = kUpper;
  else if (strcmp(op, "lower") == 0)
    kind = kLower;
  else if (strcmp(op, "capital") == 0)
    kind = kCapital;
  else if (strcmp(op, "round2") == 0)
    kind = kRound2;
  else if (strcmp(op, "trunc2") == 0)
    kind = kTrunc2;
  else if (strcmp(op, "date") == 0)
    kind = kDate;
  else if (strcmp(op, "zfill") == 0)
    kind = kZfill;
  else {
    fprintf(stderr, "unknown op %s\n", op);
    return 2;
  }
  int month = 0, day = 2, year = 4; /* 0-based */
  if (argc > 7) {
    month = atoi(argv[5]) - 1;
    day = atoi(argv[6]) - 1;
    year = atoi(argv[7]) - 1;
  }
  int fd = open(argv[1], O_RDWR);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  unsigned char head[32];
  if (pread(fd, head, 32, 0) != 32) return 1;
  uint32_t count = le32(head + 4);
  unsigned header_len = le16(head + 8), rec_len = le16(head + 10);
  unsigned char* hdr = malloc(header_len);
  if (pread(fd, hdr, header_len, 0) != (ssize_t)header_len) return 1;
  struct field src, dst;
  if (find_field(hdr, header_len, argv[3], &src) != 0) {
    fprintf(stderr, "no field %s\n", argv[3]);
    return 1;
  }
  dst = src;
  if (argc > 4 && find_field(hdr, header_len, argv[4], &dst) != 0) {
    fprintf(stderr, "no field %s\n", argv[4]);
    return 1;
  }

  enum { kBlock = 4096 };
  char* buf = malloc((size_t)rec_len * kBlock);
  for (uint32_t first = 0; first < count; first += kBlock) {
    uint32_t n = count - first < kBlock ? count - first : kBlock;
    off_t at = (off_t)header_len + (off_t)first * rec_len;
    size_t bytes = (size_t)n * rec_len;
    if (pread(fd, buf, bytes, at) != (ssize_t)bytes) return 1;
    for (uint32_t r = 0; r < n; ++r) {
      char* rec = buf + (size_t)r * rec_len;
      char *s = rec + src.offset, *d = rec + dst.offset;
      switch (kind) {
        case kUpper:
          for (int i = 0; i < src.width; ++i) s[i] = (char)toupper((unsigned char)s[i]);
          break;
        case kLower:
          for (int i = 0; i < src.width; ++i) s[i] = (char)tolower((unsigned char)s[i]);
          break;
        case kCapital: {
          int in_word = 0;
          for (int i = 0; i < src.width; ++i) {
            unsigned char c = (unsigned char)s[i];
            if (isalnum(c) || c == '\'') {
              if (!in_word && c >= 'a' && c <= 'z') s[i] = (char)(c - 'a' + 'A');
              in_word = 1;
            } else {
              in_word = 0;
            }
          }
          break;
        }
        case kRound2:
        case kTrunc2: {
          int blank;
          long long m = parse_milli(s, src.width, &blank);
          if (blank) break;
          long long cents;
          if (kind == kRound2)
            cents = m < 0 ? -((-m + 5) / 10) : (m + 5) / 10;
          else
            cents = (m + 5) / 10; /* C division truncates toward zero, as int() does */
          write_number(s, src.width, src.decimals, cents);
          break;
        }
        case kDate: {
          if (s[0] == ' ') break;
          int yy = (s[year] - '0') * 10 + (s[year + 1] - '0');
          d[0] = yy >= 30 ? '1' : '2';
          d[1] = yy >= 30 ? '9' : '0';
          d[2] = s[year];
          d[3] = s[year + 1];
          d[4] = s[month];
          d[5] = s[month + 1];
          d[6] = s[day];
          d[7] = s[day + 1];
          break;
        }
        case kZfill: {
          int blank;
          long long v = parse_milli(s, src.width, &blank) / 1000;
          if (blank) break;
          char six[24];
          snprintf(six, sizeof six, "%06lld", v);
          memcpy(d, six, 6);
          break;
        }
      }
    }
    if (pwrite(fd, buf, bytes, at) != (ssize_t)bytes) return 1;
  }
  if (fsync(fd) != 0) return 1;
  close(fd);
  free(buf);
  free(hdr);
  return 0;
}
