#pragma once
// A VFS in front of another: every call passed on to the VFS below, every call of a file to the
// file that VFS opened (the Env's layer, sqlite/env_vfs.cpp, is one). A layer derives from
// ForwardingVfs<Layer>, gives its files a type `Layer::File` derived from ForwardedFile, and declares, with the same
// name and signature, each call it changes (`read`, `write`, `close` and the rest below); the table of methods takes
// the layer's where it has one. A layer that changes `close` ends with ForwardingVfs::close, which frees the file
// below. The layer's `opened(File*, const char* name, int flags)` is called once the file below is open, before SQLite
// makes any call of the file (`name` is SQLite's, null for a file without one).
//
// No file of a layer is read through memory maps: the layer sees every read.
#include <sqlite3.h>

#include <cstddef>
#include <memory>
#include <string>

namespace fu::sqlite {

struct ForwardedFile {
  sqlite3_file base;   // what SQLite knows of the file: first, so that the two convert
  sqlite3_file* real;  // the file of the VFS below, in storage of its own
};

template <class Layer>
class ForwardingVfs {
 public:
  ForwardingVfs(const ForwardingVfs&) = delete;
  ForwardingVfs& operator=(const ForwardingVfs&) = delete;

 protected:
  // A layer named `name` in front of `below`. Not yet registered.
  ForwardingVfs(std::string name, sqlite3_vfs* below) : below_(below), name_(std::move(name)) {
    vfs_.iVersion = 2;
    vfs_.szOsFile = static_cast<int>(sizeof(typename Layer::File));
    vfs_.mxPathname = below_->mxPathname;
    vfs_.zName = name_.c_str();
    vfs_.pAppData = this;
    vfs_.xOpen = &ForwardingVfs::open;
    vfs_.xDelete = [](sqlite3_vfs* v, const char* n, int sync) { return below_vfs(v)->xDelete(below_vfs(v), n, sync); };
    vfs_.xAccess = [](sqlite3_vfs* v, const char* n, int flags, int* out) {
      return below_vfs(v)->xAccess(below_vfs(v), n, flags, out);
    };
    vfs_.xFullPathname = [](sqlite3_vfs* v, const char* n, int size, char* out) {
      return below_vfs(v)->xFullPathname(below_vfs(v), n, size, out);
    };
    vfs_.xDlOpen = [](sqlite3_vfs* v, const char* n) { return below_vfs(v)->xDlOpen(below_vfs(v), n); };
    vfs_.xDlError = [](sqlite3_vfs* v, int n, char* out) { below_vfs(v)->xDlError(below_vfs(v), n, out); };
    vfs_.xDlSym = [](sqlite3_vfs* v, void* lib, const char* n) { return below_vfs(v)->xDlSym(below_vfs(v), lib, n); };
    vfs_.xDlClose = [](sqlite3_vfs* v, void* lib) { below_vfs(v)->xDlClose(below_vfs(v), lib); };
    vfs_.xRandomness = [](sqlite3_vfs* v, int n, char* out) { return below_vfs(v)->xRandomness(below_vfs(v), n, out); };
    vfs_.xSleep = [](sqlite3_vfs* v, int us) { return below_vfs(v)->xSleep(below_vfs(v), us); };
    vfs_.xCurrentTime = [](sqlite3_vfs* v, double* out) { return below_vfs(v)->xCurrentTime(below_vfs(v), out); };
    vfs_.xGetLastError = [](sqlite3_vfs* v, int n, char* out) {
      return below_vfs(v)->xGetLastError(below_vfs(v), n, out);
    };
    vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
      sqlite3_vfs* b = below_vfs(v);
      if (b->iVersion >= 2 && b->xCurrentTimeInt64) return b->xCurrentTimeInt64(b, out);
      double days = 0;
      const int rc = b->xCurrentTime(b, &days);
      *out = static_cast<sqlite3_int64>(days * 86400000.0);
      return rc;
    };
  }
  ~ForwardingVfs() = default;

  // Registers the layer with SQLite, as the default VFS or not.
  void register_vfs(bool as_default) { sqlite3_vfs_register(&vfs_, as_default ? 1 : 0); }
  void unregister_vfs() { sqlite3_vfs_unregister(&vfs_); }

 public:
  [[nodiscard]] const char* name() const { return name_.c_str(); }

 protected:
  // The layer's file of SQLite's.
  static auto* of(sqlite3_file* f) { return static_cast<typename Layer::File*>(reinterpret_cast<ForwardedFile*>(f)); }
  static sqlite3_file* real(sqlite3_file* f) { return of(f)->real; }

  // The calls of a file, passed on. A layer's own, of the same name, take their place.
  static int close(sqlite3_file* f) {
    sqlite3_file* r = real(f);
    const int rc = r->pMethods->xClose(r);
    delete[] reinterpret_cast<std::max_align_t*>(r);
    return rc;
  }
  static int read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
    return real(f)->pMethods->xRead(real(f), p, n, at);
  }
  static int write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    return real(f)->pMethods->xWrite(real(f), p, n, at);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); }
  static int sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
  static int file_size(sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); }
  static int lock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
  static int unlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
  static int check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
  static int file_control(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
  }
  static int sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
  static int device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
  static int shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
  }
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
  static int shm_unmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
  static int fetch(sqlite3_file*, sqlite3_int64, int, void** p) {
    *p = nullptr;
    return SQLITE_OK;
  }
  static int unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

 private:
  static sqlite3_vfs* below_vfs(sqlite3_vfs* v) { return static_cast<ForwardingVfs*>(v->pAppData)->below_; }

  static int open(sqlite3_vfs* v, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
    auto* self = static_cast<ForwardingVfs*>(v->pAppData);
    file->pMethods = nullptr;
    sqlite3_vfs* b = below_vfs(v);
    auto storage = std::make_unique<std::max_align_t[]>(
        (static_cast<size_t>(b->szOsFile) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
    auto* r = reinterpret_cast<sqlite3_file*>(storage.get());
    r->pMethods = nullptr;
    const int rc = b->xOpen(b, name, r, flags, out);
    if (!r->pMethods) return rc;
    auto* f = of(file);
    f->real = r;
    static_cast<Layer*>(self)->opened(f, name, flags);
    storage.release();
    file->pMethods = methods();
    return rc;
  }

  static const sqlite3_io_methods* methods() {
    static constexpr sqlite3_io_methods kMethods = {
        3,
        &Layer::close,
        &Layer::read,
        &Layer::write,
        &Layer::truncate,
        &Layer::sync,
        &Layer::file_size,
        &Layer::lock,
        &Layer::unlock,
        &Layer::check_reserved,
        &Layer::file_control,
        &Layer::sector_size,
        &Layer::device,
        &Layer::shm_map,
        &Layer::shm_lock,
        &Layer::shm_barrier,
        &Layer::shm_unmap,
        &Layer::fetch,
        &Layer::unfetch,
    };
    return &kMethods;
  }

  sqlite3_vfs* below_;
  std::string name_;
  sqlite3_vfs vfs_{};
};

}  // namespace fu::sqlite
