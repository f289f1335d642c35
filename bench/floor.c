/* The floor for a conversion of a .dbf: rewrites one field of every record in place with
 * pread/pwrite, in blocks of records, then fsyncs once. It parses nothing it does not need,
 * takes no lock, keeps no copy and is not all-or-nothing: no real edit can be cheaper.
 *
 *   floor FILE OP SOURCE [DEST]
 *
 * OP, on ASCII bytes:
 *   upper, lower   SOURCE C field, case changed in place
 *   round2         SOURCE N field, rounded to 2 decimals half away from zero, written back
 *                  with the field's decimals
 *   trunc2         SOURCE N field, int((x*100)+0.5)/100
 *   date           SOURCE C mmddyy text -> DEST D field YYYYMMDD (years 30-99 are 19xx);
 *                  a blank source leaves DEST as it was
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
    fprintf(stderr, "usage: floor FILE upper|lower|round2|trunc2|date|zfill SOURCE [DEST]\n");
    return 2;
  }
  const char* op = argv[2];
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
      if (strcmp(op, "upper") == 0) {
        for (int i = 0; i < src.width; ++i) s[i] = (char)toupper((unsigned char)s[i]);
      } else if (strcmp(op, "lower") == 0) {
        for (int i = 0; i < src.width; ++i) s[i] = (char)tolower((unsigned char)s[i]);
      } else if (strcmp(op, "round2") == 0 || strcmp(op, "trunc2") == 0) {
        int blank;
        long long m = parse_milli(s, src.width, &blank);
        if (blank) continue;
        long long cents;
        if (op[0] == 'r')
          cents = m < 0 ? -((-m + 5) / 10) : (m + 5) / 10;
        else
          cents = (m + 5) / 10; /* C division truncates toward zero, as int() does */
        write_number(s, src.width, src.decimals, cents);
      } else if (strcmp(op, "date") == 0) {
        if (s[0] == ' ') continue;
        int yy = (s[4] - '0') * 10 + (s[5] - '0');
        d[0] = yy >= 30 ? '1' : '2';
        d[1] = yy >= 30 ? '9' : '0';
        d[2] = s[4];
        d[3] = s[5];
        memcpy(d + 4, s, 4);
      } else if (strcmp(op, "zfill") == 0) {
        int blank;
        long long v = parse_milli(s, src.width, &blank) / 1000;
        if (blank) continue;
        char six[24];
        snprintf(six, sizeof six, "%06lld", v);
        memcpy(d, six, 6);
      } else {
        fprintf(stderr, "unknown op %s\n", op);
        return 2;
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
