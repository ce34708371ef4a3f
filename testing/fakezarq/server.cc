// The HTTP side of the fake: listeners, the request pipeline (route, fault,
// signature, service), the request log and the control interface.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "testing/fakezarq/internal.h"
#include "testing/loopback/server.h"

namespace fakezarq {
namespace {

// 1 MiB. A larger body is logged by its size only; one of exactly this size is still kept whole.
constexpr std::size_t kLoggedBodyLimit = 1 << 20;
// Connections a listener serves at the same time.
constexpr std::size_t kConnectionThreads = 64;

// The threads that serve a listener's connections, one connection each from
// accept to close: made when a connection finds none free, up to `max`, and
// kept for the next ones. Only as many exist as connections were open at
// once, so the C library's allocator keeps few arenas (each thread that
// allocates gets one, which keeps its freed part bodies for itself).
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t max) : max_(max) {}

  // A thread is made only when the queue holds more jobs than there are free threads. With one
  // free thread and two jobs queued before it wakes, the second job gets a new thread. At `max`
  // the job stays queued until a thread comes back.
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(fn));
    if (free_ < jobs_.size() && threads_.size() < max_) {
      // The new thread counts as free from here on, because Work takes one off the count when it
      // picks up a job. Counting it later would let the unsigned counter wrap below zero.
      ++free_;
      threads_.emplace_back([this] { Work(); });
    }
    cv_.notify_one();
  }

  void shutdown() override {
    std::vector<std::thread> threads;
    {
      // The threads are moved out under the lock but joined without it: Work needs the lock to
      // finish its job and leave.
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads = std::move(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      // The lock is held all through the loop except while a job runs, so the queue and the free
      // count change together.
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Awake with an empty queue means shutdown. Jobs still queued at that point are run first.
      if (jobs_.empty()) return;
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      --free_;
      lock.unlock();
      fn();
      lock.lock();
      ++free_;
    }
  }

  const std::size_t max_;
  // Guards the members below.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t free_ = 0;  // threads not serving a connection
  bool stopping_ = false;
};
// Unlike ".", this class also matches line breaks, so a path with a decoded line feed in it still
// reaches the handler.
const std::string kAnyPath = R"([\s\S]*)";

// The header lines of a request head, in order: the name up to the first
// colon, the value with blanks and tabs removed at both ends.
std::vector<Header> HeadersOfHead(std::string_view head) {
  std::vector<Header> out;
  size_t pos = head.find("\r\n");  // past the request line
  while (pos != std::string_view::npos) {
    pos += 2;
    size_t end = head.find("\r\n", pos);
    // An empty line ends the head. A last line without its line end is dropped.
    if (end == std::string_view::npos || end == pos) break;
    std::string_view line = head.substr(pos, end - pos);
    // A line without a colon is left out. Repeated names stay separate entries, in the order they
    // arrived.
    if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      // Only the ends are trimmed: a value of " a  b " becomes "a  b", with the inner blanks kept.
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      out.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    pos = end;
  }
  return out;
}

RawRequest FromHttplib(const httplib::Request& in, bool tls) {
  RawRequest req;
  req.method = in.method;
  // Path and query come from the raw target, with percent escapes as sent: "/bkt/a%20b?x=1" gives
  // "/bkt/a%20b" and "x=1". Without a "?" the whole target is the path.
  size_t q = in.target.find('?');
  req.path = in.target.substr(0, q);
  if (q != std::string::npos) req.query = in.target.substr(q + 1);
  // The library decodes percent escapes in header values, so the headers are
  // read from the head as it arrived: a signature covers the value sent.
  if (const std::string* head = loopback::CurrentRequestHead(); head != nullptr && !head->empty()) {
    req.headers = HeadersOfHead(*head);
  } else {
    for (const auto& [name, value] : in.headers) {
      // The library adds these itself; they did not come over the wire.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      req.headers.push_back({name, value});
    }
  }
  req.body = in.body;
  req.tls = tls;
  // Address and port together tell the client's connections apart; the log shows this as
  // `connection`, so requests that shared a connection can be recognised.
  req.peer = in.remote_addr + ":" + std::to_string(in.remote_port);
  return req;
}

// Fills in everything but the two times, which the callers set, since they know when the request
// began and ended.
void Describe(RecordedRequest& rec, const RawRequest& req, const Route& route,
              const SignatureCheck& sig, const std::string& id, int status) {
  rec.method = req.method;
  rec.host = req.Get("Host");
  rec.path = req.path;
  rec.query = req.query;
  for (const auto& h : req.headers) rec.headers.emplace_back(h.name, h.value);
  rec.body_size = req.body.size();
  // body_size above is exact even when the body is left out here.
  if (req.body.size() <= kLoggedBodyLimit) rec.body = req.body;
  rec.service = route.service;
  rec.operation = route.operation;
  rec.signature = std::string(OutcomeName(sig.outcome));
  rec.access_key_id = sig.access_key_id;
  rec.status = status;
  rec.request_id = id;
  rec.connection = req.peer;
}

// A criterion left at kAny or empty matches anything, so a rule without criteria applies to every
// request. All criteria that are set must hold.
bool Matches(const Fault& f, Service service, std::string_view operation, const RawRequest& req) {
  return (f.service == Service::kAny || f.service == service) &&
         (f.operation.empty() || f.operation == operation) &&
         (f.method.empty() || f.method == req.method) &&
         (f.path_prefix.empty() || req.path.starts_with(f.path_prefix));
}

// For these kinds Serve skips the signature check and the service altogether. The other kinds let
// the service answer and then change or delay that answer.
bool ReplacesAnswer(FaultKind kind) {
  return kind == FaultKind::kStatus || kind == FaultKind::kThrottle || kind == FaultKind::kReset ||
         kind == FaultKind::kErrorIn200 || kind == FaultKind::kWrongRegion;
}

// A time of the steady clock in microseconds, for the timings of the log.
int64_t Micros(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Headers become [name, value] pairs in an array, not an object, so that order and repeated names
// survive. The body is not part of the output, only its size.
nlohmann::json ToJson(const RecordedRequest& r) {
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [n, v] : r.headers) headers.push_back({n, v});
  return {{"method", r.method},
          {"host", r.host},
          {"path", r.path},
          {"query", r.query},
          {"headers", headers},
          {"body_size", r.body_size},
          {"service", std::string(ServiceName(r.service))},
          {"operation", r.operation},
          {"signature", r.signature},
          {"access_key_id", r.access_key_id},
          {"status", r.status},
          {"request_id", r.request_id},
          {"connection", r.connection},
          {"started_us", Micros(r.started)},
          {"finished_us", Micros(r.finished)}};
}

}  // namespace

// Two locks split the data: `mu` guards the faults, the log, the counters and the listeners, while
// `state.mu` guards what the services store. The code here never holds both at once, which rules
// out a deadlock between them; keep it that way.
struct Server::Impl {
  explicit Impl(Config config) : state(std::move(config)) {
    for (auto& f : state.config.faults) faults.push_back({f, 0, 0});
  }

  // A rule with its counters. The rule itself is never changed, so its limits can be compared with
  // the counters on each request.
  struct FaultSlot {
    Fault fault;
    // Matching requests that came as far as this rule, including those passed over by `skip`.
    int seen = 0;
    // How often the rule was applied, compared with `times`.
    int fired = 0;
  };
  struct Listener {
    // Declared before the thread, so it is destroyed after it: the thread joins first, and its
    // accept loop never uses a freed server.
    std::unique_ptr<httplib::Server> server;
    std::jthread thread;
    std::string endpoint;
    bool control = false;
  };
  // A request that expects "100 Continue" is looked at twice: at kExpect with only its head, and
  // at kRequest with its body.
  enum class Stage { kExpect, kRequest };

  State state;

  mutable std::mutex mu;  // guards the members below
  std::vector<FaultSlot> faults;
  std::vector<RecordedRequest> log;
  // Keyed by operation: requests being handled now, the highest such number so far, and all that
  // have arrived.
  std::map<std::string, int> inflight, peak, arrived;
  std::map<std::string, int> inflight_services;  // the requests in flight by service
  std::vector<Listener> listeners;
  // Set once by Stop and never cleared, so a delay that begins later ends at once.
  bool stopping = false;
  int releases = 0;  // each POST /release ends the delays begun before it
  std::condition_variable stop_cv;

  // Returns a copy of the first rule in list order that applies and is not used up, and counts its
  // use. Since it is a copy, clearing the rules does not touch a request that already took one.
  std::optional<Fault> TakeFault(Stage stage, Service service, std::string_view operation,
                                 const RawRequest& req) {
    std::lock_guard lock(mu);
    for (auto& slot : faults) {
      // A rule belongs to one stage only. Without this test an on_expect rule could also fire on
      // the complete request.
      if (slot.fault.on_expect != (stage == Stage::kExpect)) continue;
      if (!Matches(slot.fault, service, operation, req)) continue;
      // With skip 2 and times 1, the first two matches pass (seen was 0 and 1), the third fires,
      // and the fourth passes because fired has reached 1. Passing goes on to the next rule, which
      // may still take the request.
      if (slot.seen++ < slot.fault.skip) continue;
      // A negative `times` never runs out.
      if (slot.fault.times >= 0 && slot.fired >= slot.fault.times) continue;
      ++slot.fired;
      return slot.fault;
    }
    return std::nullopt;
  }

  // Waits, but gives up when the server stops or the delays are released.
  void SleepFor(std::chrono::milliseconds delay) {
    std::unique_lock lock(mu);
    // A count and not a flag: the wait ends when the number differs from the one seen at its
    // start, so a delay begun after a release waits its full time. The wait gives up the lock, and
    // other requests go on meanwhile.
    const int release = releases;
    stop_cv.wait_for(lock, delay, [&] { return stopping || releases != release; });
  }

  std::string NextRequestId() { return RandomText(20, kUpperAlnum); }

  SignatureCheck Verify(const RawRequest& req) {
    // The state lock is taken inside the lookup, so it is held for finding the key and not for the
    // whole check.
    CredentialLookup lookup = [this](const std::string& key) {
      std::lock_guard lock(state.mu);
      return state.FindCredential(key);
    };
    return VerifySignature(req, lookup, Clock::now(), state.config.max_clock_skew);
  }

  Reply Dispatch(const Route& route, const Exchange& ex) {
    switch (route.service) {
      case Service::kKvarn:
        return HandleKvarn(state, ex, route);
      case Service::kIvrix:
        return HandleIvrix(state, ex);
      case Service::kMetadata:
        return HandleMetadata(state, ex);
      case Service::kContainer:
        return HandleContainer(state, ex);
      case Service::kOperations:
        return HandleOperations(state, ex);
      case Service::kSso:
        return HandleSso(state, ex);
      case Service::kOidc:
        return HandleOidc(state, ex);
      // A route of kAny shares the upgrade handler.
      case Service::kUpgrade:
      case Service::kAny:
        return HandleUpgrade(state, ex);
    }
    // Reached only by a value outside the enumerators, since every case above returns.
    return HandleUpgrade(state, ex);
  }

  // Parses and routes the request, takes at most one fault rule, then either answers with the
  // fault or runs signature check and service, and finally logs the result. The rule is taken
  // before the signature check, so a badly signed request uses up a rule as well.
  void Serve(const httplib::Request& hreq, httplib::Response& hres, bool tls) {
    RawRequest req = FromHttplib(hreq, tls);
    RecordedRequest rec;
    rec.started = std::chrono::steady_clock::now();
    const std::string id = NextRequestId();
    // The signature is only parsed here, not verified: routing takes the parsed result as an
    // input.
    SignatureCheck sig = ParseSignature(req);
    const Route route = RouteRequest(req, sig, state.config);
    {
      std::lock_guard lock(mu);
      // Counted before any delay, so that a request held by a fault shows up in /inflight and
      // raises the peak.
      int n = ++inflight[route.operation];
      ++inflight_services[std::string(ServiceName(route.service))];
      peak[route.operation] = std::max(peak[route.operation], n);
      ++arrived[route.operation];
    }

    std::optional<Fault> fault = TakeFault(Stage::kRequest, route.service, route.operation, req);
    // The delay applies to every kind of fault, not just kDelay.
    if (fault && fault->delay.count() > 0) SleepFor(fault->delay);
    Reply reply;
    if (fault && ReplacesAnswer(fault->kind)) {
      reply = FaultReply(route.service, *fault, id);
    } else {
      // The metadata, container and upgrade endpoints take no signatures; an
      // Authorization header there is the container token or nothing at all.
      const bool signable = route.service == Service::kKvarn || route.service == Service::kIvrix ||
                            route.service == Service::kOperations;
      // The empty result is also what the log then shows for these services.
      if (!signable) sig = SignatureCheck{};
      if (sig.is_signed()) sig = Verify(req);
      // The scope is checked only once the signature itself holds. The result replaces `sig`, so a
      // wrong scope is answered and logged the same way as a wrong signature.
      if (sig.ok()) sig = CheckScope(req, sig, state.config);
      Exchange ex{req, id, Clock::now(), sig, route.operation};
      // Two cases are refused: a signature that is present but fails, even where none is needed,
      // and a missing one where the operation needs it. An unsigned request to an open operation
      // goes through.
      if ((sig.is_signed() && !sig.ok()) ||
          (!sig.is_signed() && NeedsSignature(route.service, route.operation))) {
        reply = AuthFailureReply(route.service, sig, id);
      } else {
        reply = Dispatch(route, ex);
      }
      if (fault && fault->kind == FaultKind::kCutBody) {
        // Without cut_after the cut is at half: a body of 10 bytes stops after 5. Write does the
        // actual cutting.
        reply.cut_after = fault->cut_after >= 0 ? fault->cut_after
                                                : static_cast<std::int64_t>(reply.body.size() / 2);
        reply.cut_with_reset = fault->cut_with_reset;
      }
      if (fault &&
          (fault->kind == FaultKind::kStreamError || fault->kind == FaultKind::kStreamException)) {
        // Works on the finished answer of the service; an answer with a status other than 200
        // comes back unchanged.
        reply = StreamFault(std::move(reply), *fault);
      }
      if (fault && fault->kind == FaultKind::kDelay) {
        // A delay rule may also carry headers, which are set on the real answer of the service.
        for (const auto& [name, value] : fault->headers) reply.Set(name, value);
      }
      if (fault && fault->kind == FaultKind::kContentRangeTotal) {
        if (const std::string* range = reply.Find("Content-Range")) {
          std::string value = range->substr(0, range->rfind('/') + 1) + fault->content_range_total;
          reply.Set("Content-Range", value);
        }
      }
    }

    // A reset is logged with status 0, as the client gets no status line.
    Describe(rec, req, route, sig, id, reply.reset ? 0 : reply.status);
    if (reply.reset) {
      // The reset reaches the client at once: log the request before it, so
      // that a test reading the log after the reset finds it.
      rec.finished = std::chrono::steady_clock::now();
      {
        std::lock_guard lock(mu);
        --inflight[route.operation];
        --inflight_services[std::string(ServiceName(route.service))];
        log.push_back(std::move(rec));
      }
      Write(hres, std::move(reply));
      return;
    }
    Write(hres, std::move(reply));
    // The library sends the answer after this handler returns, so the entry is in the log before
    // the client can have the reply. The time marks the answer being ready, not its arrival.
    // Entries stand in the order requests finished, not the order they came.
    rec.finished = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    --inflight[route.operation];
    --inflight_services[std::string(ServiceName(route.service))];
    log.push_back(std::move(rec));
  }

  static void Write(httplib::Response& hres, Reply reply) {
    hres.status = reply.status;
    for (auto& h : reply.headers) hres.set_header(h.name, h.value);
    if (reply.reset) {
      loopback::ResetCurrentConnection();
      hres.set_header("Connection", "close");
      return;
    }
    // Read before the body is moved away below.
    const std::size_t size = reply.body.size();
    // A cut at or beyond the end of the body is no cut: the answer then goes out whole.
    if (reply.cut_after >= 0 && static_cast<std::size_t>(reply.cut_after) < size) {
      // The provider runs after Write has returned, so it needs its own share of the body.
      auto body = std::make_shared<const std::string>(std::move(reply.body));
      auto cut = static_cast<std::size_t>(reply.cut_after);
      bool reset = reply.cut_with_reset;
      hres.set_header("Connection", "close");
      // The full size is announced although less is sent. With size 10 and cut 4, the client is
      // told 10 bytes, gets 4, and then sees the connection end.
      hres.set_content_provider(
          size, reply.content_type.empty() ? "application/octet-stream" : reply.content_type,
          [body, cut, reset](size_t offset, size_t length, httplib::DataSink& sink) {
            if (offset < cut) {
              // Never hands out a byte past the cut: at offset 0 with length 10 and cut 4 this
              // writes 4. The next call, at offset 4, falls through to the end below.
              return sink.write(body->data() + offset, std::min(length, cut - offset));
            }
            // The provider runs on the connection's own thread.
            if (reset) loopback::ResetCurrentConnection();
            // False tells the library to give up the transfer and not to wait for the rest.
            return false;
          });
      return;
    }
    if (!reply.content_type.empty()) hres.set_header("Content-Type", reply.content_type);
    hres.body = std::move(reply.body);
  }

  // Before the body of a request that expects "100 Continue": a fault rule
  // marked on_expect answers in its place; otherwise 100 goes out at once.
  int ExpectContinue(const httplib::Request& hreq, httplib::Response& hres, bool tls) {
    // The body has not been read yet, so it is empty here and in the log entry made below.
    RawRequest req = FromHttplib(hreq, tls);
    SignatureCheck sig = ParseSignature(req);
    Route route = RouteRequest(req, sig, state.config);
    std::optional<Fault> fault = TakeFault(Stage::kExpect, route.service, route.operation, req);
    // Nothing is logged or counted at this point; the request comes back through Serve once its
    // body has arrived.
    if (!fault) return 100;
    if (fault->delay.count() > 0) SleepFor(fault->delay);
    const std::string id = NextRequestId();
    // The rule's kind does not decide whether an answer is made here, as it does in Serve: each
    // on_expect rule that matches answers at once.
    Reply reply = FaultReply(route.service, *fault, id);
    RecordedRequest rec;
    // Taken after the delay, with start equal to finish, so the delay does not show in the logged
    // times.
    rec.started = rec.finished = std::chrono::steady_clock::now();
    Describe(rec, req, route, sig, id, reply.status);
    {
      std::lock_guard lock(mu);
      log.push_back(std::move(rec));
    }
    Write(hres, std::move(reply));
    // The body was never read: the connection cannot carry another request.
    hres.set_header("Connection", "close");
    // A status other than 100 makes the library send this answer and leave the body unread.
    return hres.status;
  }

  void Control(const httplib::Request& req, httplib::Response& res);

  // Sets up one listener before it is bound. Both sorts share the limits and the catch-all routes;
  // only a service listener gets the range and "100 Continue" hooks.
  void Configure(httplib::Server& svr, bool tls, bool control) {
    // A connection holds its thread from accept to close, idle keep-alive
    // time included: the library's default of one thread per core would
    // make a client's ninth parallel connection wait for another to idle out.
    svr.new_task_queue = [] { return new ConnectionThreads(kConnectionThreads); };
    svr.set_keep_alive_max_count(1000);
    svr.set_read_timeout(std::chrono::seconds(30));
    svr.set_write_timeout(std::chrono::seconds(30));
    // An exception thrown in a handler becomes a plain 500, so one failing request does not end
    // the process.
    svr.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
          res.status = 500;
          res.set_content("internal error of the fake", "text/plain");
        });
    httplib::Server::Handler handler;
    if (control) {
      handler = [this](const httplib::Request& req, httplib::Response& res) { Control(req, res); };
    } else {
      handler = [this, tls](const httplib::Request& req, httplib::Response& res) {
        Serve(req, res, tls);
      };
      svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        // Ranges are the services' business: the library must not cut answers.
        const_cast<httplib::Request&>(req).ranges.clear();
        // Lets routing go on as usual. Only the library's parsed ranges are gone; the Range header
        // itself still reaches the services.
        return httplib::Server::HandlerResponse::Unhandled;
      });
      svr.set_expect_100_continue_handler(
          [this, tls](const httplib::Request& req, httplib::Response& res) {
            return ExpectContinue(req, res, tls);
          });
    }
    // The library sends HEAD requests to the GET handlers, so HEAD needs no line of its own.
    svr.Get(kAnyPath, handler);
    svr.Post(kAnyPath, handler);
    svr.Put(kAnyPath, handler);
    svr.Delete(kAnyPath, handler);
    svr.Patch(kAnyPath, handler);
    svr.Options(kAnyPath, handler);
  }

  // Takes over the server, binds it, runs its accept loop on a new thread and returns the port. On
  // an error nothing is added to the listeners.
  std::expected<int, zarq::base::Error> Listen(std::unique_ptr<httplib::Server> svr,
                                               std::string host, int port, bool tls, bool control) {
    // An HTTPS server with an unusable certificate or key is invalid from its construction on.
    if (!svr->is_valid())
      return std::unexpected(zarq::base::NewError("cannot load the TLS certificate or key"));
    Configure(*svr, tls, control);
    // Binding needs the bare address: "[::1]" becomes "::1" here and gets its brackets back for
    // the URL below.
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    const int bound = loopback::Bind(*svr, host, port);
    if (bound < 0)
      return std::unexpected(zarq::base::Errorf("cannot listen on %s port %d", host, port));
    std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    // A wildcard address is for listening, not for connecting, so clients are given the loopback
    // address.
    if (host == "0.0.0.0" || host == "::") shown = "127.0.0.1";
    // The thread keeps a plain pointer because the owner is moved into the list below; the server
    // itself stays where it is.
    httplib::Server* raw = svr.get();
    std::jthread thread([raw] { raw->listen_after_bind(); });
    // Stop() must not run before the accept loop has started, or it would miss it.
    for (int i = 0; i < 5000 && !raw->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(mu);
    listeners.push_back(Listener{
        std::move(svr), std::move(thread),
        std::string(tls ? "https://" : "http://") + shown + ":" + std::to_string(bound), control});
    return bound;
  }

  // May be called more than once: a second call finds no listeners. The destructor relies on this
  // after an explicit Stop.
  void Stop() {
    std::vector<Listener> stopping_listeners;
    {
      std::lock_guard lock(mu);
      stopping = true;
      // The list is moved out so that the joins below run without `mu`. Requests still being
      // served need that lock to write their log entry, and joining with it held would block
      // forever.
      stopping_listeners = std::move(listeners);
      listeners.clear();
    }
    // Wakes the delayed requests first; otherwise the joins would wait until their delays ran out.
    stop_cv.notify_all();
    // All listeners are told to stop before the first join, so they wind down side by side.
    for (auto& l : stopping_listeners) l.server->stop();
    for (auto& l : stopping_listeners) {
      if (l.thread.joinable()) l.thread.join();
    }
  }
};

// Answers one control request. The paths are tested from top to bottom, and each match returns;
// what falls through gets a 404.
void Server::Impl::Control(const httplib::Request& req, httplib::Response& res) {
  auto json = [&](const nlohmann::json& j, int status = 200) {
    res.status = status;
    res.set_content(j.dump(2), "application/json");
  };
  auto fail = [&](int status, const std::string& message) { json({{"error", message}}, status); };
  const std::string& path = req.path;
  const std::string& m = req.method;
  // Answers for any method.
  if (path == "/health") return json({{"ok", true}});
  if (path == "/requests" && m == "GET") {
    nlohmann::json out = nlohmann::json::array();
    std::lock_guard lock(mu);
    for (const auto& r : log) out.push_back(ToJson(r));
    return json(out);
  }
  if (path == "/requests" && m == "DELETE") {
    std::lock_guard lock(mu);
    // Only the log goes: the peak and arrival counts stay, unlike in Server::ClearRequests.
    log.clear();
    return json({{"ok", true}});
  }
  if (path == "/faults" && m == "POST") {
    // With the last argument false, bad JSON gives a discarded value and no exception.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return fail(400, "the body is not JSON");
    // A single rule is wrapped, so one object and an array of them are both accepted.
    if (!body.is_array()) body = nlohmann::json::array({body});
    // All rules are parsed before the first is added, so one bad item leaves the list as it was.
    std::vector<Fault> parsed;
    for (const auto& item : body) {
      auto f = ParseFault(item.dump());
      if (!f) return fail(400, zarq::base::ErrorText(f.error()));
      parsed.push_back(*f);
    }
    std::lock_guard lock(mu);
    for (auto& f : parsed) faults.push_back({std::move(f), 0, 0});
    return json({{"added", parsed.size()}});
  }
  if (path == "/faults" && m == "DELETE") {
    std::lock_guard lock(mu);
    // A request already held by a delay keeps waiting, as it has its own copy of the rule; POST
    // /release ends it.
    faults.clear();
    return json({{"ok", true}});
  }
  if (path == "/release" && m == "POST") {
    // The delays under way end now: their requests go on to be answered.
    {
      std::lock_guard lock(mu);
      // Changed under the lock, so that a request about to wait either sees the new count or is
      // already waiting when the wake-up comes.
      ++releases;
    }
    stop_cv.notify_all();
    return json({{"ok", true}});
  }
  if (path == "/upgrade/manifest" && m == "PUT") {
    std::lock_guard lock(state.mu);
    state.upgrade_manifest = req.body;
    return json({{"ok", true}});
  }
  if (path == "/inflight" && m == "GET") {
    // The requests being handled now (a delayed one included), by operation
    // or, with ?by=service, by service.
    const bool by_service = req.has_param("by") && req.get_param_value("by") == "service";
    nlohmann::json out = nlohmann::json::object();
    std::lock_guard lock(mu);
    for (const auto& [name, n] : by_service ? inflight_services : inflight) {
      // A name stays in the map after its count falls back to 0, so idle ones are left out here.
      if (n > 0) out[name] = n;
    }
    return json(out);
  }
  if (path.starts_with("/uploads/") && m == "GET") {
    // The multipart uploads of a bucket that were neither completed nor aborted.
    nlohmann::json out = nlohmann::json::array();
    std::lock_guard lock(state.mu);
    // Nine is the length of "/uploads/", so "/uploads/bkt" looks up "bkt".
    auto it = state.buckets.find(path.substr(9));
    if (it == state.buckets.end()) return fail(404, "no such bucket");
    for (const auto& [id, upload] : it->second.uploads) {
      out.push_back({{"upload_id", id}, {"key", upload.key}, {"parts", upload.parts.size()}});
    }
    return json(out);
  }
  if (path == "/operations" && m == "GET") {
    nlohmann::json out = nlohmann::json::array();
    std::lock_guard lock(state.mu);
    for (const auto& o : state.operations) {
      out.push_back({{"operation", o.operation},
                     {"path", o.path},
                     {"signing_name", o.signing_name},
                     {"region", o.region},
                     {"body", o.body}});
    }
    return json(out);
  }
  if (path.starts_with("/buckets/")) {
    std::string name = path.substr(9);
    if (m == "PUT") {
      std::lock_guard lock(state.mu);
      // An existing bucket keeps its objects; just its region and creation time are set anew.
      Bucket& b = state.buckets[name];
      b.region = req.has_param("region") ? req.get_param_value("region") : state.config.home_region;
      b.created = Clock::now();
      (void)state.MakeBucketFolder(name);
      return json({{"ok", true}});
    }
    // Any method other than PUT lists the bucket.
    nlohmann::json out = nlohmann::json::array();
    std::lock_guard lock(state.mu);
    auto it = state.buckets.find(name);
    if (it == state.buckets.end()) return fail(404, "no such bucket");
    for (const auto& [key, obj] : it->second.objects) {
      out.push_back({{"key", key},
                     {"size", obj.size},
                     {"etag", obj.etag},
                     {"content_type", obj.content_type}});
    }
    return json(out);
  }
  if (path.starts_with("/objects/") && m == "GET") {
    std::string rest = path.substr(9);
    // Only the first slash separates: "/objects/bkt/a/b.txt" is the key "a/b.txt" in "bkt".
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return fail(400, "use /objects/<bucket>/<key>");
    std::string bucket = rest.substr(0, slash), key = rest.substr(slash + 1);
    std::lock_guard lock(state.mu);
    auto b = state.buckets.find(bucket);
    if (b == state.buckets.end()) return fail(404, "no such bucket");
    auto o = b->second.objects.find(key);
    if (o == b->second.objects.end()) return fail(404, "no such key");
    auto data = state.ReadObject(bucket, key, o->second);
    if (!data) return fail(500, "the object cannot be read");
    res.status = 200;
    res.set_content(*data, "application/octet-stream");
    return;
  }
  fail(404, "unknown control path " + path);
}

// ---- public API ----

std::string_view ServiceName(Service service) {
  switch (service) {
    case Service::kAny:
      return "any";
    case Service::kKvarn:
      return "kvarn";
    case Service::kIvrix:
      return "ivrix";
    case Service::kMetadata:
      return "metadata";
    case Service::kContainer:
      return "container";
    case Service::kOperations:
      return "operations";
    case Service::kUpgrade:
      return "upgrade";
    case Service::kSso:
      return "sso";
    case Service::kOidc:
      return "oidc";
  }
  return "any";
}

// The reverse of ServiceName, found by trying each service in turn; case matters. A new service
// has to be added to this list as well as to the switch, or its name will not parse.
std::optional<Service> ParseService(std::string_view name) {
  for (Service s :
       {Service::kAny, Service::kKvarn, Service::kIvrix, Service::kMetadata, Service::kContainer,
        Service::kOperations, Service::kUpgrade, Service::kSso, Service::kOidc}) {
    if (ServiceName(s) == name) return s;
  }
  return std::nullopt;
}

// Returns the first match. A missing header and an empty one both give "", and HasHeader tells
// them apart.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

Server::Server(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {
  // Holds for the whole process. By default, writing to a connection the client has closed could
  // raise this signal and end the process; ignored, the write fails with an error instead.
  std::signal(SIGPIPE, SIG_IGN);
}

Server::~Server() { Stop(); }

std::expected<int, zarq::base::Error> Server::ListenHttp(const std::string& host, int port) {
  return impl_->Listen(loopback::NewHttpServer(), host, port, false, false);
}

std::expected<int, zarq::base::Error> Server::ListenHttps(const std::string& host, int port,
                                                          const std::string& cert_file,
                                                          const std::string& key_file) {
  return impl_->Listen(loopback::NewHttpsServer(cert_file, key_file), host, port, true, false);
}

std::expected<int, zarq::base::Error> Server::ListenControl(const std::string& host, int port) {
  return impl_->Listen(loopback::NewHttpServer(), host, port, false, true);
}

void Server::Stop() { impl_->Stop(); }

// The first service listener in the order they were started, control listeners passed over. Empty
// before the first one and again after Stop.
std::string Server::Endpoint() const {
  std::lock_guard lock(impl_->mu);
  for (const auto& l : impl_->listeners) {
    if (!l.control) return l.endpoint;
  }
  return "";
}

void Server::AddFault(Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back({std::move(fault), 0, 0});
}

void Server::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

// A copy, so the caller can read it while more requests arrive. A request still being handled is
// not in it yet.
std::vector<RecordedRequest> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

void Server::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
  // The counts in flight are kept on purpose: requests still running will take one off later, and
  // would push a cleared count below zero.
  impl_->peak.clear();
  impl_->arrived.clear();
}

// Counts from the moment of arrival, so a test can wait for a request that a fault is still
// holding back.
int Server::Arrived(std::string_view operation) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->arrived.find(std::string(operation));
  return it == impl_->arrived.end() ? 0 : it->second;
}

// The highest number of requests for the operation handled at the same time since the last
// ClearRequests, with delayed ones included.
int Server::PeakConcurrency(std::string_view operation) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->peak.find(std::string(operation));
  return it == impl_->peak.end() ? 0 : it->second;
}

std::vector<OperationsMessage> Server::OperationsMessages() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.operations;
}

void Server::SetUpgradeManifest(std::string manifest) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.upgrade_manifest = std::move(manifest);
}

void Server::SetUpgradeFile(std::string path, std::string content) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.upgrade_files[std::move(path)] = std::move(content);
}

void Server::AddCredential(Credential credential) {
  std::lock_guard lock(impl_->state.mu);
  // The key is read before the move takes place: std::move alone moves nothing, and the assignment
  // runs after the lookup.
  impl_->state.credentials[credential.access_key_id] = std::move(credential);
}

void Server::AddSsoAccessToken(const SsoConfig::AccessToken& token) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.sso_access_tokens[token.token] = token.expiration;
}

void Server::AddSsoClient(const SsoConfig::Client& client) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.sso_clients[client.client_id] = client.client_secret;
}

void Server::AddSsoRefreshToken(const SsoConfig::RefreshToken& token) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.sso_refresh_tokens[token.token] = token.client_id;
}

void Server::CreateBucket(const std::string& name, const std::string& region) {
  State& s = impl_->state;
  std::lock_guard lock(s.mu);
  // Creates the bucket or finds the existing one, whose objects stay.
  Bucket& b = s.buckets[name];
  b.region = region.empty() ? s.config.home_region : region;
  b.created = Clock::now();
  (void)s.MakeBucketFolder(name);
}

zarq::base::Error Server::PutObject(const std::string& bucket, const std::string& key,
                                    std::string data) {
  State& s = impl_->state;
  std::lock_guard lock(s.mu);
  auto it = s.buckets.find(bucket);
  if (it == s.buckets.end()) return zarq::base::Errorf("no bucket %s", bucket);
  StoredObject obj;
  // Size and ETag are taken before the data is moved into the object below.
  obj.size = static_cast<std::int64_t>(data.size());
  // The MD5 of the content in hex, with the double quotes that are part of an ETag's value.
  obj.etag = "\"" + Hex(Md5(data)) + "\"";
  obj.modified = Clock::now();
  if (!s.config.storage_dir.empty()) {
    // The file is written before the entry is made, so a failed write adds no object to the index.
    if (auto err = s.WriteObjectFile(bucket, key, data)) return err;
  } else {
    obj.data = std::make_shared<const std::string>(std::move(data));
  }
  // Replaces an earlier object of the same key, its headers included.
  it->second.objects[key] = std::move(obj);
  return nullptr;
}

// A missing bucket and a missing key both give nullopt.
std::optional<std::string> Server::GetObject(const std::string& bucket,
                                             const std::string& key) const {
  const State& s = impl_->state;
  std::lock_guard lock(s.mu);
  auto b = s.buckets.find(bucket);
  if (b == s.buckets.end()) return std::nullopt;
  auto o = b->second.objects.find(key);
  if (o == b->second.objects.end()) return std::nullopt;
  return s.ReadObject(bucket, key, o->second);
}

// An unknown bucket gives an empty list, just like a bucket without objects.
std::vector<ObjectInfo> Server::ListObjects(const std::string& bucket) const {
  const State& s = impl_->state;
  std::lock_guard lock(s.mu);
  std::vector<ObjectInfo> out;
  auto b = s.buckets.find(bucket);
  if (b == s.buckets.end()) return out;
  for (const auto& [key, obj] : b->second.objects) {
    ObjectInfo info{key, obj.size, obj.etag, obj.content_type, {}};
    for (const auto& h : obj.headers) info.headers.emplace_back(h.name, h.value);
    out.push_back(std::move(info));
  }
  return out;
}

int Server::OpenUploads(const std::string& bucket) const {
  const State& s = impl_->state;
  std::lock_guard lock(s.mu);
  auto b = s.buckets.find(bucket);
  return b == s.buckets.end() ? 0 : static_cast<int>(b->second.uploads.size());
}

// The fixed key pair that StartLocal installs by default, so a test client can sign with the same
// one.
Credential TestCredential() {
  Credential c;
  c.access_key_id = "QKIAFAKEZARQTEST0001";
  c.secret_access_key = "fakezarq/test/secret/key/0000000000000000";
  return c;
}

std::expected<std::unique_ptr<Server>, zarq::base::Error> StartLocal(Config config) {
  // Added only when the config has none; credentials of the caller's own are not mixed with the
  // test pair.
  if (config.credentials.empty()) config.credentials.push_back(TestCredential());
  auto server = std::make_unique<Server>(std::move(config));
  // Port 0 lets the system pick a free one, so several servers can run side by side; Endpoint()
  // tells which it was.
  auto port = server->ListenHttp("127.0.0.1", 0);
  if (!port) return std::unexpected(port.error());
  return server;
}

}  // namespace fakezarq
