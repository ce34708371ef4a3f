// Named handler lists: the fourteen lists every request runs through.
//
// Thread-safety: lists are values; sessions, clients and requests each hold
// their own copies, so a list is used by one thread at a time.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zarq::request {

class Request;

using HandlerFn = std::function<void(Request&)>;

struct NamedHandler {
  std::string Name;
  HandlerFn Fn;
};

struct HandlerListRunItem {
  int Index;
  const NamedHandler& Handler;
  ::zarq::request::Request& Request;
};

class HandlerList {
 public:
  // Called after each handler; a false answer ends the run there.
  std::function<bool(const HandlerListRunItem&)> AfterEachFn;

  void PushBack(HandlerFn fn) { PushBackNamed({"__anonymous", std::move(fn)}); }
  void PushBackNamed(NamedHandler h);
  void PushFront(HandlerFn fn) { PushFrontNamed({"__anonymous", std::move(fn)}); }
  void PushFrontNamed(NamedHandler h);
  // Removes every entry named like h (the function is not compared).
  void Remove(const NamedHandler& h) { RemoveByName(h.Name); }
  void RemoveByName(const std::string& name);
  // Gives every entry named like h the function of h.
  bool SwapNamed(const NamedHandler& h);
  // Replaces every entry named `name` by h.
  bool Swap(const std::string& name, const NamedHandler& h);
  void SetBackNamed(NamedHandler h);
  void SetFrontNamed(NamedHandler h);
  void Clear() { list_.clear(); }
  int Len() const { return static_cast<int>(list_.size()); }
  void Run(Request& r) const;
  const std::vector<NamedHandler>& entries() const { return list_; }

 private:
  std::vector<NamedHandler> list_;
};

// True while the request has no error.
bool HandlerListStopOnError(const HandlerListRunItem& item);

struct Handlers {
  HandlerList Validate;
  HandlerList Build;
  HandlerList BuildStream;
  HandlerList Sign;
  HandlerList Send;
  HandlerList ValidateResponse;
  HandlerList Unmarshal;
  HandlerList UnmarshalStream;
  HandlerList UnmarshalMeta;
  HandlerList UnmarshalError;
  HandlerList Retry;
  HandlerList AfterRetry;
  HandlerList CompleteAttempt;
  HandlerList Complete;

  // Lists of their own with the same entries.
  Handlers Copy() const { return *this; }
  void Clear();
  bool IsEmpty() const;
};

}  // namespace zarq::request
