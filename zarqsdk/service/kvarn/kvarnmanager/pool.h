// The part buffers of uploads whose body cannot be read at offsets.
//
// A pool hands out buffers of one size up to its capacity; the capacity is
// raised by each upload that uses the pool (Concurrency + 1) and lowered again
// when it ends, so a pool nobody uses holds no buffers.
//
// Thread-safety: every operation of a pool may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/context.h"

namespace zarq::service::kvarn::kvarnmanager {

// One part buffer of the pool's SliceSize bytes (contents undefined).
using Slice = std::unique_ptr<char[]>;

// The plain error of a pool without capacity.
const zarq::base::Error& ErrZeroCapacityPool();

class byteSlicePool {
 public:
  virtual ~byteSlicePool() = default;
  // A free buffer, a new one while capacity allows, or it waits for one to
  // be put back; fails when the context ends or the capacity is 0.
  virtual std::expected<Slice, zarq::base::Error> Get(const Context& ctx) = 0;
  virtual void Put(Slice slice) = 0;
  virtual void ModifyCapacity(int delta) = 0;
  virtual int64_t SliceSize() const = 0;
  virtual void Close() = 0;
};

// The bounded pool: at most `max` buffers exist at a time.
class maxSlicePool final : public byteSlicePool {
 public:
  explicit maxSlicePool(int64_t slice_size) : sliceSize(slice_size) {}
  std::expected<Slice, zarq::base::Error> Get(const Context& ctx) override;
  void Put(Slice slice) override;
  void ModifyCapacity(int delta) override;
  int64_t SliceSize() const override { return sliceSize; }
  void Close() override;

  // The current capacity and the free buffers held (for inspection).
  int Capacity() const;
  size_t FreeSlices() const;

 private:
  void EmptyLocked();

  // The lock and the wake-up of waiting takers, shared with the context
  // callbacks that wake them (which may run after Get returned).
  struct Sync {
    std::mutex mtx;
    std::condition_variable capacityChange;
  };

  const int64_t sliceSize;
  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  std::deque<Slice> slices;
  int allocations = 0;  // buffers that may still be created
  int max = 0;
};

// Passes everything to a shared pool and remembers the capacity it added,
// which Close gives back (the shared pool itself is never closed).
class returnCapacityPoolCloser final : public byteSlicePool {
 public:
  explicit returnCapacityPoolCloser(std::shared_ptr<byteSlicePool> pool) : pool_(std::move(pool)) {}
  std::expected<Slice, zarq::base::Error> Get(const Context& ctx) override {
    return pool_->Get(ctx);
  }
  void Put(Slice slice) override { pool_->Put(std::move(slice)); }
  void ModifyCapacity(int delta) override;
  int64_t SliceSize() const override { return pool_->SliceSize(); }
  void Close() override;

 private:
  std::shared_ptr<byteSlicePool> pool_;
  int returnCapacity = 0;
};

std::shared_ptr<maxSlicePool> newMaxSlicePool(int64_t slice_size);

}  // namespace zarq::service::kvarn::kvarnmanager
