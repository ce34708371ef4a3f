/*
 * Runs an EventReader over in-memory wire bytes and checks what each message turns into, then
 * exercises OnceError and Signal across threads. Wire encodes one message, and ReaderOver decodes
 * one or more of them joined together, with a lookup that hands out the two fake records. Record
 * copies its payload and notes the address it came from, which lets a test see buffer reuse;
 * Failure is also an error, which decides how the reader reports an exception message.
 */
#include "zarqsdk/private/protocol/eventstream/eventstreamapi/eventstreamapi.h"

#include <gtest/gtest.h>

#include <thread>

#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::protocol::eventstream::eventstreamapi {
namespace {

// An absent payload stays distinct from an empty one in the Message, though both encode to the
// same bytes. value() throws when encoding fails, so a malformed fixture cannot pass for a
// decoding result.
std::string Wire(std::vector<std::pair<std::string, ValuePtr>> headers,
                 std::optional<std::string> payload = {}) {
  Message m;
  for (auto& [n, v] : headers) m.headers.Set(n, v);
  m.payload = std::move(payload);
  return EncodeMessage(m).value();
}

// An event record that copies its payload; it remembers where the payload
// lived so a test can see the storage being reused.
class Record : public Unmarshaler {
 public:
  // The copy is what outlives the call. The address is kept for comparison only and must not be
  // dereferenced, because the bytes behind it change with the next message.
  zarq::base::Error UnmarshalEvent(PayloadUnmarshaler*, const Message& m) override {
    payload = m.payload.value_or("");
    storage = m.payload ? m.payload->data() : nullptr;
    return nullptr;
  }
  std::string TypeName() const override { return "*kvarn.RecordsEvent"; }
  std::string DefaultText() const override { return "{ Payload: " + payload + " }"; }
  std::string payload;
  const char* storage = nullptr;
};

// A modelled exception: both an event record and an error.
class Failure final : public Unmarshaler, public zarq::base::ErrorBase {
 public:
  zarq::base::Error UnmarshalEvent(PayloadUnmarshaler*, const Message&) override { return nullptr; }
  std::string TypeName() const override { return "*kvarn.Failure"; }
  std::string DefaultText() const override { return "Failure"; }
  std::string Error() const override { return "InternalFailure: it broke"; }
};

// The null payload unmarshaler is enough here because both fake records ignore that argument.
// "NotAnError" maps to Record, which does not derive from ErrorBase, to reach the reader's
// non-error exception path.
std::unique_ptr<EventReader> ReaderOver(std::string bytes) {
  auto lookup = [](std::string_view type) -> std::expected<UnmarshalerPtr, zarq::base::Error> {
    if (type == "Records" || type == "NotAnError") return std::make_shared<Record>();
    if (type == "Failure") return std::make_shared<Failure>();
    return std::unexpected(zarq::base::NewError("unknown event type " + std::string(type)));
  };
  return NewEventReader(NewDecoder(std::make_shared<BytesReader>(std::move(bytes))), nullptr,
                        lookup);
}

ValuePtr S(const char* s) { return StringValue(s); }

TEST(EventReader, EventsThenThePlainEndReusingOnePayloadBuffer) {
  auto r =
      ReaderOver(Wire({{":message-type", S("event")}, {":event-type", S("Records")}}, "first") +
                 Wire({{":message-type", S("event")}, {":event-type", S("Records")}}, "other"));
  auto first = r->ReadEvent();
  ASSERT_TRUE(first.has_value()) << zarq::base::ErrorText(first.error());
  auto* rec1 = dynamic_cast<Record*>(first->get());
  ASSERT_NE(rec1, nullptr);
  EXPECT_EQ(rec1->payload, "first");
  auto second = r->ReadEvent();
  ASSERT_TRUE(second.has_value());
  auto* rec2 = dynamic_cast<Record*>(second->get());
  EXPECT_EQ(rec2->payload, "other");
  EXPECT_EQ(rec2->storage, rec1->storage);  // the same storage, handed on
  // The bytes stop exactly at a message boundary, so the reader reports the plain end. Stopping
  // inside a message gives "unexpected EOF" instead, as the truncated case below shows.
  auto end = r->ReadEvent();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(IsEOF(end.error()));
}

TEST(EventReader, ErrorsAndExceptions) {
  // An empty code means that the error carries none. In the last case the full message is 38
  // bytes: 16 of framing and 22 of header (1 + 13 name, 1 type, 2 length, 5 text). Keeping 20
  // leaves the 12-byte prelude and 8 header bytes, so decoding stops in the middle of the headers.
  struct Case {
    const char* what;
    std::string bytes;
    std::string want;
    std::string code;
  } cases[] = {
      {"error message",
       Wire({{":message-type", S("error")},
             {":error-code", S("BadQuery")},
             {":error-message", S("no such column")}}),
       "BadQuery: no such column", "BadQuery"},
      {"error without its text",
       Wire({{":message-type", S("error")}, {":error-code", S("BadQuery")}}),
       "error header :error-message not present", ""},
      {"no message type", Wire({{":event-type", S("Records")}}),
       "error header :message-type not present", ""},
      {"message type not text", Wire({{":message-type", Int32Value(1)}}),
       "error header value is not a string, eventstream.Int32Value", ""},
      {"exception record is an error",
       Wire({{":message-type", S("exception")}, {":exception-type", S("Failure")}}),
       "InternalFailure: it broke", ""},
      {"exception record is not an error",
       Wire({{":message-type", S("exception")}, {":exception-type", S("NotAnError")}}, "x"),
       "SerializationError: event stream exception NotAnError mapped to non-error "
       "*kvarn.RecordsEvent, { Payload: x }",
       "SerializationError"},
      {"lookup fails", Wire({{":message-type", S("event")}, {":event-type", S("Nope")}}),
       "unknown event type Nope", ""},
      {"decoding fails", Wire({{":message-type", S("event")}}).substr(0, 20), "unexpected EOF", ""},
  };
  for (const auto& c : cases) {
    auto got = ReaderOver(c.bytes)->ReadEvent();
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error()->Error(), c.want) << c.what;
    EXPECT_EQ(zarqerr::CodeOf(got.error()), c.code) << c.what;
  }
}

TEST(EventReader, UnknownMessageTypeKeepsItsOwnPayload) {
  auto r = ReaderOver(Wire({{":message-type", S("ping")}}, "kept") +
                      Wire({{":message-type", S("event")}, {":event-type", S("Records")}}, "next"));
  auto got = r->ReadEvent();
  ASSERT_FALSE(got.has_value());
  auto unknown = zarq::base::As<UnknownMessageTypeError>(got.error());
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->Error(), "unknown eventstream message type, ping");
  // This second read reuses the reader's payload buffer. The check after it holds only if the
  // error owns a copy of its message.
  ASSERT_TRUE(r->ReadEvent().has_value());
  EXPECT_EQ(unknown->GetMessage().payload, "kept");
}

TEST(OnceError, KeepsTheFirstErrorAndRaisesOnce) {
  auto once = NewOnceError();
  // A null error neither fills the slot nor raises the signal, so the timed wait below has to run
  // out and return false.
  once->SetError(nullptr);
  EXPECT_EQ(once->Err(), nullptr);
  EXPECT_FALSE(once->ErrorSet().Raised());
  EXPECT_FALSE(once->ErrorSet().WaitFor(std::chrono::milliseconds(1)));

  std::vector<zarq::base::Error> errs;
  for (int i = 0; i < 8; ++i) errs.push_back(zarq::base::NewError("e" + std::to_string(i)));
  // The waiter may block before or after the signal is raised and must wake either way; a lost
  // wake-up would hang at its join.
  std::thread waiter([&] { once->ErrorSet().Wait(); });
  std::vector<std::thread> setters;
  // Each thread captures its own copy of the error. Which setter wins is up to the scheduler, so
  // the test asks only that the stored error is one of the eight.
  for (auto& e : errs) setters.emplace_back([&once, e] { once->SetError(e); });
  for (auto& t : setters) t.join();
  waiter.join();
  ASSERT_TRUE(once->ErrorSet().Raised());
  zarq::base::Error first = once->Err();
  EXPECT_NE(std::find(errs.begin(), errs.end(), first), errs.end());
  once->SetError(zarq::base::NewError("late"));
  EXPECT_EQ(once->Err(), first);
}

TEST(Signal, WaitAnyReturnsTheOneRaised) {
  Signal a, b, c;
  const Signal* all[] = {&a, &b, &c};
  std::thread raiser([copy = c] { copy.Raise(); });  // copies share the signal
  EXPECT_EQ(WaitAny(all), 2u);
  // The thread holds a copy of c, so c.Raised() below shows that the state is shared and not
  // duplicated.
  raiser.join();
  EXPECT_TRUE(c.Raised());
  EXPECT_FALSE(a.Raised());
  b.Raise();
  const Signal* two[] = {&a, &b};
  EXPECT_EQ(WaitAny(two), 1u);  // raised before the wait
}

}  // namespace
}  // namespace zarq::protocol::eventstream::eventstreamapi
