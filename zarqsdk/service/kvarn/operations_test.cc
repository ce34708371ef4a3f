// Every operation in each of its three forms, called by name over the fake
// object store; and a round trip of configuration documents.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "zarqsdk/service/kvarn/client_fixture.h"
#include "zarqsdk/zarq/io.h"
#include "zarqsdk/zarq/shape/shape.h"
#include "zarqsdk/zarq/zarqutil/zarqutil.h"

namespace zarq::service::kvarn {
namespace {

using kvarntest::ErrText;

// Gives every required member that is unset a value (texts from `texts` by
// member name, else "x"), and a top-level structure payload an empty
// record, so that the input validates and carries a body.
void FillRequired(shape::Record& rec, const std::map<std::string, std::string>& texts, bool top) {
  const shape::RecordDesc& d = rec.Descriptor();
  for (const shape::Member& m : d.members) {
    // The value refers to the member's place inside rec, so whatever fill stores through it
    // changes the record itself.
    shape::Value v = shape::MemberValue(rec, m);
    // An optional payload is filled too, because some inputs pass validation without one and the
    // request would then have no document to send. Only the top record is treated this way; nested
    // records get just their required members.
    const bool payload = top && m.name == d.payload() && m.kind() == shape::Kind::kRecord;
    // Values that are already set stay as they are, so a caller can put in special values first
    // and leave the rest to this function.
    if (v.IsSet() || !(m.Has(shape::kRequired) || payload)) continue;
    // A lambda cannot refer to itself by name, so it is handed itself as an argument; the list
    // case needs that to fill its element.
    auto fill = [&](shape::Value slot, auto& self) -> void {
      switch (slot.kind()) {
        case shape::Kind::kString: {
          // The lookup goes by member name at any depth, so a required Key inside a tag becomes
          // "obj" too. A list element is looked up under the name of the list's member.
          auto it = texts.find(std::string(m.name));
          shape::AsString(slot) = it != texts.end() ? it->second : "x";
          break;
        }
        case shape::Kind::kInt64:
          shape::AsInt64(slot) = 1;
          break;
        case shape::Kind::kFloat64:
          shape::AsFloat64(slot) = 1;
          break;
        case shape::Kind::kBool:
          shape::AsBool(slot) = false;
          break;
        case shape::Kind::kTime:
          shape::AsTime(slot) = shape::Time::Unix(2000000000);
          break;
        case shape::Kind::kBytes:
          shape::AsBytes(slot) = std::vector<uint8_t>{1};
          break;
        case shape::Kind::kRecord:
          FillRequired(*slot.type->ref->ensure(slot.slot), texts, false);
          break;
        case shape::Kind::kList:
          // One element rather than none, so that the nested record's required members are filled
          // and a list written without a wrapper still shows up in the document.
          slot.type->list->resize(slot.slot, 1);
          self(shape::ListElem(slot, 0), self);
          break;
        case shape::Kind::kMap:
          slot.type->map->make(slot.slot);
          break;
        case shape::Kind::kStream:
          slot.type->stream->assign(slot.slot, std::make_shared<BytesReader>("stream"));
          break;
        default:
          break;
      }
    };
    fill(v, fill);
  }
}

class KvarnOperations : public kvarntest::KvarnTest {
 protected:
  // The state one call needs: the bucket with its object, a fresh upload
  // with one part, an empty bucket; returns the values of the input.
  std::map<std::string, std::string> Prepare(const std::string& op, int call) {
    fake_->CreateBucket("ops");
    // The object is put back only when it is gone, as after DeleteObject, so that the next form
    // finds it again.
    if (!fake_->GetObject("ops", "obj")) {
      EXPECT_EQ(fake_->PutObject("ops", "obj", "object data"), nullptr);
    }
    std::map<std::string, std::string> t = {{"Bucket", "ops"},
                                            {"Key", "obj"},
                                            {"Id", "cfg1"},
                                            {"CopySource", "ops/obj"},
                                            {"RequestRoute", "route"},
                                            {"RequestToken", "token"},
                                            {"Expression", "SELECT * FROM Object"}};
    static const std::set<std::string> kMultipart = {
        "AbortMultipartUpload", "CompleteMultipartUpload", "CreateMultipartUpload", "ListParts",
        "UploadPart",           "UploadPartCopy"};
    // Completing or aborting uses up an upload, so every call gets a fresh one. Its key "mp" keeps
    // it apart from the object "obj".
    if (kMultipart.count(op)) {
      t["Key"] = "mp";
      auto c = MakeClient();
      auto in = std::make_shared<CreateMultipartUploadInput>();
      in->SetBucket("ops").SetKey("mp");
      auto [created, err] = c->CreateMultipartUpload(in);
      // EXPECT is used because ASSERT returns without a value and does not compile in a function
      // that returns a map.
      EXPECT_EQ(err, nullptr) << ErrText(err);
      t["UploadId"] = created->UploadId.value_or("");
      auto part = std::make_shared<UploadPartInput>();
      part->SetBucket("ops")
          .SetKey("mp")
          .SetUploadId(t["UploadId"])
          .SetPartNumber(1)
          .SetBody(std::make_shared<BytesReader>("part one"));
      auto [uploaded, perr] = c->UploadPart(part);
      EXPECT_EQ(perr, nullptr) << ErrText(perr);
      // CompleteMultipartUpload must name the uploaded part by this tag.
      t["ETag"] = uploaded->ETag.value_or("");
    }
    // The call number makes the name new for each form, since creating the same bucket again would
    // be a different case.
    if (op == "CreateBucket") t["Bucket"] = "new-" + std::to_string(call);
    // The bucket "ops" holds an object, so the delete gets an empty bucket of its own.
    if (op == "DeleteBucket") {
      t["Bucket"] = "empty-" + std::to_string(call);
      fake_->CreateBucket(t["Bucket"]);
    }
    // A separate target key keeps the copy from being written onto its own source.
    if (op == "CopyObject") t["Key"] = "copy";
    return t;
  }
};

// The forms share one fake store, so the order of the calls and the state restored by Prepare
// decide whether a later call succeeds.
TEST_F(KvarnOperations, EveryOperationInEachForm) {
  auto c = MakeClient();
  kvarniface::KvarnAPI& api = *c;
  // Puts first, so that the reads find what they read; deletes last.
  std::vector<const kvarniface::OperationCall*> calls;
  // The pointers are used after this loop, so Operations() has to refer to a lasting table and not
  // to a temporary one.
  for (const auto& call : kvarniface::Operations()) calls.push_back(&call);
  auto rank = [](const std::string& n) {
    return n.starts_with("Put") ? 0 : (n.starts_with("Delete") || n.starts_with("Abort")) ? 2 : 1;
  };
  // The sort is stable, so operations of equal rank keep the order of the table.
  std::stable_sort(calls.begin(), calls.end(),
                   [&](auto* a, auto* b) { return rank(a->Name) < rank(b->Name); });
  // Adding or removing an operation means changing this number. With three forms each, 97
  // operations make 291 calls, and n runs from 0 to 290.
  ASSERT_EQ(calls.size(), 97u);
  int n = 0;
  for (const auto* call : calls) {
    const std::string name = call->Name;
    SCOPED_TRACE(name);
    for (int form = 0; form < 3; ++form) {
      SCOPED_TRACE(form);
      auto texts = Prepare(name, n++);
      auto input = call->NewInput();
      // These are set by hand because FillRequired skips optional members. UploadId is found only
      // for the multipart operations.
      for (const char* member : {"Bucket", "Key", "UploadId", "Id", "CopySource"}) {
        auto it = texts.find(member);
        if (it != texts.end()) zarqutil::SetValueAtPath(*input, member, it->second);
      }
      if (name == "UploadPart" || name == "UploadPartCopy")
        zarqutil::SetValueAtPath(*input, "PartNumber", int64_t{1});
      if (name == "CompleteMultipartUpload") {
        auto in = std::static_pointer_cast<CompleteMultipartUploadInput>(input);
        auto part = std::make_shared<CompletedPart>();
        part->SetETag(texts["ETag"]).SetPartNumber(1);
        // The outer record has to be in place before its parts can be set through it.
        in->SetMultipartUpload(std::make_shared<CompletedMultipartUpload>());
        in->MultipartUpload->SetParts(
            std::make_shared<std::vector<std::shared_ptr<CompletedPart>>>(1, part));
      }
      if (name == "SelectObjectContent") {  // a query the fake can run
        auto in = std::static_pointer_cast<SelectObjectContentInput>(input);
        // CSV is optional, so FillRequired would not choose an input format; it still fills in the
        // expression and the output settings.
        in->SetExpressionType("SQL").SetInputSerialization(std::make_shared<InputSerialization>());
        in->InputSerialization->SetCSV(std::make_shared<CSVInput>());
      }
      // This comes after the special values, since it fills only what is still unset.
      FillRequired(*input, texts, true);
      zarq::base::Error err;
      if (form == 0) {
        // The first form builds the request without sending it, so the missing response is checked
        // before Send.
        auto [r, out] = call->Request(api, input);
        EXPECT_EQ(r->Operation.Name, name);
        EXPECT_EQ(r->HTTPResponse, nullptr) << "not sent";
        err = r->Send();
      } else if (form == 1) {
        err = call->Send(api, input).err;
      } else {
        bool option_ran = false;
        err = call->SendWithContext(api, Background(), input, {[&](request::Request& r) {
                                      option_ran = r.Operation.Name == name;
                                    }})
                  .err;
        // The flag proves that the option reached the request of this very operation.
        EXPECT_TRUE(option_ran);
      }
      EXPECT_EQ(err, nullptr) << ErrText(err);
    }
  }
  // The signatures are checked once at the end, over everything the fake has recorded.
  for (const auto& r : fake_->Requests()) EXPECT_EQ(r.signature, "valid") << r.operation;
}

// The payload member of a record, or null.
const shape::Member* Payload(const shape::Record& r) {
  const auto& d = r.Descriptor();
  return d.payload().empty() ? nullptr : d.Find(d.payload());
}

// Each configuration put is read back by its get (the same document), and
// after its delete, where there is one, the get no longer finds it.
TEST_F(KvarnOperations, ConfigurationDocumentsRoundTrip) {
  auto c = MakeClient();
  kvarniface::KvarnAPI& api = *c;
  std::map<std::string, const kvarniface::OperationCall*> by_name;
  for (const auto& call : kvarniface::Operations()) by_name[call.Name] = &call;
  int round_trips = 0;
  for (const auto& [name, put] : by_name) {
    // The partner names come from dropping "Put": PutBucketCors leads to GetBucketCors and
    // DeleteBucketCors. A put without such a get is skipped.
    if (!name.starts_with("Put") || !by_name.count("Get" + name.substr(3))) continue;
    auto input = put->NewInput();
    const shape::Member* pm = Payload(*input);
    if (pm == nullptr || pm->kind() == shape::Kind::kStream) continue;  // PutObject
    SCOPED_TRACE(name);
    auto texts = Prepare(name, 0);
    // A policy is a JSON text, so the default "x" would not do.
    texts["Policy"] = "{\"Statement\":[]}";
    FillRequired(*input, texts, true);
    for (const char* member : {"Bucket", "Key", "Id"})
      zarqutil::SetValueAtPath(*input, member, texts[member]);
    auto [put_out, err] = put->Send(api, input);
    // A failed put ends the whole test, as the reads below depend on it.
    ASSERT_EQ(err, nullptr) << ErrText(err);

    const auto* get = by_name["Get" + name.substr(3)];
    auto get_in = get->NewInput();
    for (const char* member : {"Bucket", "Key", "Id"})
      zarqutil::SetValueAtPath(*get_in, member, texts[member]);
    auto [got, gerr] = get->Send(api, get_in);
    ASSERT_EQ(gerr, nullptr) << ErrText(gerr);
    const shape::ConstValue sent = shape::MemberValue(*input, *pm);
    // Some replies carry the document as their payload and can be compared directly. Others spread
    // its members over the reply, which is first copied into a new record of the type that was
    // sent.
    if (const shape::Member* gm = Payload(*got)) {
      EXPECT_TRUE(zarqutil::DeepEqual(sent, shape::MemberValue(*got, *gm)));
    } else {
      // The reply's members are those of the document put.
      auto expected = sent.type->record->make();
      ASSERT_EQ(zarqutil::Copy(expected.get(), *got), nullptr);
      EXPECT_TRUE(zarqutil::DeepEqual(*shape::AsRecord(sent), *expected))
          << shape::AsRecord(sent)->String() << " read back as " << got->String();
    }
    // Counted before the delete step, because a configuration without a delete leaves the loop
    // body early.
    ++round_trips;

    auto del = by_name.find("Delete" + name.substr(3));
    if (del == by_name.end()) continue;
    auto del_in = del->second->NewInput();
    for (const char* member : {"Bucket", "Key", "Id"})
      zarqutil::SetValueAtPath(*del_in, member, texts[member]);
    EXPECT_EQ(del->second->Send(api, del_in).err, nullptr);
    auto [gone, gone_err] = get->Send(api, get_in);
    // The object itself outlives its tags, so this get is not held to a 404.
    if (name != "PutObjectTagging") {
      auto f = zarq::base::As<zarqerr::RequestFailure>(gone_err);
      ASSERT_NE(f, nullptr) << ErrText(gone_err);
      EXPECT_EQ(f->StatusCode(), 404);
    }
  }
  // The loop skips whatever does not fit, so without a lower bound it could pass after checking
  // nothing.
  EXPECT_GE(round_trips, 25);
}

}  // namespace
}  // namespace zarq::service::kvarn
