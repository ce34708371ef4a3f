/*
 * Compares generated record descriptors with a JSON model and gathers the differences as texts
 * instead of stopping at the first. One pass over the generated records pairs them with the
 * model's by position, checks names, members and tags, and adds up counts in total and by group.
 * The counts are then held against the ones the model declares, so they have to be complete before
 * that last step.
 */
#include "zarqsdk/codegen/model_check.h"

#include <fstream>
#include <map>
#include <sstream>

#include "zarqsdk/base/json/json.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/zarq/request/validation.h"

namespace zarq::codegen {
namespace {

// Gives a model value the textual form in which tags are compared: a JSON true becomes "true".
std::string TagText(const zarq::base::json::Value& v) {
  if (v.is_bool()) return v.bool_value() ? "true" : "false";
  return v.text();
}

}  // namespace

std::vector<std::string> CheckAgainstModel(const std::string& model_path,
                                           std::span<const shape::RecordDesc* const> records) {
  std::vector<std::string> diffs;
  std::ifstream in(model_path);
  std::stringstream text;
  text << in.rdbuf();
  auto model = zarq::base::json::Parse(text.str());
  // The stream is not checked by itself: a file that does not open leaves the text empty, and
  // Parse judges that.
  if (!model) return {"cannot read " + model_path + ": " + model.error()->Error()};

  const zarq::base::json::Value* raw_records = model->Find("records");
  // Stands in when the model has no "records", so that the generated ones are still counted and
  // checked.
  const std::vector<zarq::base::json::Value> none;
  const auto& list = raw_records ? raw_records->items() : none;
  if (list.size() != records.size()) {
    diffs.push_back(zarq::base::Sprintf("the model has %d records, %d were generated", list.size(),
                                        records.size()));
  }
  struct Counts {
    size_t records = 0, members = 0, validate = 0;
  };
  Counts total;
  std::map<std::string, Counts> by_group;
  // Runs over the generated records, so surplus records of the model show only in the size
  // difference above.
  for (size_t i = 0; i < records.size(); ++i) {
    const shape::RecordDesc& d = *records[i];
    total.members += d.members.size();
    total.validate += d.validates;
    if (i < list.size()) {
      const zarq::base::json::Value* group = list[i].Find("group");
      // The group comes from the model's record at this position, the numbers from the generated
      // one. They are added before the names are compared, so a mismatched record still counts.
      // Without a group it goes under "".
      Counts& c = by_group[group ? group->text() : ""];
      ++c.records;
      c.members += d.members.size();
      c.validate += d.validates;
    }
    // Makes an instance to see whether the type really implements Validator; the temporary lives
    // until the end of the statement, long enough for the cast.
    const bool answers = dynamic_cast<const request::Validator*>(d.make().get()) != nullptr;
    if (answers != d.validates)
      diffs.push_back(std::string(d.name) + ": Validate and the descriptor disagree");
    if (i >= list.size()) continue;
    const zarq::base::json::Value& r = list[i];
    const std::string name = r.Find("name") ? r.Find("name")->text() : "";
    if (name != d.name) {
      diffs.push_back(zarq::base::Sprintf("record %d: the model has %s, the generated code %s", i,
                                          name, d.name));
      // Members of two different records would only add noise. A record missing in the middle
      // shifts the ones after it, which can give a line for each.
      continue;
    }
    const zarq::base::json::Value* ms = r.Find("members");
    const size_t n = ms ? ms->items().size() : 0;
    if (n != d.members.size()) {
      diffs.push_back(zarq::base::Sprintf("%s: the model has %d members, %d were generated", name,
                                          n, d.members.size()));
      // The loop below indexes both lists with k, which needs equal sizes.
      continue;
    }
    for (size_t k = 0; k < n; ++k) {
      const zarq::base::json::Value& m = ms->items()[k];
      const shape::Member& g = d.members[k];
      if (m.Find("name")->text() != g.name) {
        diffs.push_back(
            zarq::base::Sprintf("%s: member %d is %s in the model, %s in the generated code", name,
                                k, m.Find("name")->text(), g.name));
        continue;
      }
      for (const zarq::base::json::Member& field : m.members()) {
        // These keys of a member are not compared as tags; every other key is.
        if (field.key == "name" || field.key == "kind" || field.key == "doc" ||
            field.key == "stream")
          continue;
        // An xmlURI of "service" stands for the model's own xmlNamespace, or for "" when it has
        // none.
        const std::string want =
            field.key == "xmlURI" && field.value.text() == "service"
                ? (model->Find("xmlNamespace") ? model->Find("xmlNamespace")->text() : "")
                : TagText(field.value);
        if (g.tags.Get(field.key) != want) {
          diffs.push_back(zarq::base::Sprintf("%s.%s: tag %s is %q, the model says %q", name,
                                              g.name, field.key, g.tags.Get(field.key), want));
        }
      }
    }
  }
  total.records = records.size();
  auto compare = [&diffs](const zarq::base::json::Value& expect, const Counts& c,
                          const std::string& where) {
    const std::pair<const char*, size_t> got[] = {
        {"records", c.records}, {"members", c.members}, {"validate", c.validate}};
    for (const auto& [key, count] : got) {
      const zarq::base::json::Value* want = expect.Find(key);
      // A count the model leaves out is not compared.
      if (want && want->AsInt() != static_cast<int64_t>(count)) {
        diffs.push_back(zarq::base::Sprintf("the model declares %s %s%s, the generated code has %d",
                                            want->text(), key, where, count));
      }
    }
  };
  if (const zarq::base::json::Value* expect = model->Find("expect")) {
    compare(*expect, total, "");
    if (const zarq::base::json::Value* groups = expect->Find("groups")) {
      for (const zarq::base::json::Member& g : groups->members()) {
        // For a group that no record has, the lookup adds zero counts, so an expected count above
        // 0 is reported.
        compare(g.value, by_group[g.key], " in the group " + g.key);
      }
      // The other direction: groups that records use but "expect" does not list, the unnamed one
      // included.
      for (const auto& [name, c] : by_group) {
        if (!groups->Find(name)) diffs.push_back("the group " + name + " has no expected counts");
      }
    }
  } else {
    diffs.push_back("the model declares no counts under \"expect\"");
  }
  return diffs;
}

}  // namespace zarq::codegen
