/*
 * Exercises the command-line parser at two levels. The flag tests run tables of argument words
 * through ParseFlags against one small option set and read the results from the variables bound to
 * it, while the usage test compares the laid-out text. The command tests build a small tree, send
 * both output streams to strings and call Execute on the root, so that locating a command,
 * parsing, checking and printing are covered together.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "baxtrel/cmd/cli/command.h"
#include "baxtrel/cmd/cli/flags.h"

namespace baxtrel::cmd::cli {
namespace {

struct Vals {
  bool sw = false;
  bool on = true;
  std::string text;
};

// The options keep pointers to the fields of v, so v must outlive the set. Each table row makes a
// new pair, which keeps a value from carrying over to the next row.
FlagSet MakeSet(Vals& v) {
  FlagSet s;
  s.AddBool("switch", "", false, "a switch", &v.sw);
  s.AddBool("on", "", true, "on by default", &v.on);
  s.AddString("text", "t", "", "a text", &v.text);
  return s;
}

TEST(ParseFlagsTest, AcceptedForms) {
  // The rows fix where a word ends up. A text option takes the next word even if it looks like an
  // option, the value is split off at the first "=", a lone "-" is positional, and after "--"
  // every word is positional.
  struct Row {
    std::vector<std::string> args;
    bool sw, on;
    std::string text;
    std::vector<std::string> positional;
  } rows[] = {
      {{"--switch"}, true, true, "", {}},
      {{"--switch=false", "--on=0"}, false, false, "", {}},
      {{"--on=F", "a"}, false, false, "", {"a"}},
      {{"--text", "v", "x"}, false, true, "v", {"x"}},
      {{"--text=a=b"}, false, true, "a=b", {}},
      {{"--text", "--switch"}, false, true, "--switch", {}},
      {{"-t", "v"}, false, true, "v", {}},
      {{"-tv"}, false, true, "v", {}},
      {{"-t=v"}, false, true, "v", {}},
      {{"a", "--", "--switch", "-t"}, false, true, "", {"a", "--switch", "-t"}},
      {{"-", "--switch", "b"}, true, true, "", {"-", "b"}},
      // A switch never takes the next word as its value.
      {{"--switch", "false"}, true, true, "", {"false"}},
  };
  for (const auto& r : rows) {
    Vals v;
    FlagSet s = MakeSet(v);
    auto got = ParseFlags(s, r.args);
    // Ends the test before the result is dereferenced below; the first word of the row serves as
    // its label, so a row needs at least one.
    ASSERT_TRUE(got) << r.args[0] << ": " << got.error()->Error();
    EXPECT_EQ(v.sw, r.sw) << r.args[0];
    EXPECT_EQ(v.on, r.on) << r.args[0];
    EXPECT_EQ(v.text, r.text) << r.args[0];
    EXPECT_EQ(*got, r.positional) << r.args[0];
  }
}

TEST(ParseFlagsTest, ErrorsInTheParsersWording) {
  // An unknown name is reported without its "=1" part, and a malformed word such as "---x" is a
  // syntax error, not an unknown flag.
  struct Row {
    std::vector<std::string> args;
    std::string error;
  } rows[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"--text"}, "flag needs an argument: --text"},
      {{"-t"}, "flag needs an argument: 't' in -t"},
      {{"--switch=maybe"},
       "invalid argument \"maybe\" for \"--switch\" flag: strconv.ParseBool: parsing \"maybe\": "
       "invalid syntax"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& r : rows) {
    Vals v;
    auto got = ParseFlags(MakeSet(v), r.args);
    ASSERT_FALSE(got) << r.args[0];
    EXPECT_EQ(got.error()->Error(), r.error);
  }
}

TEST(FlagUsagesTest, AlignsSortsHidesAndShowsDefaults) {
  Vals v;
  FlagSet s = MakeSet(v);
  std::string hidden;
  // The hidden option gets no line and does not widen the column: the longest visible entry,
  // "--text string" with 13 characters, sets the width, and three blanks follow it.
  s.AddString("client-id", "", "baxtrel", "", &hidden).set_hidden(true);
  std::string named;
  // The back-quoted word becomes the value's name in the left column and loses its quotes in the
  // description; without one, "string" is shown, as for --text.
  s.AddString("file", "", "x.json", "read `path` as input", &named);
  EXPECT_EQ(s.FlagUsages(),
            "      --file path     read path as input (default \"x.json\")\n"
            "      --on            on by default (default true)\n"
            "      --switch        a switch\n"
            "  -t, --text string   a text\n");
}

TEST(CommandTest, RequiredArgsHelpAndErrors) {
  std::ostringstream out, err;
  Command root("tool <command>");
  root.set_output(&out, &err);
  bool ran = false;
  std::string id;
  auto child = std::make_unique<Command>("run --id <x>");
  child->set_short("Runs");
  child->set_args(ExactArgs(0));
  child->PersistentFlags().AddString("id", "", "", "the id", &id);
  ASSERT_EQ(child->MarkFlagRequired("id"), nullptr);
  EXPECT_NE(child->MarkFlagRequired("nope"), nullptr);
  child->set_run([&](Command&, const std::vector<std::string>&) -> zarq::base::Error {
    ran = true;
    return nullptr;
  });
  root.AddCommand(std::move(child));
  root.set_run(
      [](Command&, const std::vector<std::string>&) -> zarq::base::Error { return nullptr; });

  EXPECT_NE(root.Execute({"run"}), nullptr);
  EXPECT_EQ(err.str(), "Error: required flag(s) \"id\" not set\n");
  EXPECT_FALSE(ran);

  // The streams collect text over several Execute calls, so each is emptied before its next exact
  // comparison.
  err.str("");
  EXPECT_NE(root.Execute({"run", "--id", "a", "extra"}), nullptr);
  EXPECT_EQ(err.str(), "Error: accepts 0 arg(s), received 1\n");

  // The command word may follow options, and a help request beats missing options.
  err.str("");
  // The "=" form matters: the root does not know --id, so in "--id b run" it would take "b" for
  // the command word.
  EXPECT_EQ(root.Execute({"--id=b", "run"}), nullptr);
  EXPECT_TRUE(ran);
  EXPECT_EQ(id, "b");
  out.str("");
  EXPECT_EQ(root.Execute({"run", "-h"}), nullptr);
  EXPECT_NE(out.str().find("tool run --id <x> [flags]"), std::string::npos);

  err.str("");
  // "rn" is one insertion away from "run", close enough for a suggestion. The root has no argument
  // rule, so the unmatched word is an error and its own run action is not reached.
  EXPECT_NE(root.Execute({"rn"}), nullptr);
  EXPECT_EQ(err.str(),
            "Error: unknown command \"rn\" for \"tool\"\n\nDid you mean this?\n\trun\n\n"
            "Run 'tool --help' for usage.\n");
}

TEST(CommandTest, HelpCommand) {
  std::ostringstream out, err;
  Command root("tool");
  root.set_output(&out, &err);
  auto child = std::make_unique<Command>("go");
  child->set_short("Goes");
  child->set_long("Goes far.");
  child->set_run(
      [](Command&, const std::vector<std::string>&) -> zarq::base::Error { return nullptr; });
  root.AddCommand(std::move(child));
  EXPECT_EQ(root.Execute({"help", "go"}), nullptr);
  // A match at position 0 makes this a prefix test; the option list after it is left open. The
  // long text wins over the short one.
  EXPECT_EQ(out.str().rfind("Goes far.\n\nUsage:\n  tool go [flags]\n", 0), 0u) << out.str();
  out.str("");
  // An unknown topic is answered on the output stream and is not an error, unlike an unknown
  // command.
  EXPECT_EQ(root.Execute({"help", "nope"}), nullptr);
  EXPECT_EQ(out.str().rfind("Unknown help topic [`nope`]\nUsage:", 0), 0u) << out.str();
}

}  // namespace
}  // namespace baxtrel::cmd::cli
