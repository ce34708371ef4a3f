// The query-in-object answer read as a stream of events, against the fake
// cloud over loopback; and the event records' own decoding and encoding.
#include "zarqsdk/service/kvarn/select.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "zarqsdk/private/protocol/restxml/restxml.h"
#include "zarqsdk/private/protocol/xml/xmlutil/xmlutil.h"
#include "zarqsdk/service/kvarn/client_fixture.h"

namespace zarq::service::kvarn {
namespace {

using kvarntest::ErrText;
namespace es = protocol::eventstream;

// What a consumer saw: the event kinds in order (records folded into one
// "Records" per run), every record payload, and the last statistics.
struct Seen {
  std::vector<std::string> kinds;
  std::vector<std::string> records;
  std::shared_ptr<Stats> stats;
  std::shared_ptr<Progress> progress;
};

Seen Drain(SelectObjectContentEventStream& s) {
  Seen seen;
  while (auto ev = s.Events().Receive()) {
    std::string kind;
    if (auto* r = dynamic_cast<RecordsEvent*>(ev->get())) {
      kind = "Records";
      seen.records.emplace_back(r->Payload->begin(), r->Payload->end());
    } else if (auto* st = dynamic_cast<StatsEvent*>(ev->get())) {
      kind = "Stats";
      seen.stats = st->Details;
    } else if (auto* p = dynamic_cast<ProgressEvent*>(ev->get())) {
      kind = "Progress";
      seen.progress = p->Details;
    } else if (dynamic_cast<ContinuationEvent*>(ev->get())) {
      kind = "Cont";
    } else if (dynamic_cast<EndEvent*>(ev->get())) {
      kind = "End";
    } else if (auto* u = dynamic_cast<SelectObjectContentEventStreamUnknownEvent*>(ev->get())) {
      kind = "unknown:" + u->Type;
    }
    if (kind != "Records" || seen.kinds.empty() || seen.kinds.back() != "Records")
      seen.kinds.push_back(kind);
  }
  return seen;
}

class KvarnSelect : public kvarntest::KvarnTest {
 protected:
  void SetUp() override {
    KvarnTest::SetUp();
    fake_->CreateBucket("bkt");
  }

  void PutLines(int n) {
    std::string data;
    for (int i = 0; i < n; ++i) data += "line-" + std::to_string(i) + "\n";
    ASSERT_EQ(fake_->PutObject("bkt", "data.csv", data), nullptr);
  }

  static std::shared_ptr<SelectObjectContentInput> Query(bool progress = false) {
    auto in = std::make_shared<SelectObjectContentInput>();
    in->SetBucket("bkt")
        .SetKey("data.csv")
        .SetExpression("SELECT * FROM KvarnObject")
        .SetExpressionType("SQL");
    in->SetInputSerialization(std::make_shared<InputSerialization>());
    in->InputSerialization->SetCSV(std::make_shared<CSVInput>());
    in->SetOutputSerialization(std::make_shared<OutputSerialization>());
    in->OutputSerialization->SetCSV(std::make_shared<CSVOutput>());
    if (progress)
      in->SetRequestProgress(std::make_shared<RequestProgress>()),
          in->RequestProgress->SetEnabled(true);
    return in;
  }

  // What a query logged at `level`, and what its consumer saw.
  struct Logged {
    Seen seen;
    zarq::base::Error err;  // the stream's
    std::vector<std::string> lines;
  };
  Logged SelectLoggingAt(LogLevelType level) {
    Logged got;
    std::mutex mu;
    auto logger = std::make_shared<LoggerFunc>([&](std::span<const zarq::base::strfmt::Arg> args) {
      std::lock_guard g(mu);
      got.lines.push_back(JoinLogValues(args));
    });
    zarq::Config cfg;
    cfg.WithLogger(logger).WithLogLevel(level);
    auto [out, err] = MakeClient(&cfg)->SelectObjectContent(Query());
    EXPECT_EQ(err, nullptr) << ErrText(err);
    if (!err) {
      got.seen = Drain(*out->EventStream);
      got.err = out->EventStream->Err();
    }
    out.reset();  // the threads are done with the logger
    return got;
  }
};

TEST_F(KvarnSelect, EveryKindOfEventInOrderThenACleanEnd) {
  PutLines(2500);
  auto [out, err] = MakeClient()->SelectObjectContent(Query(true));
  ASSERT_EQ(err, nullptr) << ErrText(err);
  ASSERT_NE(out->GetEventStream(), nullptr);
  auto& stream = *out->EventStream;
  Seen seen = Drain(stream);
  EXPECT_EQ(seen.kinds, (std::vector<std::string>{"Records", "Progress", "Cont", "Records",
                                                  "Progress", "Cont", "Records", "Stats", "End"}));
  ASSERT_EQ(seen.records.size(), 2500u);
  // Each record kept its own bytes although the reader reused its buffer.
  for (size_t i = 0; i < seen.records.size(); i += 499)
    EXPECT_EQ(seen.records[i], "line-" + std::to_string(i) + "\n");
  ASSERT_NE(seen.stats, nullptr);
  EXPECT_EQ(seen.stats->BytesReturned, seen.stats->BytesProcessed);
  EXPECT_GT(seen.stats->BytesScanned.value_or(0), 0);
  ASSERT_NE(seen.progress, nullptr);
  EXPECT_EQ(seen.progress->BytesReturned, 70 + 720 + 8100 + 10000) << "after 2,000 records";
  EXPECT_EQ(stream.Err(), nullptr) << ErrText(stream.Err());
  EXPECT_EQ(stream.Close(), nullptr);
  EXPECT_EQ(stream.Close(), nullptr);
}

// Failures that end the stream: the events before them arrive, the queue
// closes, and Err tells what happened (never a clean end).
TEST_F(KvarnSelect, FailuresMidStreamAreTheStreamsError) {
  PutLines(6);
  const struct {
    const char* what;
    fakezarq::Fault fault;
    size_t records;
    std::string code, text;
  } cases[] = {
      {"error message",
       {.operation = "SelectObjectContent",
        .kind = fakezarq::FaultKind::kStreamError,
        .code = "Busy",
        .message = "try later",
        .after_events = 2},
       2,
       "Busy",
       "Busy: try later"},
      {"modelled exception",
       {.operation = "SelectObjectContent",
        .kind = fakezarq::FaultKind::kStreamException,
        .code = "InternalError",
        .after_events = 1},
       1,
       "SerializationError",
       "SerializationError: event stream exception InternalError mapped to non-error "
       "*kvarn.SelectObjectContentEventStreamUnknownEvent, &{InternalError {[{:message-type "
       "exception} "
       "{:exception-type InternalError} {:content-type application/xml}] [60 69"},
      {"stream cut inside a message",
       {.operation = "SelectObjectContent",
        .kind = fakezarq::FaultKind::kCutBody,
        .cut_after = 150},
       1,
       "",
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->ClearFaults();
    fake_->AddFault(c.fault);
    auto [out, err] = MakeClient()->SelectObjectContent(Query());
    ASSERT_EQ(err, nullptr) << ErrText(err);
    Seen seen = Drain(*out->EventStream);
    EXPECT_EQ(seen.records.size(), c.records);
    zarq::base::Error got = out->EventStream->Err();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(kvarntest::CodeOf(got), c.code);
    EXPECT_EQ(got->Error().substr(0, c.text.size()), c.text) << got->Error();
    EXPECT_EQ(out->EventStream->Close(), got);
  }
}

TEST_F(KvarnSelect, FailedAnswerStartsNoStream) {
  auto [out, err] = MakeClient()->SelectObjectContent(Query());  // no such object
  EXPECT_EQ(kvarntest::CodeOf(err), "NoSuchKey") << ErrText(err);
  ASSERT_NE(out->EventStream, nullptr);
  EXPECT_FALSE(out->EventStream->Events().Receive().has_value());
  EXPECT_EQ(out->EventStream->Close(), nullptr);
}

// Close while the reader waits to hand over the next event: the reader
// stops, the queue closes and the stream ends without an error; dropping
// the output then waits for both threads (which a leak check would see).
TEST_F(KvarnSelect, CloseWhileEventsStillArrive) {
  PutLines(10000);
  auto [out, err] = MakeClient()->SelectObjectContent(Query());
  ASSERT_EQ(err, nullptr) << ErrText(err);
  auto& stream = *out->EventStream;
  ASSERT_TRUE(stream.Events().Receive().has_value());
  EXPECT_EQ(stream.Close(), nullptr);
  size_t more = 0;
  while (stream.Events().Receive()) ++more;
  EXPECT_LE(more, 1u) << "at most the event in hand";
  EXPECT_EQ(stream.Err(), nullptr) << ErrText(stream.Err());
}

TEST_F(KvarnSelect, ContextEndClosesTheStream) {
  PutLines(10000);
  auto [ctx, cancel] = WithCancel(Background());
  auto [out, err] = MakeClient()->SelectObjectContentWithContext(ctx, Query(), {});
  ASSERT_EQ(err, nullptr) << ErrText(err);
  auto& stream = *out->EventStream;
  ASSERT_TRUE(stream.Events().Receive().has_value());
  cancel();
  size_t more = 0;
  while (stream.Events().Receive()) ++more;
  EXPECT_LT(more, 10000u);
  EXPECT_EQ(kvarntest::CodeOf(stream.Err()), "RequestCanceled") << ErrText(stream.Err());
}

TEST_F(KvarnSelect, MessagesAreLoggedOnlyAtTheEventStreamLevel) {
  PutLines(3);
  for (auto [level, want] :
       {std::pair{LogLevelDebugEventStreamBody, true}, std::pair{LogLevelDebug, false}}) {
    Logged got = SelectLoggingAt(level);
    size_t dumps = 0;
    for (const auto& l : got.lines) dumps += l.starts_with("Raw message:");
    // Three records, stats, end, and the plain end of the body.
    EXPECT_EQ(dumps, want ? 6u : 0u) << level.value;
  }
}

// At the event-stream log level, the dump of a message that fails holds the
// bytes read for it up to the failure: the two lengths of a prelude whose
// total length is 0; up to the type byte of a header of an unknown type.
TEST_F(KvarnSelect, TheDumpOfAFailedMessageEndsWhereItsReadingFailed) {
  PutLines(3);
  const struct {
    const char* what;
    std::string bytes;
    std::string dump;
  } cases[] = {
      {"total length 0", std::string(12, '\0') + "more of the answer",
       "00000000  00 00 00 00 00 00 00 00" + std::string(27, ' ') + "|........|\n" +
           "\nDecode error: message prelude length invalid, 16908304/0, <nil>\n"},
      {"header of type 10",
       std::string("\x00\x00\x00\x14\x00\x00\x00\x04\xf7\x2f\x2a\x32\x01x\x0a\x00\x6c\xd5\xf9\x82",
                   20),
       "00000000  00 00 00 14 00 00 00 04  f7 2f 2a 32 01 78 0a     |........./*2.x.|\n"
       "\nDecode error: unknown value type 10\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->ClearFaults();
    fake_->AddFault({.operation = "SelectObjectContent",
                     .kind = fakezarq::FaultKind::kStreamError,
                     .body = c.bytes,
                     .after_events = 1});
    Logged got = SelectLoggingAt(LogLevelDebugEventStreamBody);
    EXPECT_EQ(got.seen.records.size(), 1u);
    EXPECT_NE(got.err, nullptr);
    std::vector<std::string> failed;
    for (const auto& l : got.lines) {
      if (l.find("Decode error") != std::string::npos) failed.push_back(l);
    }
    EXPECT_EQ(failed, std::vector<std::string>{"Raw message:\n" + c.dump});
  }
}

// A reader over bytes of our own: a message of an unknown message type
// between two events is skipped; an unknown event name arrives as such.
TEST(SelectReader, UnknownMessageTypesAreSkipped) {
  auto wire = [](std::vector<std::pair<const char*, const char*>> headers, std::string payload) {
    es::Message m;
    for (auto [n, v] : headers) m.headers.Set(n, es::StringValue(v));
    m.payload = std::move(payload);
    return es::EncodeMessage(m).value();
  };
  const std::string body = wire({{":message-type", "event"}, {":event-type", "Records"}}, "a\n") +
                           wire({{":message-type", "ping"}}, "") +
                           wire({{":message-type", "event"}, {":event-type", "Records"}}, "b\n") +
                           wire({{":message-type", "event"}, {":event-type", "Later"}}, "") +
                           wire({{":message-type", "event"}, {":event-type", "End"}}, "");
  const unmarshalerForSelectObjectContentEventStreamEvent names{200, "id"};
  auto stream = NewSelectObjectContentEventStream({[&](SelectObjectContentEventStream& s) {
    s.Reader = std::make_shared<readSelectObjectContentEventStream>(
        protocol::eventstream::eventstreamapi::NewEventReader(
            es::NewDecoder(std::make_shared<BytesReader>(body)), nullptr,
            [names](std::string_view t) { return names.UnmarshalerForEventName(t); }));
  }});
  Seen seen = Drain(*stream);
  EXPECT_EQ(seen.kinds, (std::vector<std::string>{"Records", "unknown:Later", "End"}));
  EXPECT_EQ(seen.records, (std::vector<std::string>{"a\n", "b\n"}));
  EXPECT_EQ(stream->Close(), nullptr);
}

// The records' own codecs, without a stream.

es::Message EventMessage(const char* type, std::optional<std::string> payload) {
  es::Message m;
  m.headers.Set(":message-type", es::StringValue("event"));
  m.headers.Set(":event-type", es::StringValue(type));
  m.payload = std::move(payload);
  return m;
}

// Writes a record's payload member as the XML document of the REST-XML
// protocol.
class XMLPayloads final : public protocol::PayloadMarshaler {
 public:
  zarq::base::Error MarshalPayload(Writer& w, request::AnyRecord value) override {
    request::Request r;
    r.HTTPRequest = std::make_shared<http::Request>();
    r.Params = value;
    protocol::restxml::Build(r);
    if (r.Error) return r.Error;
    return Copy(w, *r.GetBody()).err;
  }
};

// An unknown event is no API record: it has no String and no setters.
template <class T>
concept Printable = requires(const T& t) {
  t.String();
};
template <class T>
concept TypeSettable = requires(T& t) {
  t.SetType(std::string());
};
static_assert(Printable<RecordsEvent> && Printable<StatsEvent>);
static_assert(!Printable<SelectObjectContentEventStreamUnknownEvent>);
static_assert(!TypeSettable<SelectObjectContentEventStreamUnknownEvent>);

TEST(SelectEvents, NamesDecodingAndEncoding) {
  const unmarshalerForSelectObjectContentEventStreamEvent names{200, "id"};
  auto make = [&](const char* name) { return names.UnmarshalerForEventName(name).value(); };
  EXPECT_NE(std::dynamic_pointer_cast<ContinuationEvent>(make("Cont")), nullptr);
  auto unknown =
      std::dynamic_pointer_cast<SelectObjectContentEventStreamUnknownEvent>(make("Continuation"));
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->Type, "Continuation");
  ASSERT_EQ(unknown->UnmarshalEvent(nullptr, EventMessage("Continuation", "abc")), nullptr);
  EXPECT_EQ(unknown->DefaultText(),
            "&{Continuation {[{:message-type event} {:event-type Continuation}] [97 98 99]}}");
  // The answer names "Payload", which is none of its members: the body is
  // left to the stream.
  EXPECT_EQ(SelectObjectContentOutput::kDescriptor.payload(), "Payload");
  EXPECT_EQ(SelectObjectContentOutput::kDescriptor.Find("Payload"), nullptr);

  protocol::HandlerPayloadUnmarshal xml;
  xml.Unmarshalers.PushBackNamed(protocol::restxml::UnmarshalHandler);
  StatsEvent stats;
  ASSERT_EQ(stats.UnmarshalEvent(
                &xml, EventMessage("Stats", "<Stats><BytesScanned>7</BytesScanned></Stats>")),
            nullptr);
  ASSERT_NE(stats.Details, nullptr);
  EXPECT_EQ(stats.Details->BytesScanned, 7);
  EXPECT_FALSE(stats.Details->BytesReturned.has_value());
  EXPECT_FALSE(stats.Details->BytesProcessed.has_value());
  EXPECT_NE(StatsEvent().UnmarshalEvent(&xml, EventMessage("Stats", "<Stats><BytesScanned>")),
            nullptr);

  auto headers = [](const es::Message& m) {
    std::vector<std::string> out;
    for (const auto& h : m.headers.list()) out.push_back(h.Name + "=" + h.Value->String());
    return out;
  };
  RecordsEvent records;
  records.SetPayload({'a', 'b'});
  auto rm = records.MarshalEvent(nullptr);
  ASSERT_TRUE(rm.has_value());
  EXPECT_EQ(headers(*rm), (std::vector<std::string>{":message-type=event",
                                                    ":content-type=application/octet-stream"}));
  EXPECT_EQ(rm->payload, "ab");
  auto cm = ContinuationEvent().MarshalEvent(nullptr);
  ASSERT_TRUE(cm.has_value());
  EXPECT_EQ(headers(*cm), (std::vector<std::string>{":message-type=event"}));
  EXPECT_FALSE(cm->payload.has_value());

  // Statistics written by the payload marshaler read back the same.
  XMLPayloads writer;
  auto sm = stats.MarshalEvent(&writer);
  ASSERT_TRUE(sm.has_value()) << ErrText(sm.error());
  EXPECT_EQ(headers(*sm), (std::vector<std::string>{":message-type=event"}));
  StatsEvent again;
  ASSERT_EQ(again.UnmarshalEvent(&xml, *sm), nullptr);
  EXPECT_EQ(again.Details->BytesScanned, 7);
}

}  // namespace
}  // namespace zarq::service::kvarn
