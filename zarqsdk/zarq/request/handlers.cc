#include "zarqsdk/zarq/request/handlers.h"

#include "zarqsdk/zarq/request/request.h"

namespace zarq::request {

void HandlerList::PushBackNamed(NamedHandler h) {
  if (list_.capacity() == 0) list_.reserve(5);
  list_.push_back(std::move(h));
}

void HandlerList::PushFrontNamed(NamedHandler h) {
  if (list_.capacity() == 0) list_.reserve(5);
  list_.insert(list_.begin(), std::move(h));
}

void HandlerList::RemoveByName(const std::string& name) {
  std::erase_if(list_, [&](const NamedHandler& e) { return e.Name == name; });
}

bool HandlerList::SwapNamed(const NamedHandler& h) {
  bool swapped = false;
  for (auto& e : list_) {
    if (e.Name == h.Name) {
      e.Fn = h.Fn;
      swapped = true;
    }
  }
  return swapped;
}

bool HandlerList::Swap(const std::string& name, const NamedHandler& h) {
  bool swapped = false;
  for (auto& e : list_) {
    if (e.Name == name) {
      e = h;
      swapped = true;
    }
  }
  return swapped;
}

void HandlerList::SetBackNamed(NamedHandler h) {
  if (!SwapNamed(h)) PushBackNamed(std::move(h));
}

void HandlerList::SetFrontNamed(NamedHandler h) {
  if (!SwapNamed(h)) PushFrontNamed(std::move(h));
}

void HandlerList::Run(Request& r) const {
  // The entries the list holds when the run starts.
  const std::vector<NamedHandler> entries = list_;
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].Fn(r);
    if (AfterEachFn && !AfterEachFn(HandlerListRunItem{static_cast<int>(i), entries[i], r})) return;
  }
}

bool HandlerListStopOnError(const HandlerListRunItem& item) {
  return item.Request.Error == nullptr;
}

void Handlers::Clear() {
  for (HandlerList* l : {&Validate, &Build, &BuildStream, &Sign, &Send, &ValidateResponse,
                         &Unmarshal, &UnmarshalStream, &UnmarshalMeta, &UnmarshalError, &Retry,
                         &AfterRetry, &CompleteAttempt, &Complete}) {
    l->Clear();
  }
}

bool Handlers::IsEmpty() const {
  for (const HandlerList* l : {&Validate, &Build, &BuildStream, &Sign, &Send, &ValidateResponse,
                               &Unmarshal, &UnmarshalStream, &UnmarshalMeta, &UnmarshalError,
                               &Retry, &AfterRetry, &CompleteAttempt, &Complete}) {
    if (l->Len() > 0) return false;
  }
  return true;
}

}  // namespace zarq::request
