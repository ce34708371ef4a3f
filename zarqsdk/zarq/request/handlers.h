// Named handler lists: the fourteen lists every request runs through.
//
// Thread-safety: lists are values; sessions, clients and requests each hold
// their own copies, so a list is used by one thread at a time. Copies share
// their entries until one of them changes (the entries are copied then), so
// copying a list and running it cost no allocation. The lists copied from one
// another call the same function objects, so a handler keeps no state in a
// mutable capture.
#pragma once

#include <functional>
#include <memory>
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
  // Gives every entry whose function is the plain function `fn` the function
  // `with`, keeping the entry's name and place; tells whether any was
  // changed. This finds an unnamed handler by what it is, where its name is
  // the one every unnamed handler carries.
  bool SwapFunction(void (*fn)(Request&), const HandlerFn& with);
  void SetBackNamed(NamedHandler h);
  void SetFrontNamed(NamedHandler h);
  void Clear() { list_.reset(); }
  int Len() const { return list_ ? static_cast<int>(list_->size()) : 0; }
  void Run(Request& r) const;
  const std::vector<NamedHandler>& entries() const;

 private:
  // The entries, to be changed: this list's own copy of them.
  std::vector<NamedHandler>& Mutable();

  // Null when empty; shared with the lists copied from this one.
  std::shared_ptr<std::vector<NamedHandler>> list_;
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
