#pragma once
// A table store for tests of what shows a table: no records to step through and no edit. A test
// derives from it and gives the fields, the count and the records it shows.
#include "fu/host/store.h"

namespace fu::testing {

class ReadOnlyStore : public TableStore {
 public:
  Status rewind() override { return Status::ok(); }
  bool at_end() const override { return true; }
  Status advance() override { return Status::ok(); }
  uint64_t record_number() const override { return 1; }
  Result<Value> get(size_t /*field*/) override { return Status::error("no record"); }
  Status begin_edit() override { return Status::error("read-only"); }
  bool editing() const override { return false; }
  Status set(size_t /*field*/, const Value& /*v*/) override { return Status::error("read-only"); }
  Status commit() override { return Status::ok(); }
  void rollback() override {}
};

}  // namespace fu::testing
