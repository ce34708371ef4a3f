/*
 * Keeps the handlers of each request phase in lists that copy on write. Copies of a list share one
 * vector until one of them changes: changes go through Mutable, which first clones a shared
 * vector. Run holds a reference of its own, so a handler may edit the list it runs from without
 * disturbing the loop.
 */
#include "zarqsdk/zarq/request/handlers.h"

#include <algorithm>

#include "zarqsdk/zarq/request/request.h"

namespace zarq::request {

// A list that was never filled has no vector, so readers get a shared empty one.
const std::vector<NamedHandler>& HandlerList::entries() const {
  static const std::vector<NamedHandler> empty;
  return list_ ? *list_ : empty;
}

std::vector<NamedHandler>& HandlerList::Mutable() {
  // A list held by this object alone is changed in place; one that is shared
  // (with a copy of this list, or with a run in progress) is copied first.
  if (!list_) {
    list_ = std::make_shared<std::vector<NamedHandler>>();
    list_->reserve(5);
  } else if (list_.use_count() > 1) {
    list_ = std::make_shared<std::vector<NamedHandler>>(*list_);
  }
  return *list_;
}

void HandlerList::PushBackNamed(NamedHandler h) { Mutable().push_back(std::move(h)); }

void HandlerList::PushFrontNamed(NamedHandler h) {
  auto& l = Mutable();
  l.insert(l.begin(), std::move(h));
}

void HandlerList::RemoveByName(const std::string& name) {
  if (!list_) return;
  // Searches before calling Mutable, so that a name not in the list costs no copy of a shared
  // vector.
  const auto& all = *list_;
  if (std::none_of(all.begin(), all.end(), [&](const NamedHandler& e) { return e.Name == name; }))
    return;
  std::erase_if(Mutable(), [&](const NamedHandler& e) { return e.Name == name; });
}

bool HandlerList::SwapNamed(const NamedHandler& h) {
  if (!list_) return false;
  const auto& all = *list_;
  if (std::none_of(all.begin(), all.end(), [&](const NamedHandler& e) { return e.Name == h.Name; }))
    return false;
  for (auto& e : Mutable()) {
    if (e.Name == h.Name) e.Fn = h.Fn;
  }
  return true;
}

bool HandlerList::Swap(const std::string& name, const NamedHandler& h) {
  if (!list_) return false;
  const auto& all = *list_;
  if (std::none_of(all.begin(), all.end(), [&](const NamedHandler& e) { return e.Name == name; }))
    return false;
  // Replaces the whole entry, name included, where SwapNamed changes only the function.
  for (auto& e : Mutable()) {
    if (e.Name == name) e = h;
  }
  return true;
}

bool HandlerList::SwapFunction(void (*fn)(Request&), const HandlerFn& with) {
  using Plain = void (*)(Request&);
  // Only an entry that stores a plain function pointer can match; for a lambda or other callable,
  // target gives null.
  auto is_fn = [fn](const NamedHandler& e) {
    const Plain* target = e.Fn.target<Plain>();
    return target != nullptr && *target == fn;
  };
  if (!list_ || std::none_of(list_->begin(), list_->end(), is_fn)) return false;
  for (auto& e : Mutable()) {
    if (is_fn(e)) e.Fn = with;
  }
  return true;
}

void HandlerList::SetBackNamed(NamedHandler h) {
  // An entry of that name keeps its place: setting A in [A, B] gives [A', B], not [B, A'].
  if (!SwapNamed(h)) PushBackNamed(std::move(h));
}

void HandlerList::SetFrontNamed(NamedHandler h) {
  if (!SwapNamed(h)) PushFrontNamed(std::move(h));
}

void HandlerList::Run(Request& r) const {
  if (!list_) return;
  // The entries the list holds when the run starts: a handler that changes
  // the list changes a copy of its own.
  const std::shared_ptr<const std::vector<NamedHandler>> entries = list_;
  for (size_t i = 0; i < entries->size(); ++i) {
    (*entries)[i].Fn(r);
    // A false answer ends the run after the handler that just ran; without AfterEachFn the run
    // goes to the end.
    if (AfterEachFn && !AfterEachFn(HandlerListRunItem{static_cast<int>(i), (*entries)[i], r}))
      return;
  }
}

bool HandlerListStopOnError(const HandlerListRunItem& item) {
  return item.Request.Error == nullptr;
}

void Handlers::Clear() {
  // IsEmpty names the same fourteen lists, so a new phase has to be added in both places.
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
