/*
 * Lends out buffers of one size up to a capacity that its users raise and lower, and makes takers
 * wait when none is left. Get prefers a returned buffer, then spends one of the remaining
 * allocations, then sleeps until Put, a capacity change or the end of its context wakes it. One
 * mutex guards the free buffers and both counts.
 */
#include "zarqsdk/service/kvarn/kvarnmanager/pool.h"

#include <algorithm>

namespace zarq::service::kvarn::kvarnmanager {

const zarq::base::Error& ErrZeroCapacityPool() {
  static const zarq::base::Error err = zarq::base::NewError("get called on zero capacity pool");
  return err;
}

std::shared_ptr<maxSlicePool> newMaxSlicePool(int64_t slice_size) {
  return std::make_shared<maxSlicePool>(slice_size);
}

std::expected<Slice, zarq::base::Error> maxSlicePool::Get(const Context& ctx) {
  if (ctx.Done()) return std::unexpected(ctx.Err());
  // A waiter wakes when the context ends: the callback takes the lock, so
  // the wake-up cannot fall between the check below and the wait.
  Context::Registration wake = ctx.OnDone([sync = sync_] {
    std::lock_guard l(sync->mtx);
    sync->capacityChange.notify_all();
  });
  std::unique_lock lock(sync_->mtx);
  for (;;) {
    if (ctx.Done()) return std::unexpected(ctx.Err());
    if (!slices.empty()) {
      Slice s = std::move(slices.front());
      slices.pop_front();
      return s;
    }
    if (allocations > 0) {
      --allocations;
      // The allocation is already counted, so the memory can be obtained without holding up other
      // threads.
      lock.unlock();
      return std::make_unique_for_overwrite<char[]>(static_cast<size_t>(sliceSize));
    }
    if (max == 0) return std::unexpected(ErrZeroCapacityPool());
    sync_->capacityChange.wait(lock);
  }
}

void maxSlicePool::Put(Slice slice) {
  std::lock_guard lock(sync_->mtx);
  if (max == 0 || !slice) return;
  // After the capacity was lowered, a surplus buffer is freed here instead of kept.
  if (static_cast<int>(slices.size()) >= max) return;
  slices.push_back(std::move(slice));
  sync_->capacityChange.notify_one();
}

void maxSlicePool::ModifyCapacity(int delta) {
  if (delta == 0) return;
  std::lock_guard lock(sync_->mtx);
  max += delta;
  if (max <= 0) {
    max = 0;
    EmptyLocked();
    return;
  }
  // Raising an unused pool by 6 allows 6 new buffers; lowering a capacity of 12 with 8 allocations
  // left by 6 leaves 2.
  allocations = std::clamp(allocations + delta, 0, max);
  while (static_cast<int>(slices.size()) > max) slices.pop_back();
  sync_->capacityChange.notify_all();
}

void maxSlicePool::Close() {
  std::lock_guard lock(sync_->mtx);
  max = 0;
  EmptyLocked();
}

void maxSlicePool::EmptyLocked() {
  slices.clear();
  allocations = 0;
  sync_->capacityChange.notify_all();
}

int maxSlicePool::Capacity() const {
  std::lock_guard lock(sync_->mtx);
  return max;
}

size_t maxSlicePool::FreeSlices() const {
  std::lock_guard lock(sync_->mtx);
  return slices.size();
}

void returnCapacityPoolCloser::ModifyCapacity(int delta) {
  if (delta > 0) returnCapacity = -delta;
  pool_->ModifyCapacity(delta);
}

// Takes back this user's share and leaves the capacity that others added.
void returnCapacityPoolCloser::Close() {
  if (returnCapacity < 0) pool_->ModifyCapacity(returnCapacity);
}

}  // namespace zarq::service::kvarn::kvarnmanager
